// A small Redis client: a pool of hiredis connections, each command under a Context.
//
// A pooled connection that the server has closed (a restart, an idle time-out)
// is noticed before it is used and replaced. A command whose connection breaks
// is sent once more on a new connection when that cannot apply it twice: a read
// always, a write only when its request never reached the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "base/errors.h"

struct redisContext;

namespace base {

struct RedisOptions {
  std::string addr;  // host:port; empty means localhost:6379
  std::string password;
  uint64_t db = 0;
  size_t max_idle = 40;  // enough for the lead and respondent workers' entries in flight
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
// The reply for a key that holds another type than the command works on.
bool IsWrongType(const absl::Status& s);

// What a RENAME or RENAMENX did.
enum class Moved {
  kMoved,        // the key now lies under its new name
  kTargetTaken,  // RENAMENX only: the new name was taken, nothing moved
  kSourceGone,   // there was no key under the old name
};
// Reads the reply of a RENAME or RENAMENX; other failures come back as they are.
absl::StatusOr<Moved> MovedOf(const absl::StatusOr<RedisReply>& reply);

class Redis {
 public:
  explicit Redis(RedisOptions opts);
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // Sends one command. Server errors come back as errors with the server's text.
  absl::StatusOr<RedisReply> Do(const Context& ctx, const std::vector<std::string>& args);
  // Sends the commands in one write and reads their replies in order: one
  // result per command. When the connection breaks part way, the commands
  // without a reply get the connection's error (whether the server ran them is
  // unknown). Replies of writes are waited for past `ctx` and the read
  // time-out (up to 8 s).
  std::vector<absl::StatusOr<RedisReply>> Pipeline(const Context& ctx,
                                                   const std::vector<std::vector<std::string>>& cmds);

  absl::Status Ping(const Context& ctx);
  absl::StatusOr<std::vector<std::string>> Keys(const Context& ctx, const std::string& pattern);
  // One step of SCAN over the keys matching `pattern`, about `count` keys
  // looked at per call. Start with cursor "0"; the walk is over when the
  // returned cursor is "0" again.
  struct ScanPage {
    std::string cursor;
    std::vector<std::string> keys;
  };
  absl::StatusOr<ScanPage> Scan(const Context& ctx, const std::string& cursor, const std::string& pattern,
                                int64_t count);
  // Walks the keys matching `pattern` a SCAN page at a time from the start:
  // `page` gets each page's keys and returns false to end the walk there.
  // True when the walk went round the whole key space, false when `page` or
  // the end of `ctx` ended it first; the first failure of a step otherwise.
  absl::StatusOr<bool> ScanEach(const Context& ctx, const std::string& pattern, int64_t count,
                                const std::function<bool(std::vector<std::string>& keys)>& page);
  // The value, or nullopt when the key was gone.
  absl::StatusOr<std::optional<std::string>> GetDel(const Context& ctx, const std::string& key);
  // The value; a missing key fails with the nil error (IsRedisNil).
  absl::StatusOr<std::string> Get(const Context& ctx, const std::string& key);
  // SET without expiry when `ttl` is zero.
  absl::Status Set(const Context& ctx, const std::string& key, const std::string& value,
                   std::chrono::seconds ttl = std::chrono::seconds(0));
  absl::Status Rename(const Context& ctx, const std::string& from, const std::string& to);
  // RENAMENX: moves `from` to `to` unless `to` exists, which is left as it is.
  absl::StatusOr<Moved> RenameNX(const Context& ctx, const std::string& from, const std::string& to);
  // Whole seconds left; -1 without expiry, -2 for a missing key.
  absl::StatusOr<int64_t> TTL(const Context& ctx, const std::string& key);

  // A message of a channel this client listens on.
  struct Published {
    std::string channel;
    std::string payload;
  };
  struct Listener {
    // Runs before each connection is dialled; a failure is passed to `lost`
    // and the connection is tried again after the pause.
    std::function<absl::Status(const Context& ctx)> connecting;
    // The server confirmed every pattern of this connection.
    std::function<void()> subscribed;
    // The messages read at once, in the order they came.
    std::function<void(std::vector<Published>& messages)> messages;
    // A connection could not be made, or broke: what came meanwhile is lost.
    std::function<void(const absl::Status& why)> lost;
  };
  // Listens on a connection of its own to the channels matching `patterns`
  // (PSUBSCRIBE) until `ctx` is done. A connection that fails or breaks is
  // dialled again after a pause growing from 100 ms to 5 s (back to 100 ms
  // once subscribed). The wait for messages is cut in slices of
  // kListenSlice, so the end of `ctx` is seen within one.
  static constexpr std::chrono::milliseconds kListenSlice{500};
  void Listen(const Context& ctx, const std::vector<std::string>& patterns, const Listener& listener);

  const std::string& addr() const { return addr_; }
  // Commands sent so far (each of a pipeline, each sent again) and the writes
  // that carried them; for benchmarks.
  int64_t Commands() const { return commands_; }
  int64_t RoundTrips() const { return round_trips_; }

 private:
  struct Conn {
    redisContext* c = nullptr;
    bool fresh = false;  // dialled for this call rather than taken from the pool
  };
  absl::StatusOr<Conn> Acquire(const Context& ctx);
  absl::StatusOr<redisContext*> Dial(const Context& ctx);
  void Release(redisContext* c, bool healthy);

  RedisOptions opts_;
  std::string addr_;
  absl::Mutex mu_;
  std::vector<redisContext*> idle_ ABSL_GUARDED_BY(mu_);
  std::atomic<int64_t> commands_{0};
  std::atomic<int64_t> round_trips_{0};
};

}  // namespace base
