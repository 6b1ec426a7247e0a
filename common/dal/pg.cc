#include "common/dal/pg.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/errors.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "fmt/format.h"

namespace dal {

namespace {

using namespace std::chrono_literals;

// How long one poll waits before looking at the context again.
constexpr auto kSlice = 20ms;
// Idle connections kept for reuse; more are closed when released. Above any
// usual POSTGRES_MAX_CONNS, so every connection the pool opened stays open,
// its statements prepared, between leads.
constexpr size_t kMaxIdle = 40;
// How long a cancelled statement may take to wind down before its connection
// is dropped. On a healthy link the cancel lands in milliseconds; the grace
// only runs out when the server cannot be reached, and it fits well inside
// the service's 10 s stop.
constexpr auto kCancelGrace = 3s;
// Cancel requests out on helper threads at once; past it a cancelled
// statement's connection is only dropped.
constexpr int kMaxCancelsInFlight = 8;

// Link settings for a connection string that leaves them out: give up on a
// connect after 10 s, probe an idle link after 10 s (3 probes 5 s apart), and
// drop a link whose sent data stays unacknowledged for 30 s. libpq applies
// the keepalives and tcp_user_timeout to its cancel requests too.
constexpr std::pair<const char*, const char*> kLinkDefaults[] = {
    {"connect_timeout", "10"},  {"keepalives", "1"},       {"keepalives_idle", "10"},
    {"keepalives_interval", "5"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"},
};

// The names of the layer's sentinel failures (base::HasReason).
constexpr char kNotFoundReason[] = "dal.not-found";
constexpr char kNoRowsReason[] = "dal.no-rows";
constexpr char kCommitUnknownReason[] = "dal.commit-unknown";
constexpr char kClosedReason[] = "dal.closed";

// No connection, or the server went away: an outage.
absl::Status Unreachable(const std::string& text) {
  return base::WithKind(absl::UnavailableError(text), base::ErrorKind::kUnavailable);
}

std::string ConnError(PGconn* c) { return std::string(base::Trim(c ? PQerrorMessage(c) : "out of memory")); }

constexpr char kSqlStatePayload[] = "zarvo/sqlstate";

absl::Status ResultError(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (msg == nullptr) return Unreachable(std::string(base::Trim(PQresultErrorMessage(r))));
  std::string text = fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", msg, code ? code : "");
  // The server going away (shut down, restarting, connection ended by an
  // administrator, a connection failure) is an outage like no answer at all.
  std::string_view sqlstate = code ? code : "";
  if (sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03") {
    return Unreachable(text);
  }
  // Data the statement cannot take (classes 22 and 23) is the work's fault;
  // a lock held by another transaction past the lock wait is that work's
  // alone to wait for; any other refusal (permissions, resources) the server's.
  const bool dataError = sqlstate.starts_with("22") || sqlstate.starts_with("23");
  const base::ErrorKind kind = dataError            ? base::ErrorKind::kBadData
                               : sqlstate == "55P03" ? base::ErrorKind::kLockTimeout
                                                     : base::ErrorKind::kServerError;
  absl::Status st = base::WithKind(absl::UnknownError(text), kind);
  st.SetPayload(kSqlStatePayload, absl::Cord(std::string(sqlstate)));
  return st;
}

// A time limit of the pool's own that passed.
absl::Status TimedOut(std::string text) {
  return base::WithKind(absl::DeadlineExceededError(std::move(text)), base::ErrorKind::kTimeout);
}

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

}  // namespace

absl::Status ErrNotFound() {
  return base::WithKind(absl::NotFoundError("not found"), base::ErrorKind::kNotFound, kNotFoundReason);
}
bool IsNotFound(const absl::Status& st) { return base::HasReason(st, kNotFoundReason); }
absl::Status ErrNoRows() {
  return base::WithKind(absl::NotFoundError("no rows in result set"), base::ErrorKind::kNotFound, kNoRowsReason);
}
bool IsNoRows(const absl::Status& st) { return base::HasReason(st, kNoRowsReason); }
bool IsCommitOutcomeUnknown(const absl::Status& st) { return base::HasReason(st, kCommitUnknownReason); }
absl::Status ErrPoolClosed() {
  return base::WithKind(absl::FailedPreconditionError("database is closed"), base::ErrorKind::kStopped, kClosedReason);
}
bool IsPoolClosed(const absl::Status& st) { return base::HasReason(st, kClosedReason); }
bool IsUniqueViolation(const absl::Status& st) {
  auto code = st.GetPayload(kSqlStatePayload);
  return code.has_value() && std::string(*code) == "23505";
}
bool IsLockTimeout(const absl::Status& st) { return base::KindOf(st) == base::ErrorKind::kLockTimeout; }

// ---- values ----

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}

absl::StatusOr<UUID> ParseUUID(std::string_view in) {
  std::string_view s = in;
  auto bad = [&] { return absl::InvalidArgumentError(fmt::format("invalid UUID \"{}\"", in)); };
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return bad();
      if (!dash) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return bad();
  }
  UUID u;
  for (size_t i = 0; i < 16; ++i) {
    int v = 0;
    for (char c : {hex[2 * i], hex[2 * i + 1]}) {
      int d = std::isdigit(static_cast<unsigned char>(c))                     ? c - '0'
              : (c >= 'a' && c <= 'f')                                         ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                                         ? c - 'A' + 10
                                                                               : -1;
      if (d < 0) return bad();
      v = v * 16 + d;
    }
    u.b[i] = static_cast<uint8_t>(v);
  }
  return u;
}

