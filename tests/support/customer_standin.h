// A local customer service for tests: records every History it receives and
// answers as told (OK, a given status, or not at all until released).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"

namespace testsupport {

struct ReceivedHistory {
  std::string UserID;
  std::string Comment;
  std::string Key;
  std::string RawDetails;
  std::string raw;   // the request body exactly as it came over the wire
  std::string peer;  // the caller's address, e.g. "ipv4:127.0.0.1:40312"
};

class CustomerStandin {
 public:
  // Listens on a free loopback port; throws std::runtime_error if it cannot.
  CustomerStandin();
  ~CustomerStandin();
  CustomerStandin(const CustomerStandin&) = delete;
  CustomerStandin& operator=(const CustomerStandin&) = delete;

  // "127.0.0.1:<port>": the client's target.
  std::string Address() const;
  int Port() const;

  // Every InsertHistory received so far, in arrival order (failed and held
  // calls included).
  std::vector<ReceivedHistory> Received() const;
  // Waits until at least n calls have arrived; false on timeout.
  bool WaitReceived(size_t n, std::chrono::milliseconds timeout) const;

  // Later calls are answered with this status (code and message).
  void FailWith(absl::StatusCode code, std::string message);
  // Later calls are answered with OK (the default).
  void Succeed();
  // Later calls get no answer until Release() or until the caller gives up.
  void Hold();
  // Answers the held calls (with the current failure, if any) and stops holding.
  void Release();

  // Shuts the server down: the address then refuses connections. Idempotent.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Open TCP connections of this process whose remote end is 127.0.0.1:<port>
// (read from /proc; sockets in TIME_WAIT belong to no process and are not counted).
int OpenConnectionsTo(int port);

}  // namespace testsupport
