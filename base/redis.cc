/*
 * Talks to a Redis server through hiredis, keeping a pool of idle connections that mu_ guards.
 * Pipeline is the main path. It takes a connection from Acquire, which reuses an idle connection
 * that isn't stale or dials a new one with AUTH and SELECT. It then buffers every command, writes
 * the whole buffer, and reads one reply per command before handing the connection back through
 * Release. A batch is sent again once, but only when no byte left, when every command only reads,
 * or when a pooled connection broke before any reply to reads. Do and the typed helpers run single
 * commands through Pipeline and mark failures with an ErrorKind for IsRedisNil and IsWrongType.
 * Listen keeps its own connection per attempt for PSUBSCRIBE, reads pushed messages in time
 * slices, and reconnects with a doubling pause.
 */
#include "base/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include "absl/strings/numbers.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace base {
namespace {

// Message of the not-found status that Get returns for a nil reply.
constexpr char kNilText[] = "redis: nil";
// Once writes have reached the server they run there whatever the client
// does: their replies (a GETDEL's value) are waited for this long, past the
// usual read time-out and past a stop, so that a slow server loses nothing.
constexpr std::chrono::seconds kWriteReplyWait{8};

timeval ToTimeval(std::chrono::nanoseconds d) {
  // Clamping to 1 ms keeps a spent or nearly spent deadline a positive time-out. 1.5 s becomes {1,
  // 500000}.
  if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

std::chrono::nanoseconds Bound(const Context& ctx, std::chrono::nanoseconds d) {
  // The smaller of `d` and the context's remaining time; a context without a deadline leaves `d`,
  // and 300 ms left against 2 s gives 300 ms.
  if (auto left = ctx.Remaining(); left && *left < d) return *left;
  return d;
}

RedisReply Convert(const redisReply* r) {
  RedisReply out;
  // Status replies such as "OK" become strings, arrays convert element by element, and every other
  // type, including nil, becomes kNil. Callers deal with error replies before calling this.
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      for (size_t i = 0; i < r->elements; i++) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.kind = RedisReply::Kind::kNil;
  }
  return out;
}

// An error reply of the server: a key of another type is the data's fault, a
// key to rename that is not there is gone; anything else (loading, read-only
// replica, out of memory) is the server's.
absl::Status ReplyError(const redisReply* r) {
  std::string text(r->str, r->len);
  ErrorKind kind = ErrorKind::kServerError;
  if (text.starts_with("WRONGTYPE")) {
    kind = ErrorKind::kBadData;
  } else if (text == "ERR no such key") {
    kind = ErrorKind::kNotFound;
  }
  // Every server error carries the FailedPrecondition code, and only the kind tells them apart;
  // MovedOf relies on that code.
  return WithKind(absl::FailedPreconditionError(std::move(text)), kind);
}

absl::Status IoError(redisContext* c) {
  // A socket time-out set by redisSetTimeout shows up as an I/O error with errno EAGAIN, so it is
  // given the timeout kind. Any other failure counts as unavailable.
  if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return WithKind(absl::DeadlineExceededError(absl::StrCat("redis: i/o timeout: ", c->errstr)), ErrorKind::kTimeout);
  }
  return WithKind(absl::UnavailableError(absl::StrCat("redis: ", c->errstr)), ErrorKind::kUnavailable);
}

}  // namespace

bool IsRedisNil(const absl::Status& s) { return KindOf(s) == ErrorKind::kNotFound; }

bool IsWrongType(const absl::Status& s) { return KindOf(s) == ErrorKind::kBadData; }

absl::StatusOr<Moved> MovedOf(const absl::StatusOr<RedisReply>& reply) {
  if (!reply.ok()) {
    // An error reply naming a missing key; a failed connection is no answer at all.
    if (absl::IsFailedPrecondition(reply.status()) && KindOf(reply.status()) == ErrorKind::kNotFound) {
      return Moved::kSourceGone;
    }
    return reply.status();
  }
  // RENAMENX answers 0 when the target already exists.
  if (reply->kind == RedisReply::Kind::kInteger && reply->integer == 0) return Moved::kTargetTaken;
  return Moved::kMoved;  // RENAMENX's 1, RENAME's OK
}

