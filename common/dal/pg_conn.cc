// One connection: its handshake, the round trips on it, and the cancel of a
// statement whose context ended.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "common/dal/pg_internal.h"
#include "fmt/format.h"

namespace dal {

namespace {

using namespace std::chrono_literals;

// How long one poll waits before looking at the context again.
constexpr auto kSlice = 20ms;
// How long a cancelled statement may take to wind down before its connection
// is dropped. On a healthy link the cancel lands in milliseconds; the grace
// only runs out when the server cannot be reached, and it fits well inside
// the service's 10 s stop.
constexpr auto kCancelGrace = 3s;
// Cancel requests out on helper threads at once; past it a cancelled
// statement's connection is only dropped.
constexpr int kMaxCancelsInFlight = 8;

// Waits until the socket is ready for `events` or one slice has passed.
// Returns an error only when `ctx` is done.
absl::Status WaitSocket(const base::Context& ctx, int fd, short events) {
  if (ctx.Done()) return ctx.Err();
  auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
  if (auto rem = ctx.Remaining()) {
    slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*rem));
  }
  pollfd p{fd, events, 0};
  ::poll(&p, 1, static_cast<int>(slice.count()));
  return absl::OkStatus();
}

// The connect_timeout in force for `c` (the connection string's, libpq's
// environment variable's or the pool's default), read as libpq reads it: none
// at 0 or below, 2 s at the least.
std::optional<std::chrono::seconds> ConnectTimeout(PGconn* c) {
  std::optional<std::chrono::seconds> out;
  PQconninfoOption* opts = PQconninfo(c);
  if (opts == nullptr) return out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    std::string_view v = base::Trim(o->val);
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size() && n > 0) out = std::chrono::seconds(std::max(n, 2));
  }
  PQconninfoFree(opts);
  return out;
}

// Cancel requests on their way, each on a helper thread.
std::atomic<int> cancels_in_flight{0};

// Asks the server to cancel what `c` runs, from a helper thread that nobody
// waits for: PQcancel blocks (a connect, then a wait for the server to close
// the request's socket) for as long as TCP lets it, which the connection's
// keepalives and tcp_user_timeout bound on a dead link. Past
// kMaxCancelsInFlight no request goes out; the caller drops the connection.
void SendCancel(PGconn* c) {
  if (cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancels_in_flight--;
    return;
  }
  PGcancel* cn = PQgetCancel(c);
  if (cn == nullptr) {
    cancels_in_flight--;
    return;
  }
  try {
    std::thread([cn] {
      char err[256];
      PQcancel(cn, err, sizeof err);
      PQfreeCancel(cn);
      cancels_in_flight--;
    }).detach();
  } catch (const std::system_error&) {  // no thread to be had: the connection is dropped all the same
    PQfreeCancel(cn);
    cancels_in_flight--;
  }
}

}  // namespace

absl::StatusOr<PGconn*> Connect(const Bound& b, const std::vector<const char*>& keys,
                                const std::vector<const char*>& vals) {
  PGconn* c = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (c == nullptr || PQstatus(c) == CONNECTION_BAD) {
    absl::Status st = Unreachable("failed to connect: " + ConnError(c));
    if (c) PQfinish(c);
    return st;
  }
  const std::optional<std::chrono::seconds> limit = ConnectTimeout(c);
  const base::Clock::time_point give_up = limit ? base::Clock::now() + *limit : base::Clock::time_point::max();
  PostgresPollingStatusType ps = PGRES_POLLING_WRITING;
  while (ps != PGRES_POLLING_OK) {
    if (ps == PGRES_POLLING_FAILED) {
      absl::Status st = Unreachable("failed to connect: " + ConnError(c));
      PQfinish(c);
      return st;
    }
    if (b.Done()) {
      PQfinish(c);
      return b.Err();
    }
    const auto now = base::Clock::now();
    if (now >= give_up) {
      // Host and port only: the connection string's other parts may be secret.
      absl::Status st = TimedOut(fmt::format("timed out connecting to the database at {}:{} after {}",
                                             PQhost(c) ? PQhost(c) : "", PQport(c) ? PQport(c) : "",
                                             base::FormatDuration(*limit)));
      PQfinish(c);
      return st;
    }
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
    if (auto rem = b.ctx().Remaining()) slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*rem));
    if (limit) slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(give_up - now));
    pollfd p{PQsocket(c), static_cast<short>(ps == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n == 0) continue;  // not ready yet: look at the deadlines again
    ps = PQconnectPoll(c);
  }
  if (PQsetnonblocking(c, 1) != 0) {
    absl::Status st = Unreachable("failed to connect: " + ConnError(c));
    PQfinish(c);
    return st;
  }
  // The server's notices ("... already exists, skipping") are not ours to
  // print: libpq would write them to standard error, into the service's log.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return c;
}