Param Arg(std::nullopt_t) { return std::nullopt; }
Param Arg(const std::string& v) { return v; }
Param Arg(std::string_view v) { return std::string(v); }
Param Arg(const char* v) { return std::string(v); }
Param Arg(int64_t v) { return std::to_string(v); }
Param Arg(int32_t v) { return std::to_string(v); }
Param Arg(int16_t v) { return std::to_string(v); }
Param Arg(uint64_t v) { return std::to_string(v); }
Param Arg(bool v) { return v ? "true" : "false"; }
Param Arg(const model::Time& v) {
  model::Time::Civil c = v.UTC().Local();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:09d}+00", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanosecond);
}
Param Arg(const UUID& v) { return v.String(); }
Param Arg(const std::vector<int32_t>& v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(v[i]);
  }
  return s + "}";
}

namespace {

absl::Status NullInto(std::string_view type) {
  return absl::InvalidArgumentError(fmt::format("cannot scan NULL into {}", type));
}

template <class T>
absl::Status ScanInt(const char* v, bool null, T& out, std::string_view type) {
  if (null) return NullInto(type);
  std::string_view s(v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < std::numeric_limits<T>::min() ||
      n > std::numeric_limits<T>::max()) {
    return absl::InvalidArgumentError(fmt::format("cannot scan \"{}\" into {}", s, type));
  }
  out = static_cast<T>(n);
  return absl::OkStatus();
}

}  // namespace

absl::Status ScanValue(const char* v, bool null, std::string& out) {
  if (null) return NullInto("text");
  out = v;
  return absl::OkStatus();
}
absl::Status ScanValue(const char* v, bool null, int64_t& out) { return ScanInt(v, null, out, "int64"); }
absl::Status ScanValue(const char* v, bool null, int32_t& out) { return ScanInt(v, null, out, "int32"); }
absl::Status ScanValue(const char* v, bool null, int16_t& out) { return ScanInt(v, null, out, "int16"); }

absl::Status ScanValue(const char* v, bool null, bool& out) {
  if (null) return NullInto("bool");
  std::string_view s(v);
  if (s == "t" || s == "true") {
    out = true;
  } else if (s == "f" || s == "false") {
    out = false;
  } else {
    return absl::InvalidArgumentError(fmt::format("cannot scan \"{}\" into bool", s));
  }
  return absl::OkStatus();
}