Redis::Redis(RedisOptions opts) : opts_(std::move(opts)) {
  // An empty address falls back to the local default port.
  addr_ = opts_.addr.empty() ? "localhost:6379" : opts_.addr;
}

Redis::~Redis() {
  // Only idle connections are freed here; a connection checked out by a running call is not in
  // idle_.
  for (auto* c : idle_) redisFree(c);
}

namespace {

// True when an idle connection can no longer be used: the server closed it
// (end of file waiting) or sent something nobody asked for.
bool Stale(redisContext* c) {
  if (c->err) return true;
  pollfd p{c->fd, POLLIN, 0};
  // A pooled connection has no outstanding request, so any readiness (data, end of file, error) or
  // a poll failure marks it stale. A zero time-out makes the check immediate.
  return ::poll(&p, 1, 0) != 0;
}

// Commands that only read: sending one again cannot change anything.
bool ReadOnly(const std::vector<std::string>& args) {
  static constexpr const char* kReads[] = {"GET", "MGET", "SCAN", "KEYS", "TTL", "PING", "EXISTS", "TYPE", "INFO", "DBSIZE"};
  if (args.empty()) return false;
  for (const char* r : kReads) {
    // Only the command name, the first argument, is compared, and case is ignored.
    if (absl::EqualsIgnoreCase(args[0], r)) return true;
  }
  return false;
}

}  // namespace

absl::StatusOr<Redis::Conn> Redis::Acquire(const Context& ctx) {
  // Stale connections are freed and the next one tried until one passes or the pool is empty. The
  // lock covers only the pop, so poll and free run outside it.
  for (;;) {
    redisContext* c = nullptr;
    {
      absl::MutexLock lock(&mu_);
      if (idle_.empty()) break;
      c = idle_.back();
      idle_.pop_back();
    }
    if (!Stale(c)) return Conn{c, false};
    redisFree(c);
  }
  auto c = Dial(ctx);
  if (!c.ok()) return c.status();
  // fresh is true only for a newly dialled connection; Pipeline will not resend a batch that
  // failed on one.
  return Conn{*c, true};
}

absl::StatusOr<redisContext*> Redis::Dial(const Context& ctx) {
  // The last colon separates the port, so "[::1]:6380" gives host "[::1]", and the brackets are
  // then stripped. Without a colon the port stays 6379, and a non-numeric port is an invalid
  // address.
  auto colon = addr_.rfind(':');
  std::string host = colon == std::string::npos ? addr_ : addr_.substr(0, colon);
  int port = 6379;
  if (colon != std::string::npos && !absl::SimpleAtoi(addr_.substr(colon + 1), &port)) {
    return absl::InvalidArgumentError(absl::StrCat("redis: invalid address ", addr_));
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  timeval tv = ToTimeval(Bound(ctx, opts_.dial_timeout));
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, tv);
  if (c == nullptr) return absl::ResourceExhaustedError("redis: cannot allocate a connection");
  if (c->err) {
    auto st = WithKind(absl::UnavailableError(absl::StrCat("dial tcp ", addr_, ": ", c->errstr)),
                       ErrorKind::kUnavailable);
    redisFree(c);
    return st;
  }
  // Sends one command and waits for its reply, setting the time-out afresh from the context's
  // remaining time each time.
  auto handshake = [&](std::vector<std::string> args) -> absl::Status {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisSetTimeout(c, ToTimeval(Bound(ctx, opts_.io_timeout)));
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) return IoError(c);
    absl::Status st;
    if (r->type == REDIS_REPLY_ERROR) st = ReplyError(r);
    freeReplyObject(r);
    return st;
  };
  absl::Status st;
  // AUTH only with a password and SELECT only for a non-zero db; SELECT is skipped if AUTH failed.
  // A failed connection is freed, so it never enters the pool.
  if (!opts_.password.empty()) st = handshake({"AUTH", opts_.password});
  if (st.ok() && opts_.db != 0) st = handshake({"SELECT", std::to_string(opts_.db)});
  if (!st.ok()) {
    redisFree(c);
    return st;
  }
  return c;
}

