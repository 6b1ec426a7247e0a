#include "base/diag.h"

#include <cerrno>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/strings.h"

namespace base {

namespace {

// Writes all of `line`, write after write, until done or the output fails.
void WriteAll(std::string_view line) {
  while (!line.empty()) {
    ssize_t w = ::write(1, line.data(), line.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace

void WriteStdoutLine(std::string_view line) {
  // One line whatever text it carries: its final line feed ends it, and any
  // other control character in it is escaped.
  std::string escaped;
  std::string_view body = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
  if (HasControls(body) || body.size() == line.size()) {
    escaped.reserve(line.size() + 16);
    AppendEscapingControls(escaped, body);
    escaped += '\n';
    line = escaped;
  }
  // A line of up to PIPE_BUF bytes goes out in one write, which a pipe keeps
  // whole among the writes of other threads (and a file opened for appending
  // alike): such lines share the lock, so threads that print do not queue
  // behind one another. A longer line may take several writes and holds the
  // lock alone, so no other line lands in its middle.
  static std::shared_mutex mu;
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lk(mu);
    WriteAll(line);
  } else {
    std::unique_lock lk(mu);
    WriteAll(line);
  }
}

}  // namespace base
