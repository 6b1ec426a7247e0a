#include "base/diag.h"

#include <cerrno>
#include <mutex>

namespace base {

void WriteStdoutLine(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  while (!line.empty()) {
    ssize_t w = ::write(1, line.data(), line.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace base