// Timestamps as the server writes them with DateStyle ISO: "2026-12-15 11:50:55.123456",
// with "+03", "+03:00" or "+03:30:15" after it for timestamptz. Without an offset the
// value is UTC (connections run with TimeZone UTC).
absl::Status ScanValue(const char* v, bool null, model::Time& out) {
  if (null) return NullInto("timestamp");
  std::string s(v);
  auto bad = [&] { return absl::InvalidArgumentError(fmt::format("cannot scan \"{}\" into timestamp", s)); };
  if (s.size() < 19 || s[10] != ' ') return bad();
  s[10] = 'T';
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
  }
  std::string zone = s.substr(pos);
  std::string text = s.substr(0, pos);
  if (zone.empty()) {
    text += "Z";
  } else {
    if (zone[0] != '+' && zone[0] != '-') return bad();
    if (zone.size() == 3) {
      text += zone + ":00";
    } else if (zone.size() == 6) {
      text += zone;
    } else if (zone.size() == 9) {  // seconds in the offset: keep the instant, drop the seconds from the offset
      auto t = model::ParseRFC3339(text + zone.substr(0, 6));
      if (!t.ok()) return bad();
      int secs = (zone[7] - '0') * 10 + (zone[8] - '0');
      int sign = zone[0] == '-' ? -1 : 1;
      out = model::Time::FromUnix(t->Unix() - sign * secs, t->Nanosecond(), t->Offset() + sign * secs);
      return absl::OkStatus();
    } else {
      return bad();
    }
  }
  auto t = model::ParseRFC3339(text);
  if (!t.ok()) return bad();
  out = *t;
  return absl::OkStatus();
}

absl::Status ScanValue(const char* v, bool null, UUID& out) {
  if (null) return NullInto("uuid");
  auto u = ParseUUID(v);
  if (!u.ok()) return u.status();
  out = *u;
  return absl::OkStatus();
}

absl::Status ScanValue(const char* v, bool null, std::vector<int32_t>& out) {
  out.clear();
  if (null) return absl::OkStatus();
  std::string_view s(v);
  auto bad = [&] { return absl::InvalidArgumentError(fmt::format("cannot scan \"{}\" into int4[]", s)); };
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad();
  std::string_view body = s.substr(1, s.size() - 2);
  std::vector<int32_t> vals;
  while (!body.empty()) {
    size_t comma = body.find(',');
    std::string_view item = body.substr(0, comma);
    if (item == "NULL") return NullInto("int4 array element");
    int32_t n = 0;
    auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (ec != std::errc() || p != item.data() + item.size()) return bad();
    vals.push_back(n);
    if (comma == std::string_view::npos) break;
    body.remove_prefix(comma + 1);
    if (body.empty()) return bad();
  }
  out = std::move(vals);
  return absl::OkStatus();
}

// ---- the pool ----

