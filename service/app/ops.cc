#include "service/app/ops.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "absl/strings/str_cat.h"
#include "base/errors.h"
#include "nlohmann/json.hpp"
#include "service/initialize/config.h"

namespace app {

namespace {

using nlohmann::json;

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

std::string_view PhaseName(Phase p) {
  switch (p) {
    case Phase::kStarting: return "starting";
    case Phase::kRunning: return "running";
    case Phase::kStopping: return "stopping";
  }
  return "unknown";
}

json CheckOf(const absl::Status& st) {
  if (st.ok()) return {{"status", "ok"}};
  std::optional<base::ErrorKind> kind = base::KindOf(st);
  return {{"status", "fail"},
          {"kind", kind ? std::string(base::KindName(*kind)) : std::string("untagged")},
          {"error", std::string(st.message())}};
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

}  // namespace

struct OpsServer::Impl {
  frame::Metrics& metrics;
  OpsChecks checks;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> ended{false};  // the listening loop returned
  // Done at Stop: cuts the pings in flight.
  std::pair<base::Context, base::CancelFunc> life = base::WithCancel(base::Context::Background());
  bool stopped = false;

  Impl(frame::Metrics& m, OpsChecks c) : metrics(m), checks(std::move(c)) {}

  void healthz(httplib::Response& res) {
    json loops = json::object();
    json stalled = json::array();
    for (const frame::Metrics::LoopState& l : metrics.Loops()) {
      loops[l.worker] = {{"status", l.stalled ? "stalled" : "ok"},
                         {"seconds_since_tick", Seconds(l.sinceTick)},
                         {"period_seconds", Seconds(l.period)}};
      if (l.stalled) stalled.push_back(l.worker);
    }
    json body = {{"status", stalled.empty() ? "ok" : "stalled"}, {"checks", loops}};
    if (!stalled.empty()) body["stalled"] = stalled;
    Reply(res, stalled.empty() ? 200 : 503, body);
  }

  void readyz(httplib::Response& res) {
    const Phase phase = checks.phase();
    json body = {{"checks", {{"startup", {{"status", phase == Phase::kRunning ? "ok" : PhaseName(phase)}}}}}};
    bool ready = phase == Phase::kRunning;
    if (ready) {
      auto [ctx, cancel] = base::WithTimeout(life.first, kPingBound);
      // Side by side, so a silent peer costs the bound once.
      auto redis = std::async(std::launch::async, [&, ctx = ctx] { return checks.pingRedis(ctx); });
      const absl::Status pg = checks.pingPostgres(ctx);
      const absl::Status rd = redis.get();
      cancel();
      body["checks"]["postgres"] = CheckOf(pg);
      body["checks"]["redis"] = CheckOf(rd);
      ready = pg.ok() && rd.ok();
    }
    body["status"] = ready ? "ready" : "not ready";
    Reply(res, ready ? 200 : 503, body);
  }
};

OpsServer::OpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OpsServer::~OpsServer() { Stop(); }

absl::StatusOr<std::unique_ptr<OpsServer>> OpsServer::Start(const std::string& addr, frame::Metrics& metrics,
                                                            OpsChecks checks) {
  auto hp = initialize::SplitHostPort(addr);
  if (!hp.ok()) return hp.status();
  auto impl = std::make_unique<Impl>(metrics, std::move(checks));
  Impl* in = impl.get();
  httplib::Server& s = in->server;
  // A scrape or probe at a time, and a few side by side; idle connections go
  // soon, so a stop never waits long for one.
  s.new_task_queue = [] { return new httplib::ThreadPool(4); };
  s.set_keep_alive_timeout(1);
  s.set_read_timeout(5);
  s.set_write_timeout(5);
  s.set_payload_max_length(4096);
  // Not SO_REUSEPORT (httplib's default): a port another process listens on,
  // a second instance of the service above all, must fail the start.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.Get("/metrics", [in](const httplib::Request&, httplib::Response& res) {
    res.set_content(in->metrics.Render(), base::metrics::kContentType);
  });
  s.Get("/healthz", [in](const httplib::Request&, httplib::Response& res) { in->healthz(res); });
  s.Get("/readyz", [in](const httplib::Request&, httplib::Response& res) { in->readyz(res); });

  const std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  errno = 0;
  int port = hp->port;
  const bool bound = port == 0 ? (port = s.bind_to_any_port(host)) > 0 : s.bind_to_port(host, port);
  if (!bound) {
    const int err = errno;
    return base::WithKind(absl::UnavailableError(absl::StrCat("listen on ", addr, ": ",
                                                              err != 0 ? std::strerror(err) : "cannot bind")),
                          base::ErrorKind::kUnavailable);
  }
  in->thread = std::thread([in] {
    in->server.listen_after_bind();
    in->ended = true;
  });
  // Until it runs, a stop would not reach it.
  while (!s.is_running() && !in->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::unique_ptr<OpsServer> ops(new OpsServer(std::move(impl)));
  ops->address_ = absl::StrCat(host.find(':') != std::string::npos ? "[" + host + "]" : host, ":", port);
  return ops;
}

void OpsServer::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->life.second();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace app
