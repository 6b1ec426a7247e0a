// Captures what the process writes on standard output while it lives.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    char tmpl[] = "/tmp/zarvo-stdout-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~StdoutCapture() {
    Restore();
    unlink(path_.c_str());
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // What was written so far; the capture goes on.
  std::string Peek() const {
    std::fflush(stdout);
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Stops capturing and gives what was written.
  std::string Text() {
    Restore();
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(fd_);
    saved_ = -1;
  }
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

}  // namespace testsupport
