// Short diagnostic lines on standard output: the parts separated by blanks, written at once.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "fmt/format.h"

namespace base {

// Writes `line` whole, as one line: the line feed that ends it is kept (or
// added), and every other control character in it is escaped (see
// AppendEscapingControls), so text from outside never starts a line of its own.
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