// The context a statement runs under: its caller's when that has a deadline,
// else a child of it that ends after the pool's default bound.
class Bound {
 public:
  Bound(const base::Context& caller, std::chrono::nanoseconds fallback)
      : caller_(caller), ctx_(caller), fallback_(fallback) {
    if (!caller.Deadline()) std::tie(ctx_, cancel_) = base::WithTimeout(caller, fallback);
  }
  ~Bound() {
    if (cancel_) cancel_();
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  const base::Context& ctx() const { return ctx_; }
  bool Done() const { return ctx_.Done(); }
  // Once Done: the caller's context error, or the default bound's time-out.
  absl::Status Err() const {
    if (!cancel_ || caller_.Done()) return caller_.Err();
    return TimedOut("database statement timed out after " + base::FormatDuration(fallback_));
  }
  // Whether the caller's context gives the statement its deadline.
  bool CallersDeadline() const { return !cancel_; }

 private:
  base::Context caller_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::chrono::nanoseconds fallback_;
};

struct Pool::Conn {
  PGconn* pg = nullptr;
  // Names of the statements prepared on this connection.
  std::unordered_set<std::string> prepared;
  ~Conn() {
    if (pg) PQfinish(pg);
  }
};

namespace {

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

// Opens one connection, polling the handshake in slices so the statement's
// deadline can stop it. The handshake as a whole gets connect_timeout: libpq
// enforces it only in its blocking connect, not in this polled one.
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

// What one round trip does: run a statement text, prepare a statement under a
// name, or run the statement prepared under that name.
enum class Step { kQuery, kPrepare, kRunPrepared };

// Sends one statement and reads its whole result under `b`: once it is done
// a cancel request goes out (see SendCancel), the server gets kCancelGrace to
// end the statement, and then the connection is given up; its error is
// returned (with `reply_over_cancel`, the server's reply to the cancelled
// statement is returned instead when it comes within the grace). Sets
// `broken` when the connection cannot be used again, and `replied` when the
// server's whole reply was read.
absl::StatusOr<Result> Execute(const Bound& b, PGconn* c, std::string_view sql, const std::vector<Param>& args,
                               bool& broken, Step step = Step::kQuery, const std::string& name = {},
                               bool reply_over_cancel = false, bool* replied = nullptr) {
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

}  // namespace

absl::StatusOr<std::shared_ptr<Pool>> Pool::Open(const std::string& conninfo, PoolOptions opts) {
  if (opts.max_conns < 1) return absl::InvalidArgumentError("the pool needs room for at least one connection");
  if (opts.statement_timeout <= std::chrono::nanoseconds::zero()) {
    return absl::InvalidArgumentError("the default statement bound must be positive");
  }
  if (opts.lock_timeout < std::chrono::nanoseconds::zero()) {
    return absl::InvalidArgumentError("the lock wait must not be negative");
  }
  char* errmsg = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (parsed == nullptr) {
    if (errmsg) PQfreemem(errmsg);
    // The parser's message may quote pieces of the text, secrets included: leave it out.
    return absl::InvalidArgumentError("cannot parse the PostgreSQL connection string");
  }
  // What the string sets (in either form), then the link defaults it leaves
  // out, unless libpq's environment variable for one is set.
  std::vector<std::pair<std::string, std::string>> params;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) params.emplace_back(o->keyword, o->val);
  }
  for (const auto& [key, value] : kLinkDefaults) {
    bool set = false;
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) != key) continue;
      set = o->val != nullptr || (o->envvar != nullptr && std::getenv(o->envvar) != nullptr);
    }
    if (!set) params.emplace_back(key, value);
  }
  PQconninfoFree(parsed);
  return std::shared_ptr<Pool>(new Pool(std::move(params), opts));
}

Pool::Pool(std::vector<std::pair<std::string, std::string>> params, PoolOptions opts)
    : params_(std::move(params)),
      opts_(opts),
      lockTimeout_(std::to_string(std::chrono::ceil<std::chrono::milliseconds>(opts.lock_timeout).count()) + "ms") {
  for (const auto& [k, v] : params_) {
    keys_.push_back(k.c_str());
    vals_.push_back(v.c_str());
  }
  keys_.push_back(nullptr);
  vals_.push_back(nullptr);
}

Pool::~Pool() { Close().IgnoreError(); }

absl::StatusOr<std::unique_ptr<Pool::Conn>> Pool::Acquire(const base::Context& ctx) {
  Bound b(ctx, opts_.statement_timeout);
  return Acquire(b);
}

