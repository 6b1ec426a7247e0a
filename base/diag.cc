#include "base/diag.h"

#include <cerrno>
#include <climits>
#include <mutex>

namespace base {

void WriteStdoutLine(std::string_view line) {
  // A line of up to PIPE_BUF bytes goes out in one write, which a pipe keeps
  // whole among the writes of other threads (and a file opened for appending
  // alike): such lines need no lock, so threads that print do not queue for
  // one. Longer lines, and what is left of a write cut short, go out under
  // the lock, one after another.
  if (line.size() <= PIPE_BUF) {
    ssize_t w;
    do {
      w = ::write(1, line.data(), line.size());
    } while (w < 0 && errno == EINTR);
    if (w < 0 || static_cast<size_t>(w) == line.size()) return;
    line.remove_prefix(static_cast<size_t>(w));
  }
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
