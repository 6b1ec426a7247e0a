#include "base/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace base {
namespace {

constexpr char kNilText[] = "redis: nil";

timeval ToTimeval(std::chrono::nanoseconds d) {
  if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

std::chrono::nanoseconds Bound(const Context& ctx, std::chrono::nanoseconds d) {
  if (auto left = ctx.Remaining(); left && *left < d) return *left;
  return d;
}

RedisReply Convert(const redisReply* r) {
  RedisReply out;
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

absl::Status IoError(redisContext* c) {
  if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return absl::DeadlineExceededError(absl::StrCat("redis: i/o timeout: ", c->errstr));
  }
  return absl::UnavailableError(absl::StrCat("redis: ", c->errstr));
}

}  // namespace

bool IsRedisNil(const absl::Status& s) { return absl::IsNotFound(s) && s.message() == kNilText; }

Redis::Redis(RedisOptions opts) : opts_(std::move(opts)) {
  addr_ = opts_.addr.empty() ? "localhost:6379" : opts_.addr;
}

Redis::~Redis() {
  for (auto* c : idle_) redisFree(c);
}

absl::StatusOr<redisContext*> Redis::Acquire(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto* c = idle_.back();
      idle_.pop_back();
      return c;
    }
  }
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
    auto st = absl::UnavailableError(absl::StrCat("dial tcp ", addr_, ": ", c->errstr));
    redisFree(c);
    return st;
  }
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
    if (r->type == REDIS_REPLY_ERROR) st = absl::FailedPreconditionError(std::string(r->str, r->len));
    freeReplyObject(r);
    return st;
  };
  absl::Status st;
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
    std::lock_guard lk(mu_);
    if (idle_.size() < opts_.max_idle) {
      idle_.push_back(c);
      return;
    }
  }
  redisFree(c);
}

absl::StatusOr<RedisReply> Redis::Do(const Context& ctx, const std::vector<std::string>& args) {
  if (ctx.Done()) return ctx.Err();
  auto conn = Acquire(ctx);
  if (!conn.ok()) return conn.status();
  redisContext* c = *conn;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisSetTimeout(c, ToTimeval(Bound(ctx, opts_.io_timeout)));
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (r == nullptr) {
    auto st = ctx.Done() ? ctx.Err() : IoError(c);
    Release(c, false);
    return st;
  }
  absl::StatusOr<RedisReply> out;
  if (r->type == REDIS_REPLY_ERROR) {
    out = absl::FailedPreconditionError(std::string(r->str, r->len));
  } else {
    out = Convert(r);
  }
  freeReplyObject(r);
  Release(c, true);
  return out;
}

absl::Status Redis::Ping(const Context& ctx) { return Do(ctx, {"PING"}).status(); }

absl::StatusOr<std::vector<std::string>> Redis::Keys(const Context& ctx, const std::string& pattern) {
  auto r = Do(ctx, {"KEYS", pattern});
  if (!r.ok()) return r.status();
  std::vector<std::string> keys;
  keys.reserve(r->elements.size());
  for (auto& e : r->elements) keys.push_back(std::move(e.str));
  return keys;
}

absl::StatusOr<std::optional<std::string>> Redis::GetDel(const Context& ctx, const std::string& key) {
  auto r = Do(ctx, {"GETDEL", key});
  if (!r.ok()) return r.status();
  if (r->kind == RedisReply::Kind::kNil) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->str));
}

absl::StatusOr<std::string> Redis::Get(const Context& ctx, const std::string& key) {
  auto r = Do(ctx, {"GET", key});
  if (!r.ok()) return r.status();
  if (r->kind == RedisReply::Kind::kNil) return absl::NotFoundError(kNilText);
  return std::move(r->str);
}

absl::Status Redis::Set(const Context& ctx, const std::string& key, const std::string& value,
                        std::chrono::seconds ttl) {
  if (ttl.count() > 0) return Do(ctx, {"SET", key, value, "EX", std::to_string(ttl.count())}).status();
  return Do(ctx, {"SET", key, value}).status();
}

absl::Status Redis::Rename(const Context& ctx, const std::string& from, const std::string& to) {
  return Do(ctx, {"RENAME", from, to}).status();
}

absl::StatusOr<int64_t> Redis::TTL(const Context& ctx, const std::string& key) {
  auto r = Do(ctx, {"TTL", key});
  if (!r.ok()) return r.status();
  return r->integer;
}

}  // namespace base