absl::StatusOr<std::unique_ptr<Pool::Conn>> Pool::Acquire(const Bound& b) {
  if (b.Done()) return b.Err();
  {
    // A release, a close or the end of the deadline wakes the wait. Set before
    // the lock: a stop come already runs it at once.
    std::stop_callback wake(b.ctx().StopToken(), [this] {
      absl::MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    absl::MutexLock lock(&mu_);
    for (;;) {
      if (closed_) return ErrPoolClosed();
      while (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        if (PQstatus(c->pg) == CONNECTION_OK) {
          busy_++;
          return c;
        }
        open_--;
      }
      if (open_ < opts_.max_conns) {
        open_++;  // this caller's connection, from now on
        busy_++;
        break;
      }
      if (b.Done()) {
        if (absl::IsCancelled(b.ctx().Err())) return b.Err();
        return TimedOut(fmt::format("timed out waiting for a free database connection: all {} in use",
                                    opts_.max_conns));
      }
      while (!closed_ && idle_.empty() && open_ >= opts_.max_conns && !b.ctx().Done()) cv_.Wait(&mu_);
    }
  }
  auto fail = [&](absl::Status st) {
    absl::MutexLock lock(&mu_);
    busy_--;
    open_--;
    cv_.SignalAll();
    return st;
  };
  auto pg = Connect(b, keys_, vals_);
  if (!pg.ok()) return fail(pg.status());
  auto c = std::make_unique<Conn>();
  c->pg = *pg;
  round_trips_++;
  bool broken = false;
  // Times and texts are read in one fixed form, whatever the database's own
  // settings; a lock held elsewhere is waited for at most the pool's lock wait.
  auto set = Execute(b, c->pg,
                     "SELECT set_config('TimeZone', 'UTC', false), set_config('DateStyle', 'ISO, MDY', false), "
                     "set_config('client_encoding', 'UTF8', false), set_config('lock_timeout', $1, false)",
                     {lockTimeout_}, broken);
  if (!set.ok()) {
    c.reset();
    return fail(set.status());
  }
  return c;
}

void Pool::Release(std::unique_ptr<Conn> c, bool broken) {
  std::unique_ptr<Conn> drop;
  {
    absl::MutexLock lock(&mu_);
    busy_--;
    if (broken || closed_ || idle_.size() >= kMaxIdle) {
      open_--;
      drop = std::move(c);
    } else {
      idle_.push_back(std::move(c));
    }
    // One connection came free (or room for one): one waiter takes it. A
    // closing pool wakes everyone, its Close among them.
    if (closed_) {
      cv_.SignalAll();
    } else {
      cv_.Signal();
    }
  }
}

absl::StatusOr<Result> Pool::Run(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args,
                                 std::string_view name) {
  // One deadline for the whole statement: the wait for a connection, opening
  // it, preparing and running.
  Bound b(ctx, opts_.statement_timeout);
  auto c = Acquire(b);
  if (!c.ok()) return c.status();
  bool broken = false;
  absl::StatusOr<Result> r;
  if (name.empty()) {
    round_trips_++;
    r = Execute(b, (*c)->pg, sql, args, broken);
  } else {
    // A fixed statement is parsed once per connection, then run by its name.
    std::string key(name);
    if (!(*c)->prepared.contains(key)) {
      round_trips_++;
      auto p = Execute(b, (*c)->pg, sql, {}, broken, Step::kPrepare, key);
      if (!p.ok()) {
        Release(*std::move(c), broken);
        return p.status();
      }
      (*c)->prepared.insert(key);
    }
    round_trips_++;
    r = Execute(b, (*c)->pg, sql, args, broken, Step::kRunPrepared, key);
  }
  Release(*std::move(c), broken);
  return r;
}

absl::Status Pool::Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args) {
  return Run(ctx, sql, args).status();
}

absl::StatusOr<Result> Pool::Query(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args) {
  return Run(ctx, sql, args);
}

absl::StatusOr<Result> Pool::QueryPrepared(const base::Context& ctx, std::string_view name, std::string_view sql,
                                           const std::vector<Param>& args) {
  return Run(ctx, sql, args, name);
}

absl::Status Pool::Ping(const base::Context& ctx) { return Run(ctx, ";", {}).status(); }

absl::Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    absl::MutexLock lock(&mu_);
    closed_ = true;
    cv_.SignalAll();  // callers waiting for a connection give up
    while (busy_ != 0) cv_.Wait(&mu_);
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
  return absl::OkStatus();
}

