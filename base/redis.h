// A small Redis client: a pool of hiredis connections, each command under a Context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"

struct redisContext;

namespace base {

struct RedisOptions {
  std::string addr;  // host:port; empty means localhost:6379
  std::string password;
  uint64_t db = 0;
  size_t max_idle = 10;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds io_timeout{3000};
};

// A reply: nil, status/string (text), integer or array.
struct RedisReply {
  enum class Kind { kNil, kString, kInteger, kArray } kind = Kind::kNil;
  std::string str;
  int64_t integer = 0;
  std::vector<RedisReply> elements;
};

// True for the error that GET returns for a missing key.
bool IsRedisNil(const absl::Status& s);

class Redis {
 public:
  explicit Redis(RedisOptions opts);
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // Sends one command. Server errors come back as errors with the server's text.
  absl::StatusOr<RedisReply> Do(const Context& ctx, const std::vector<std::string>& args);

  absl::Status Ping(const Context& ctx);
  absl::StatusOr<std::vector<std::string>> Keys(const Context& ctx, const std::string& pattern);
  // The value, or nullopt when the key was gone.
  absl::StatusOr<std::optional<std::string>> GetDel(const Context& ctx, const std::string& key);
  // The value; a missing key fails with the nil error (IsRedisNil).
  absl::StatusOr<std::string> Get(const Context& ctx, const std::string& key);
  // SET without expiry when `ttl` is zero.
  absl::Status Set(const Context& ctx, const std::string& key, const std::string& value,
                   std::chrono::seconds ttl = std::chrono::seconds(0));
  absl::Status Rename(const Context& ctx, const std::string& from, const std::string& to);
  // Whole seconds left; -1 without expiry, -2 for a missing key.
  absl::StatusOr<int64_t> TTL(const Context& ctx, const std::string& key);

  const std::string& addr() const { return addr_; }

 private:
  absl::StatusOr<redisContext*> Acquire(const Context& ctx);
  void Release(redisContext* c, bool healthy);

  RedisOptions opts_;
  std::string addr_;
  std::mutex mu_;
  std::vector<redisContext*> idle_;
};

}  // namespace base
