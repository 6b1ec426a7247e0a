#include "service/app/ops.h"

#include <httplib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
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

std::string KindText(const absl::Status& st) {
  std::optional<base::ErrorKind> kind = base::KindOf(st);
  return kind ? std::string(base::KindName(*kind)) : std::string("untagged");
}

// A check's outcome as the reply shows it: its status and the kind of its
// failure, never the error's text.
json CheckOf(const absl::Status& st) {
  if (st.ok()) return {{"status", "ok"}};
  return {{"status", "fail"}, {"kind", KindText(st)}};
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

using Clock = std::chrono::steady_clock;

// Set on the listening thread while it hands over a connection it refuses:
// that connection is closed unread.
thread_local bool t_refusing = false;

// One connection's socket as the HTTP layer reads and writes it. Every wait is
// bounded by the connection's deadlines (the request read whole by `readBy`,
// the reply sent within `replyBound` of its first byte) and ends at once when
// `stopFd` turns readable.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, int stopFd, Clock::time_point readBy, std::chrono::milliseconds replyBound)
      : sock_(sock), stopFd_(stopFd), readBy_(readBy), replyBound_(replyBound) {}

  bool is_readable() const override { return Wait(POLLIN, readBy_); }
  bool is_writable() const override { return Wait(POLLOUT, writeBy_.value_or(Clock::now() + replyBound_)); }

  ssize_t read(char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLIN, readBy_)) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!writeBy_) writeBy_ = Clock::now() + replyBound_;
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLOUT, *writeBy_)) return -1;
    }
  }

  // The endpoints do not look at the peer's address.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return sock_; }

 private:
  // True once the socket is ready for `events` (or failed: the next call says
  // how); false when `by` passed or the server stops first.
  bool Wait(short events, Clock::time_point by) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{.fd = sock_, .events = events, .revents = 0}, {.fd = stopFd_, .events = POLLIN, .revents = 0}};
      const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (n < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  const int sock_;
  const int stopFd_;
  const Clock::time_point readBy_;
  const std::chrono::milliseconds replyBound_;
  std::optional<Clock::time_point> writeBy_;
};

}  // namespace

struct OpsServer::Impl {
  // The HTTP layer with our own connection handling: one request per
  // connection, read and answered through a ConnectionStream.
  class Http final : public httplib::Server {
   public:
    explicit Http(Impl& impl) : impl_(impl) {}

   private:
    bool process_and_close_socket(socket_t sock) override {
      if (t_refusing) {
        ::close(sock);
        return false;
      }
      ConnectionStream strm(sock, impl_.stopFd, Clock::now() + impl_.limits.request, impl_.limits.reply);
      bool closed = false;
      const bool ok = process_request(strm, /*close_connection=*/true, closed, [](httplib::Request&) {});
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return ok;
    }

    Impl& impl_;
  };

  // Hands each accepted connection to a thread of its own, up to
  // limits.connections at a time; beyond that, or once stopping, the
  // connection is closed at once rather than queued behind the others.
  class Admission final : public httplib::TaskQueue {
   public:
    explicit Admission(Impl& impl) : impl_(impl), pool_(static_cast<size_t>(impl.limits.connections)) {}

    void enqueue(std::function<void()> serve) override {
      if (!impl_.Admit()) {
        t_refusing = true;
        serve();
        t_refusing = false;
        return;
      }
      pool_.enqueue([this, serve = std::move(serve)] {
        serve();
        impl_.Release();
      });
    }
    void shutdown() override { pool_.shutdown(); }

   private:
    Impl& impl_;
    httplib::ThreadPool pool_;
  };

  frame::Metrics& metrics;
  OpsChecks checks;
  std::shared_ptr<base::Logger> logger;
  const OpsLimits limits;
  // Readable once Stop began: every connection's wait ends on it.
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Http server{*this};
  std::thread thread;
  std::atomic<bool> ended{false};  // the listening loop returned
  // Done at Stop: cuts the pings in flight.
  std::pair<base::Context, base::CancelFunc> life = base::WithCancel(base::Context::Background());
  bool stopped = false;