int Pool::OpenConnections() {
  absl::MutexLock lock(&mu_);
  return open_;
}

// The statements of a transaction, all on the connection it holds.
class Pool::Tx final : public DBTX {
 public:
  explicit Tx(PGconn* pg) : pg_(pg) {}

  absl::Status Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args) override {
    return Run(ctx, sql, args).status();
  }
  absl::StatusOr<Result> Query(const base::Context& ctx, std::string_view sql,
                               const std::vector<Param>& args) override {
    return Run(ctx, sql, args);
  }
  bool broken() const { return broken_; }

  // Ends the transaction with COMMIT under its own bound; see Pool::WithTx.
  absl::Status Commit() {
    // Never sent: the server ends the transaction with the connection.
    if (broken_) return Unreachable("transaction connection lost");
    auto [cctx, cancel] = base::WithTimeout(base::Context::Background(), kCommitTimeout);
    bool replied = false;
    Bound b(cctx, kCommitTimeout);
    absl::StatusOr<Result> r = Execute(b, pg_, "COMMIT", {}, broken_, Step::kQuery, {},
                                       /*reply_over_cancel=*/true, &replied);
    cancel();
    if (replied && r.ok()) {
      if (r->CommandTag() == "COMMIT") return absl::OkStatus();
      // "ROLLBACK": the transaction had failed before, and the server rolled it back.
      return base::WithKind(absl::AbortedError("transaction rolled back at COMMIT: a statement of it had failed"),
                            base::ErrorKind::kServerError);
    }
    // The server refused the COMMIT and goes on serving the connection: it
    // rolled the transaction back (a deferred check, a serialization failure,
    // a cancel that came before the commit was recorded).
    if (replied && PQstatus(pg_) == CONNECTION_OK && base::KindOf(r.status()) != base::ErrorKind::kUnavailable) {
      return r.status();
    }
    // No reply, or the connection ended with the COMMIT on its way: whether
    // the server recorded the commit cannot be told from here.
    broken_ = true;
    absl::Status unknown = absl::UnknownError("outcome of COMMIT unknown: " + std::string(r.status().message()));
    return base::WithKind(std::move(unknown), base::ErrorKind::kOutcomeUnknown, kCommitUnknownReason);
  }

 private:
  absl::StatusOr<Result> Run(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args) {
    if (broken_) return Unreachable("transaction connection lost");
    return Execute(ctx, pg_, sql, args, broken_);
  }

  PGconn* pg_;
  bool broken_ = false;
};

absl::Status Pool::WithTx(const base::Context& ctx, const std::function<absl::Status(DBTX& tx)>& fn) {
  auto c = Acquire(ctx);
  if (!c.ok()) return c.status();
  Tx tx((*c)->pg);
  // The end of a transaction is not cut by the caller's context: a rollback
  // that cannot run drops the connection, which ends the transaction as well;
  // COMMIT has its own bound and rules (Tx::Commit).
  auto finish = [&](std::string_view sql) {
    auto [fctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    absl::Status st = tx.broken() ? Unreachable("transaction connection lost") : tx.Exec(fctx, sql, {});
    cancel();
    return st;
  };
  absl::Status st = tx.Exec(ctx, "BEGIN", {});
  bool clean = st.ok();  // the connection is outside any transaction and usable
  if (st.ok()) {
    try {
      st = fn(tx);
    } catch (...) {
      (void)finish("ROLLBACK");
      Release(*std::move(c), true);
      throw;
    }
    if (st.ok()) {
      st = tx.Commit();
      clean = st.ok();
    } else {
      clean = finish("ROLLBACK").ok();
    }
  }
  Release(*std::move(c), tx.broken() || !clean);
  return st;
}

int64_t Pool::RoundTrips() const { return round_trips_.load(); }

}  // namespace dal
