// Runs the service binary as a child process and watches its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // Starts `path` with `args` in `cwd` with exactly `env` as its environment.
  ChildProcess(const std::string& path, const std::map<std::string, std::string>& env, const std::string& cwd,
               const std::vector<std::string>& args = {}) {
    // Everything the child needs is built before the fork: the test process
    // has threads, and a child that allocates can hang on a lock one of them
    // held at the fork.
    std::vector<std::string> kv;
    for (const auto& [k, v] : env) kv.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : kv) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);  // dup2 clears close-on-exec on 1 and 2
      dup2(err[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Reads output until `needle` shows up in standard error (or standard output
  // when `in_stdout`), the process ends, or the time is up.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit, bool in_stdout = false) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string& buf = in_stdout ? out_ : err_;
      if (buf.find(needle) != std::string::npos) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(left)) return (in_stdout ? out_ : err_).find(needle) != std::string::npos;
    }
  }

  // Reads what the process writes for `wait`, so that a chatty process never
  // blocks on a full pipe while a test looks elsewhere.
  void ReadFor(std::chrono::milliseconds wait) {
    for (auto end = std::chrono::steady_clock::now() + wait;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (!Pump(left)) {  // both pipes closed: nothing more to read
        std::this_thread::sleep_for(left);
        break;
      }
    }
  }

  void Signal(int sig) { kill(pid_, sig); }

  // Waits for the exit status (-1 on time-out or abnormal end); drains the output.
  int Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        while (Pump(std::chrono::milliseconds(50))) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      Pump(std::chrono::milliseconds(20));
    }
    return -1;
  }

  const std::string& Stderr() const { return err_; }
  const std::string& Stdout() const { return out_; }

 private:
  // Reads what is available; false when both pipes are closed.
  bool Pump(std::chrono::milliseconds wait) {
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(wait.count()));
    if (n <= 0) return n == 0;
    bool open = false;
    for (auto& f : fds) {
      if (f.fd < 0) continue;
      if (f.revents & (POLLIN | POLLHUP)) {
        char buf[4096];
        ssize_t r = read(f.fd, buf, sizeof buf);
        if (r > 0) {
          (f.fd == out_fd_ ? out_ : err_).append(buf, static_cast<size_t>(r));
          open = true;
        } else if (r == 0) {
          close(f.fd);
          (f.fd == out_fd_ ? out_fd_ : err_fd_) = -1;
        }
      } else {
        open = true;
      }
    }
    return open || out_fd_ >= 0 || err_fd_ >= 0;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool exited_ = false;
  std::string out_, err_;
};

// The port of the service's endpoints, from its "listening" log line on
// stderr; 0 until that line is there.
inline int EndpointPort(const ChildProcess& p) {
  const std::string marker = "\"addr\":\"127.0.0.1:";
  const size_t at = p.Stderr().find(marker);
  return at == std::string::npos ? 0 : std::atoi(p.Stderr().c_str() + at + marker.size());
}

}  // namespace testsupport
