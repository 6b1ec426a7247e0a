// A TCP relay on a loopback port in front of a real server, which a test can
// make go silent: from then on it still accepts connections and reads what
// arrives, but forwards nothing in either direction and closes nothing on the
// server's side, which is how a link that drops every packet looks to the
// client above TCP. It can also cut the server off for a while: its
// connections are closed and new ones closed at once, until it is restored.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TcpRelay {
 public:
  // Relays 127.0.0.1:port() to 127.0.0.1:`target_port`.
  explicit TcpRelay(int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("tcp relay: cannot listen on a loopback port");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TcpRelay() {
    stop_ = true;
    Wake();
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }

  // Stops forwarding, for good.
  void GoSilent() {
    silent_ = true;
    Wake();
  }

  // Goes on forwarding what clients send, but throws the server's replies
  // away: the server does what it was asked and the client never hears of it.
  void DropReplies() {
    drop_replies_ = true;
    Wake();
  }

  // Closes every relayed connection, and each new one at once, until Restore.
  void Cut() {
    cut_ = true;
    Wake();
  }
  void Restore() {
    cut_ = false;
    Wake();
  }

  // Waits until some bytes from a client have come in since the relay went
  // silent (and were held back); false once `patience` has passed.
  bool WaitHeld(std::chrono::milliseconds patience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, patience, [&] { return held_ > 0; });
  }

 private:
  struct Link {
    int client = -1;
    int server = -1;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  void Wake() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  static bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void Run() {
    std::vector<Link> links;
    while (!stop_) {
      if (cut_) {
        for (Link& l : links) {
          Close(l.client);
          Close(l.server);
        }
        links.clear();
      }
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      std::vector<std::pair<size_t, bool>> owner;  // link and side (true: client) of fds[2...]
      for (size_t i = 0; i < links.size(); ++i) {
        for (bool client : {true, false}) {
          int fd = client ? links[i].client : links[i].server;
          if (fd < 0) continue;
          fds.push_back({fd, POLLIN, 0});
          owner.emplace_back(i, client);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        char b[64];
        (void)!::read(wake_[0], b, sizeof b);
      }
      if (fds[1].revents & POLLIN) {
        Link l;
        l.client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (cut_) Close(l.client);
        if (l.client >= 0 && !silent_) {
          l.server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in to = Loopback(target_port_);
          if (::connect(l.server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Close(l.client);
        }
        if (l.client >= 0) links.push_back(l);
      }
      for (size_t k = 2; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto [i, client] = owner[k - 2];
        Link& l = links[i];
        int& from = client ? l.client : l.server;
        int& to = client ? l.server : l.client;
        if (from < 0) continue;
        char buf[16384];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (silent_) {
          // Nothing goes on; an end is not passed on either.
          if (n > 0 && client) {
            std::lock_guard lk(mu_);
            held_ += static_cast<size_t>(n);
            cv_.notify_all();
          }
          if (n <= 0) Close(from);
          continue;
        }
        if (n > 0 && !client && drop_replies_) continue;
        if (n <= 0 || to < 0 || !WriteAll(to, buf, static_cast<size_t>(n))) {
          Close(l.client);
          Close(l.server);
        }
      }
      std::erase_if(links, [](const Link& l) { return l.client < 0 && l.server < 0; });
    }
    for (Link& l : links) {
      Close(l.client);
      Close(l.server);
    }
  }

  const int target_port_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> drop_replies_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