void Redis::Release(redisContext* c, bool healthy) {
  if (healthy) {
    absl::MutexLock lock(&mu_);
    // The pool holds at most max_idle connections; extra or unhealthy ones are freed.
    if (idle_.size() < opts_.max_idle) {
      idle_.push_back(c);
      return;
    }
  }
  redisFree(c);
}

absl::StatusOr<RedisReply> Redis::Do(const Context& ctx, const std::vector<std::string>& args) {
  return std::move(Pipeline(ctx, {args}).front());
}

std::vector<absl::StatusOr<RedisReply>> Redis::Pipeline(const Context& ctx,
                                                        const std::vector<std::vector<std::string>>& cmds) {
  std::vector<absl::StatusOr<RedisReply>> out;
  out.reserve(cmds.size());
  // Fills every slot still empty with the same status, so the result always has one entry per
  // command.
  auto failRest = [&](const absl::Status& st) {
    while (out.size() < cmds.size()) out.push_back(st);
    return std::move(out);
  };
  if (cmds.empty()) return out;
  if (ctx.Done()) return failRest(ctx.Err());
  // One writing command makes the whole batch count as writes for the retry and time-out rules
  // below.
  const bool reads = std::all_of(cmds.begin(), cmds.end(), ReadOnly);
  for (int attempt = 0;; attempt++) {
    auto conn = Acquire(ctx);
    if (!conn.ok()) return failRest(conn.status());
    redisContext* c = conn->c;
    redisSetTimeout(c, ToTimeval(Bound(ctx, opts_.io_timeout)));
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& args : cmds) {
      argv.clear();
      lens.clear();
      for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      // This only appends to the output buffer c->obuf; nothing goes out until redisBufferWrite.
      redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
    }
    // Counted per attempt, so a retried batch is counted twice.
    commands_ += static_cast<int64_t>(cmds.size());
    round_trips_++;
    // Write the whole request before reading, so a failure is known to have
    // come before any byte reached the server.
    const size_t total = sdslen(c->obuf);
    int done = 0;
    bool wrote = true;
    while (!done) {
      if (redisBufferWrite(c, &done) == REDIS_ERR) {
        wrote = false;
        break;
      }
    }
    if (!wrote) {
      absl::Status st = ctx.Done() ? ctx.Err() : IoError(c);
      const bool nothingSent = sdslen(c->obuf) == total;
      Release(c, false);
      // One more attempt only when the context is still live and either nothing was sent or every
      // command only reads.
      if (attempt == 0 && (nothingSent || reads) && !ctx.Done()) continue;
      return failRest(st);
    }
    // For batches with writes, the reply wait is at least kWriteReplyWait and no longer tracks the
    // context's deadline; an io_timeout of 2 s becomes 8 s.
    if (!reads) redisSetTimeout(c, ToTimeval(std::max<std::chrono::nanoseconds>(opts_.io_timeout, kWriteReplyWait)));
    while (out.size() < cmds.size()) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
        // For writes an expired context does not replace the I/O error, so the failure is reported
        // as a connection problem.
        absl::Status st = ctx.Done() && reads ? ctx.Err() : IoError(c);
        Release(c, false);
        // A pooled connection that broke before any reply: reads are sent again.
        if (out.empty() && reads && !conn->fresh && attempt == 0 && !ctx.Done()) break;
        return failRest(st);
      }
      auto* r = static_cast<redisReply*>(raw);
      // An error reply fails only its own command; the connection stays in step and is released as
      // healthy.
      if (r->type == REDIS_REPLY_ERROR) {
        out.push_back(ReplyError(r));
      } else {
        out.push_back(Convert(r));
      }
      freeReplyObject(r);
    }
    if (out.size() == cmds.size()) {
      Release(c, true);
      return out;
    }
  }
}