absl::StatusOr<Result> Execute(const Bound& b, PGconn* c, std::string_view sql, const std::vector<Param>& args,
                               bool& broken, Step step, const std::string& name, bool reply_over_cancel,
                               bool* replied) {
  broken = false;
  if (replied) *replied = false;
  if (b.Done()) return b.Err();
  std::string text(sql);
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const Param& a : args) values.push_back(a ? a->c_str() : nullptr);
  const int n = static_cast<int>(args.size());
  // Parameter types 0: the server infers every type from the statement.
  int sent = 0;
  switch (step) {
    case Step::kQuery:
      sent = PQsendQueryParams(c, text.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
      break;
    case Step::kPrepare:
      sent = PQsendPrepare(c, name.c_str(), text.c_str(), 0, nullptr);
      break;
    case Step::kRunPrepared:
      sent = PQsendQueryPrepared(c, name.c_str(), n, values.data(), nullptr, nullptr, 0);
      break;
  }
  if (!sent) {
    broken = PQstatus(c) != CONNECTION_OK;
    return Unreachable(ConnError(c));
  }
  int fd = PQsocket(c);
  bool cancelled = false;
  base::Clock::time_point give_up{};
  auto check_ctx = [&]() {
    if (cancelled || !b.Done()) return;
    cancelled = true;
    give_up = base::Clock::now() + kCancelGrace;
    SendCancel(c);
  };
  // Flush the statement out.
  for (;;) {
    int f = PQflush(c);
    if (f == 0) break;
    if (f < 0) {
      broken = true;
      return Unreachable(ConnError(c));
    }
    check_ctx();
    if (cancelled) {
      broken = true;  // a half-sent statement leaves the connection unusable
      return b.Err();
    }
    WaitSocket(base::Context::Background(), fd, POLLIN | POLLOUT).IgnoreError();
    if (PQconsumeInput(c) == 0) {
      broken = true;
      return Unreachable(ConnError(c));
    }
  }
  std::optional<Result> last;
  absl::Status err;
  for (;;) {
    while (PQisBusy(c)) {
      check_ctx();
      if (cancelled && base::Clock::now() > give_up) {
        broken = true;
        return b.Err();
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kSlice).count()));
      if (PQconsumeInput(c) == 0) {
        broken = true;
        return Unreachable(ConnError(c));
      }
    }
    PGresult* r = PQgetResult(c);
    if (r == nullptr) break;
    switch (PQresultStatus(r)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        last.emplace(r);
        break;
      default:
        if (err.ok()) err = ResultError(r);
        PQclear(r);
    }
  }
  if (replied) *replied = true;
  if (PQstatus(c) != CONNECTION_OK) {
    broken = true;
    if (!err.ok() && !absl::IsUnavailable(err)) err = Unreachable(std::string(err.message()));
  }
  if (cancelled) {
    broken = true;  // a late cancel request could hit the next statement on this connection
    if (!reply_over_cancel) return b.Err();
  }
  if (!err.ok()) return err;
  if (!last) return Result();
  return *std::move(last);
}

// A statement of a transaction: under its caller's deadline, or the default one.
absl::StatusOr<Result> Execute(const base::Context& ctx, PGconn* c, std::string_view sql,
                               const std::vector<Param>& args, bool& broken) {
  Bound b(ctx, kDefaultStatementTimeout);
  return Execute(b, c, sql, args, broken);
}

}  // namespace dal
