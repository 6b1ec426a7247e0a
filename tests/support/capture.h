// What a test's code writes: standard output, and a logger's records.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/logger.h"

namespace testsupport {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Standard output goes to a temporary file while the capture lives.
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
  std::string Text() const {
    std::fflush(stdout);
    return ReadFile(path_);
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

// A production (JSON lines) logger writing to a temporary file.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/zarvo-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    logger_ = *base::Logger::New({.production = true, .fd = fd_});
  }
  ~LogCapture() {
    close(fd_);
    unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::shared_ptr<base::Logger>& logger() const { return logger_; }
  std::string Text() const { return ReadFile(path_); }

 private:
  int fd_ = -1;
  std::string path_;
  std::shared_ptr<base::Logger> logger_;
};

}  // namespace testsupport
