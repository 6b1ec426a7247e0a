// A Redis server of a test's own (redis-server from the PATH) on a free
// loopback port, for tests that stop or restart it.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/redis.h"

namespace testsupport {

class RedisServer {
 public:
  RedisServer() : port_(FreePort()) {
    std::remove(Snapshot().c_str());  // a file left by an earlier run on this port
    Start();
  }
  ~RedisServer() {
    Stop();
    std::remove(Snapshot().c_str());
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Stops the server (its data is gone) and starts it again on the same port.
  void Restart() {
    Stop();
    std::remove(Snapshot().c_str());
    Start();
  }

  // Writes the data as it is now to the server's snapshot file (SAVE).
  bool Save() {
    base::Redis r(base::RedisOptions{.addr = Addr()});
    return r.Do(base::Context::Background(), {"SAVE"}).ok();
  }
  // Stops the server and starts it again from its last snapshot: what was
  // written since is lost, as after a restart from an older snapshot or a
  // failover to a replica that lagged.
  void RestartFromSnapshot() {
    Stop();
    Start();
  }

  // Stops answering (the process is stopped, its data kept), or answers again.
  void Freeze(bool frozen) {
    if (pid_ > 0) kill(pid_, frozen ? SIGSTOP : SIGCONT);
  }

  // SET through a connection of its own.
  bool Set(const std::string& key, const std::string& value) {
    base::Redis r(base::RedisOptions{.addr = Addr()});
    return r.Set(base::Context::Background(), key, value).ok();
  }

 private:
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd);
      throw std::runtime_error("redis server: no free port");
    }
    close(fd);
    return ntohs(a.sin_port);
  }

  void Start() {
    std::string port = std::to_string(port_);
    pid_ = fork();
    if (pid_ == 0) {
      const std::string file = SnapshotName();
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", "/tmp", "--dbfilename", file.c_str(), "--loglevel", "warning",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    base::Redis probe(base::RedisOptions{.addr = Addr()});
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      if (probe.Ping(base::Context::Background()).ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("redis server: did not start on " + Addr());
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a frozen server takes the SIGTERM only once it runs
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The snapshot file of this server alone: it starts empty unless Save wrote one.
  std::string SnapshotName() const { return "zarvo-test-redis-" + std::to_string(port_) + ".rdb"; }
  std::string Snapshot() const { return "/tmp/" + SnapshotName(); }

  int port_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
