// The operator's HTTP endpoints on METRICS_ADDR:
//
//   /metrics  the Prometheus text exposition of frame::Metrics;
//   /healthz  200 while every worker loop ticked within frame::Metrics::kStallPeriods
//             of its periods, else 503 naming the stalled loops;
//   /readyz   200 once start-up finished and PostgreSQL and Redis answer a
//             ping now (each bounded by kPingBound), else 503 naming the
//             failing check and the kind of its failure.
//
// The two checks answer with a JSON object: "status" and, by name, "checks".
// A peer's error text never reaches a reply (it may name hosts, users and
// addresses): it goes to the log, once each time a check's outcome changes.
//
// Any client that reaches the port may be slow or hostile, so a connection is
// held within bounds (OpsLimits): its request must arrive whole soon after it
// connects, connections beyond a few at a time are closed at once instead of
// waiting behind others, and Stop closes the listener and every connection
// at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/logger.h"
#include "service/frame/metrics.h"
#include "service/initialize/config.h"

namespace app {

// How long a readiness ping may take.
inline constexpr std::chrono::seconds kPingBound{2};

// What a client of the endpoints may hold.
struct OpsLimits {
  // Connections served at once; one more is closed as soon as it is taken.
  int connections = 16;
  // From a connection's accept until its request is read whole.
  std::chrono::milliseconds request{2000};
  // From the first byte of a reply until its last is sent.
  std::chrono::milliseconds reply{2000};
};

// Where the service is in its life, for /readyz.
enum class Phase { kStarting, kRunning, kStopping };

struct OpsChecks {
  std::function<Phase()> phase;
  // Asked only while running, under a context bounded by kPingBound.
  std::function<absl::Status(const base::Context&)> pingPostgres;
  std::function<absl::Status(const base::Context&)> pingRedis;
};

class OpsServer {
 public:
  // Listens on `addr` (host:port, parsed; port 0 takes a free one) and serves on
  // threads of its own. Fails when the address cannot be taken. A failing
  // check's error is logged through `logger` (none: not logged).
  static absl::StatusOr<std::unique_ptr<OpsServer>> Start(const initialize::ListenAddr& addr, frame::Metrics& metrics,
                                                          OpsChecks checks, std::shared_ptr<base::Logger> logger,
                                                          OpsLimits limits = {});
  ~OpsServer();  // Stop()
  OpsServer(const OpsServer&) = delete;
  OpsServer& operator=(const OpsServer&) = delete;

  // host:port it listens on.
  const std::string& address() const { return address_; }
  // Cuts the pings in flight, closes the listener and every open connection,
  // and waits for the threads that served them, which end at once. Later
  // calls do nothing.
  void Stop();

  struct Impl;

 private:
  explicit OpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string address_;
};

}  // namespace app