  absl::Mutex connMu;
  int inHand ABSL_GUARDED_BY(connMu) = 0;
  bool stopping ABSL_GUARDED_BY(connMu) = false;

  absl::Mutex checkMu;
  // Each ping check's last outcome: "ok" or the kind of its failure.
  std::map<std::string, std::string, std::less<>> outcomes ABSL_GUARDED_BY(checkMu);

  Impl(frame::Metrics& m, OpsChecks c, std::shared_ptr<base::Logger> l, OpsLimits lim)
      : metrics(m), checks(std::move(c)), logger(std::move(l)), limits(lim) {}
  ~Impl() {
    if (stopFd >= 0) ::close(stopFd);
  }

  bool Admit() ABSL_LOCKS_EXCLUDED(connMu) {
    absl::MutexLock lk(&connMu);
    if (stopping || inHand >= limits.connections) return false;
    inHand++;
    return true;
  }
  void Release() ABSL_LOCKS_EXCLUDED(connMu) {
    absl::MutexLock lk(&connMu);
    inHand--;
  }

  // Logs `check`'s failure with the peer's error when its outcome changes (to
  // a failure, or to another kind of one), and its recovery, so that probes
  // every few seconds do not repeat the same record.
  void Note(std::string_view check, const absl::Status& st) ABSL_LOCKS_EXCLUDED(checkMu) {
    const std::string outcome = st.ok() ? "ok" : KindText(st);
    std::string before;
    {
      absl::MutexLock lk(&checkMu);
      auto it = outcomes.find(check);
      if (it == outcomes.end()) it = outcomes.emplace(std::string(check), "ok").first;
      if (it->second == outcome) return;
      before = std::exchange(it->second, outcome);
    }
    if (logger == nullptr) return;
    if (st.ok()) {
      logger->Info("Readiness check passes again", {base::Str("check", check), base::Str("was", before)});
    } else {
      logger->Warn("Readiness check failed", {base::Str("check", check), base::Str("kind", outcome), base::Err(st)});
    }
  }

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
      Note("postgres", pg);
      Note("redis", rd);
      ready = pg.ok() && rd.ok();
    }
    body["status"] = ready ? "ready" : "not ready";
    Reply(res, ready ? 200 : 503, body);
  }
};

OpsServer::OpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OpsServer::~OpsServer() { Stop(); }

absl::StatusOr<std::unique_ptr<OpsServer>> OpsServer::Start(const initialize::ListenAddr& addr, frame::Metrics& metrics,
                                                            OpsChecks checks, std::shared_ptr<base::Logger> logger,
                                                            OpsLimits limits) {
  auto impl = std::make_unique<Impl>(metrics, std::move(checks), std::move(logger), limits);
  if (impl->stopFd < 0) {
    return base::WithKind(absl::UnavailableError(absl::StrCat("metrics server: eventfd: ", std::strerror(errno))),
                          base::ErrorKind::kUnavailable);
  }
  Impl* in = impl.get();
  httplib::Server& s = in->server;
  s.new_task_queue = [in] { return new Impl::Admission(*in); };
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

  const std::string host = addr.parts.host.empty() ? "0.0.0.0" : addr.parts.host;
  errno = 0;
  int port = addr.parts.port;
  const bool bound = port == 0 ? (port = s.bind_to_any_port(host)) > 0 : s.bind_to_port(host, port);
  if (!bound) {
    const int err = errno;
    return base::WithKind(absl::UnavailableError(absl::StrCat("listen on ", addr.text, ": ",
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
  {
    absl::MutexLock lk(&impl_->connMu);
    impl_->stopping = true;
  }
  // Every connection's wait ends now, and the pings in flight.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(impl_->stopFd, &one, sizeof one);
  impl_->life.second();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace app
