// The operator's HTTP endpoints on METRICS_ADDR:
//
//   /metrics  the Prometheus text exposition of frame::Metrics;
//   /healthz  200 while every worker loop ticked within frame::Metrics::kStallPeriods
//             of its periods, else 503 naming the stalled loops;
//   /readyz   200 once start-up finished and PostgreSQL and Redis answer a
//             ping now (each bounded by kPingBound), else 503 naming the
//             failing check.
//
// The two checks answer with a JSON object: "status" and, by name, "checks".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "service/frame/metrics.h"

namespace app {

// How long a readiness ping may take.
inline constexpr std::chrono::seconds kPingBound{2};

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
  // Listens on `addr` (host:port; port 0 takes a free one) and serves on a
  // thread of its own. Fails when the address cannot be taken.
  static absl::StatusOr<std::unique_ptr<OpsServer>> Start(const std::string& addr, frame::Metrics& metrics,
                                                          OpsChecks checks);
  ~OpsServer();  // Stop()
  OpsServer(const OpsServer&) = delete;
  OpsServer& operator=(const OpsServer&) = delete;

  // host:port it listens on.
  const std::string& address() const { return address_; }
  // Cuts the pings in flight, stops listening and waits for the requests in
  // hand. Later calls do nothing.
  void Stop();

  struct Impl;

 private:
  explicit OpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string address_;
};

}  // namespace app