absl::Status Redis::Ping(const Context& ctx) { return Do(ctx, {"PING"}).status(); }

absl::StatusOr<std::vector<std::string>> Redis::Keys(const Context& ctx, const std::string& pattern) {
  auto r = Do(ctx, {"KEYS", pattern});
  if (!r.ok()) return r.status();
  std::vector<std::string> keys;
  keys.reserve(r->elements.size());
  // A reply that is not an array has no elements and gives an empty list.
  for (auto& e : r->elements) keys.push_back(std::move(e.str));
  return keys;
}

absl::StatusOr<bool> Redis::ScanEach(const Context& ctx, const std::string& pattern, int64_t count,
                                     const std::function<bool(std::vector<std::string>& keys)>& page) {
  std::string cursor = "0";
  do {
    // An expired context or a callback returning false stops the walk with false rather than an
    // error; true means the cursor came back to "0".
    if (ctx.Done()) return false;
    auto step = Scan(ctx, cursor, pattern, count);
    if (!step.ok()) return step.status();
    if (!page(step->keys)) return false;
    cursor = std::move(step->cursor);
  } while (cursor != "0");
  return true;
}

absl::StatusOr<std::optional<std::string>> Redis::GetDel(const Context& ctx, const std::string& key) {
  auto r = Do(ctx, {"GETDEL", key});
  if (!r.ok()) return r.status();
  // Unlike Get, a missing key is an empty optional, not an error.
  if (r->kind == RedisReply::Kind::kNil) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->str));
}

absl::StatusOr<Redis::ScanPage> Redis::Scan(const Context& ctx, const std::string& cursor,
                                            const std::string& pattern, int64_t count) {
  auto r = Do(ctx, {"SCAN", cursor, "MATCH", pattern, "COUNT", std::to_string(count)});
  if (!r.ok()) return r.status();
  // SCAN answers [next cursor, [keys...]]; any other shape is rejected.
  if (r->kind != RedisReply::Kind::kArray || r->elements.size() != 2) {
    return absl::InternalError("redis: unexpected reply to SCAN");
  }
  ScanPage page;
  page.cursor = std::move(r->elements[0].str);
  page.keys.reserve(r->elements[1].elements.size());
  for (auto& e : r->elements[1].elements) page.keys.push_back(std::move(e.str));
  return page;
}

absl::StatusOr<std::string> Redis::Get(const Context& ctx, const std::string& key) {
  auto r = Do(ctx, {"GET", key});
  if (!r.ok()) return r.status();
  // Marked kNotFound so IsRedisNil recognises it.
  if (r->kind == RedisReply::Kind::kNil) return WithKind(absl::NotFoundError(kNilText), ErrorKind::kNotFound);
  return std::move(r->str);
}

absl::Status Redis::Set(const Context& ctx, const std::string& key, const std::string& value,
                        std::chrono::seconds ttl) {
  // A TTL of zero or less stores the key without expiry.
  if (ttl.count() > 0) return Do(ctx, {"SET", key, value, "EX", std::to_string(ttl.count())}).status();
  return Do(ctx, {"SET", key, value}).status();
}

absl::Status Redis::Rename(const Context& ctx, const std::string& from, const std::string& to) {
  return Do(ctx, {"RENAME", from, to}).status();
}

absl::StatusOr<Moved> Redis::RenameNX(const Context& ctx, const std::string& from, const std::string& to) {
  return MovedOf(Do(ctx, {"RENAMENX", from, to}));
}

