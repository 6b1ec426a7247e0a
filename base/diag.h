// Short diagnostic lines on standard output: the parts separated by blanks, written at once.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "fmt/format.h"

namespace base {

void WriteStdoutLine(std::string_view line);

template <class... Args>
void PrintLine(const Args&... parts) {
  std::string line;
  bool first = true;
  ((line += (first ? "" : " "), line += fmt::format("{}", parts), first = false), ...);
  line += '\n';
  WriteStdoutLine(line);
}

}  // namespace base
