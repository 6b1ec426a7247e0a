// A logger whose records a test reads back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "nlohmann/json.hpp"

namespace testsupport {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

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
  // The records whose message is `msg`, in order.
  std::vector<nlohmann::json> Records(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::shared_ptr<base::Logger> logger_;
};

}  // namespace testsupport