namespace {

// Reads what the server sent on the subscribed connection `c` until `ctx` is
// done (OK) or the connection fails.
absl::Status ListenOn(const Context& ctx, redisContext* c, size_t patterns, const Redis::Listener& listener,
                      std::chrono::milliseconds& pause) {
  // The subscribed callback fires when the last pattern is confirmed. The reconnect pause then
  // goes back to 100 ms, so back-off restarts only after a full subscription.
  size_t confirmed = 0;
  for (;;) {
    std::vector<Redis::Published> got;
    for (;;) {
      void* raw = nullptr;
      // Parses only bytes already buffered; a null reply means more data must be read first.
      if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return IoError(c);
      if (raw == nullptr) break;
      auto* r = static_cast<redisReply*>(raw);
      if (r->type == REDIS_REPLY_ERROR) {
        absl::Status st = ReplyError(r);
        freeReplyObject(r);
        return st;
      }
      RedisReply m = Convert(r);
      freeReplyObject(r);
      if (m.kind != RedisReply::Kind::kArray || m.elements.empty()) continue;
      const std::string& type = m.elements[0].str;
      // A pmessage array holds type, pattern, channel and payload, so channel and payload are
      // elements 2 and 3.
      if (type == "pmessage" && m.elements.size() == 4) {
        got.push_back(Redis::Published{.channel = std::move(m.elements[2].str),
                                       .payload = std::move(m.elements[3].str)});
      } else if (type == "psubscribe" && ++confirmed == patterns) {
        pause = std::chrono::milliseconds(100);
        if (listener.subscribed) listener.subscribed();
      }
    }
    // Messages parsed in one pass go to the callback as a single batch.
    if (!got.empty() && listener.messages) listener.messages(got);
    if (ctx.Done()) return absl::OkStatus();
    pollfd p{c->fd, POLLIN, 0};
    // Waiting at most one slice means a done context is noticed within kListenSlice even with no
    // traffic. EINTR counts as a quiet slice.
    const int n = ::poll(&p, 1, static_cast<int>(Redis::kListenSlice.count()));
    if (n < 0 && errno != EINTR) {
      return WithKind(absl::UnavailableError(absl::StrCat("redis: poll: ", std::strerror(errno))),
                      ErrorKind::kUnavailable);
    }
    // Fills the reader's buffer; the next pass of the loop parses it.
    if (n > 0 && redisBufferRead(c) != REDIS_OK) return IoError(c);
  }
}

}  // namespace

void Redis::Listen(const Context& ctx, const std::vector<std::string>& patterns, const Listener& listener) {
  std::chrono::milliseconds pause{100};
  while (!ctx.Done()) {
    // The connecting callback can refuse an attempt with an error, which then goes to lost like a
    // failed dial.
    absl::Status st = listener.connecting ? listener.connecting(ctx) : absl::OkStatus();
    redisContext* c = nullptr;
    if (st.ok()) {
      auto dialled = Dial(ctx);
      if (dialled.ok()) {
        c = *dialled;
      } else {
        st = dialled.status();
      }
    }
    if (c != nullptr) {
      redisEnableKeepAlive(c);
      // This time-out is not bounded by the context, since the connection lives until the context
      // ends.
      redisSetTimeout(c, ToTimeval(opts_.io_timeout));
      std::vector<std::string> args{"PSUBSCRIBE"};
      args.insert(args.end(), patterns.begin(), patterns.end());
      std::vector<const char*> argv;
      std::vector<size_t> lens;
      for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
      int done = 0;
      while (!done && st.ok()) {
        if (redisBufferWrite(c, &done) == REDIS_ERR) st = IoError(c);
      }
      if (st.ok()) st = ListenOn(ctx, c, patterns.size(), listener, pause);
      // Subscription connections are freed after each session and never enter the pool.
      redisFree(c);
    }
    if (ctx.Done()) return;
    // A session that ends without an error is still reported to lost, as unavailable.
    if (st.ok()) st = absl::UnavailableError("redis: subscription ended");
    if (listener.lost) listener.lost(st);
    ctx.WaitFor(pause);
    // The pause doubles up to 5 s: 100, 200, 400 ms and so on through 3.2 s, then 5 s.
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(5));
  }
}

absl::StatusOr<int64_t> Redis::TTL(const Context& ctx, const std::string& key) {
  auto r = Do(ctx, {"TTL", key});
  if (!r.ok()) return r.status();
  // Redis answers -2 for a missing key and -1 for a key without expiry; both are returned as they
  // are.
  return r->integer;
}

}  // namespace base
