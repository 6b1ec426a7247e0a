// A client that holds a connection to an HTTP server by sending a request
// that never ends, a byte at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

// A client that connects and then sends a request that never ends, one byte
// every 100 ms, until the server closes the connection.
class SlowClient {
 public:
  // Connects to 127.0.0.1:`port`.
  explicit SlowClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] { Trickle(); });
  }
  ~SlowClient() {
    quit_ = true;
    thread_.join();
    ::close(fd_);
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  bool connected() const { return connected_; }
  bool sent() const { return sent_ > 0; }
  // The server ended the connection.
  bool closed() const { return closed_; }
  // Ends the connection from this side.
  void Leave() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  void Trickle() {
    const std::string head = "GET /healthz HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !quit_ && connected_; i++) {
      const char c = i < head.size() ? head[i] : 'a';
      if (::send(fd_, &c, 1, MSG_NOSIGNAL) != 1) break;
      sent_++;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[256];
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) break;
      }
    }
    closed_ = !quit_;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::atomic<bool> quit_{false};
  std::atomic<int> sent_{0};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace testsupport
