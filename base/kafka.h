// A Kafka group consumer for one seed broker and one topic, on librdkafka.
//
// Start position: where each partition starts at its assignment is decided
// by a start policy (ConsumerOptions::start; the service's is
// service/frame/start_position.h). Without one, a partition starts at the
// group's committed offset, and a partition without one at the first record
// stamped at or after the moment the consumer was built (the end of the
// partition when there is none), so a new group never reads what was
// produced before this start of the service. A partition whose start cannot
// be decided (a lookup fails or is cut short) gives no record until it is:
// each poll tries again first.
//
// Offsets: a record counts as consumed only once the caller says it was
// handled (`MarkHandled`); stored offsets are committed in the background every
// 5 s and by `Close`. A record that must be handled again is rewound to
// (`Rewind`): its partition is fetched again from it at the next poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/kafka_lag.h"

namespace RdKafka {
class KafkaConsumer;
}

namespace base::kafka {

struct Record;

// The lookups a start policy can make while partitions are assigned. They
// share the assignment's budget (10 s), each within 2 s, and end at once when
// the poll stops; a lookup that fails is kept among the poll's errors and
// gives nothing.
class StartLookups {
 public:
  virtual ~StartLookups() = default;
  // The context of a lookup of the policy's own: the poll's, within the same bounds.
  virtual std::pair<Context, CancelFunc> LookupContext() const = 0;
  // The group's committed offset of each of `partitions` (nullopt: none
  // committed); nullopt when the lookup failed or no time is left.
  virtual std::optional<std::map<int32_t, std::optional<int64_t>>> Committed(
      const std::vector<int32_t>& partitions) = 0;
  // The first offset and the end (the low and high watermarks) of each of
  // `partitions`; those that could not be looked up are left out.
  struct Watermarks {
    int64_t first = 0;
    int64_t end = 0;
  };
  virtual std::map<int32_t, Watermarks> Ends(const std::vector<int32_t>& partitions) = 0;
  // The offset of the first record of each of `partitions` stamped at or
  // after the moment the consumer was built; those without one, or all when
  // the lookup fails, are left out.
  virtual std::map<int32_t, int64_t> FirstSinceStart(const std::vector<int32_t>& partitions) = 0;
  // Keeps `error` among the poll's errors.
  virtual void AddError(absl::Status error) = 0;
};

// A committed offset past the partition's end (a log replaced behind the
// group's back) is not used: nullopt then, and the error is kept among the
// poll's errors. Else `committed` as it is.
std::optional<int64_t> CommittedWithin(StartLookups& lookups, int32_t partition, std::optional<int64_t> committed,
                                       int64_t end);

// Where the partitions of a consumer start. Called on the thread of the poll
// that assigns them (or of Close, which only revokes).
class StartPolicy {
 public:
  virtual ~StartPolicy() = default;
  // The offset each of `partitions` starts at; those it cannot decide now are
  // left out: none of their records is handed out, and each poll asks again.
  virtual std::map<int32_t, int64_t> Decide(StartLookups& lookups, const std::vector<int32_t>& partitions) = 0;
  // Sees the records of a poll before they are handed out and takes out the
  // ones that are not to be; gives the partitions whose start must be decided
  // again (held from now on).
  virtual std::set<int32_t> Withhold(std::vector<Record>& records) = 0;
  // Every partition was taken away.
  virtual void Revoked() = 0;
};

struct ConsumerOptions {
  std::string brokers;  // one seed broker, host:port
  std::string group;
  std::string topic;
  // Further librdkafka settings, e.g. {"max.poll.interval.ms", "900000"} for
  // consumers whose records take long to handle.
  std::vector<std::pair<std::string, std::string>> settings;
  // Optional: where partitions start (see above).
  std::shared_ptr<StartPolicy> start;
};

struct Record {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  int64_t timestamp_ms = 0;
  std::string key;
  std::string value;
};

struct PollResult {
  std::vector<Record> records;
  // Client and broker errors seen during the poll, each with its kind
  // (base/errors.h): no broker reached, a time limit, a refusal of our
  // settings, the brokers' own failure, or a failed lookup of a start position
  // with the kind it came with.
  std::vector<absl::Status> errors;
  // Errors past the first few of a poll, counted only.
  size_t more_errors = 0;
  // "[<n> records: p<partition>@<offset> ...] errors: [...]" for diagnostic lines.
  std::string String() const;
};

class Consumer {
 public:
  // Builds the client and subscribes; does not wait for the broker. Fails
  // only when the client rejects its settings.
  static absl::StatusOr<std::unique_ptr<Consumer>> New(const ConsumerOptions& opts);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Waits until at least one record is there, or until `ctx` is done or the
  // client reports errors, then returns everything buffered at that moment and
  // what arrives right behind it (until a 300 ms pause, 1 s at most).
  // Returns within a fraction of a second of `ctx` ending.
  PollResult Poll(const Context& ctx);
  // The same, but a wait for the first record ends after `max_wait` too (an
  // empty result then): for a loop that goes on polling.
  PollResult Poll(const Context& ctx, std::chrono::milliseconds max_wait);

  // The record was handled: stores offset+1 of its partition for the commit.
  absl::Status MarkHandled(const Record& r);
  // The record must be handled again: its partition is fetched again from it
  // at the next poll. Later records of that partition in the current batch
  // must not be handled (`Rewound` tells). When the seek fails, the next polls
  // try it again first and return no record of that partition until it took
  // (or the partition went to another member): the records behind it are
  // never handled before it.
  absl::Status Rewind(const Record& r);
  // True when `r`'s partition was rewound since the last poll.
  bool Rewound(const Record& r) const;

  // Partitions assigned to this member now.
  std::vector<int32_t> Assignment() const;
  // Those of them whose start is not decided yet (a lookup failed or was cut
  // short by the poll's end, or the start could not be stored): they give no
  // record until a later poll has decided it.
  std::vector<int32_t> Held() const;

  // The lag of each partition assigned to this member, from the client's
  // latest statistics (every 10 s unless "statistics.interval.ms" says
  // otherwise, delivered while Poll waits); partitions whose lag is not known
  // yet (nothing committed, no end seen) are left out.
  std::vector<PartitionLag> Lag() const;

  // When the consumer last showed progress: a slice of a poll's wait for
  // records, or a record marked handled or rewound to. A loop around Poll that
  // falls silent for long is stuck in its handling.
  Clock::time_point LastActive() const;

  // Commits what was stored and leaves the group, waiting at most 4 s: a
  // broker that does not answer cannot hold up a stop (the handled records not
  // yet committed are then read again by the next run). Later calls do nothing.
  absl::Status Close();

  struct Callbacks;

 private:
  Consumer() = default;
  PollResult PollWithin(const Context& ctx, std::optional<std::chrono::milliseconds> max_wait);
  // The steps of a poll, in their order (PollWithin).
  void ForgetRewindsAfterRebalance();
  void SeekUnsought(const Context& ctx, PollResult& res);
  void DecideHeld(const Context& ctx);
  void WaitForFirst(const Context& ctx, PollResult& res, std::optional<std::chrono::milliseconds> max_wait);
  void Linger(const Context& ctx, PollResult& res);
  void Withhold(PollResult& res);
  bool TakeOne(PollResult& res, int timeout_ms);

  std::string topic_;
  std::shared_ptr<Callbacks> cb_;  // shared with a close that outlives its wait
  std::unique_ptr<RdKafka::KafkaConsumer> client_;
  std::set<int32_t> rewound_;
  // Partitions whose rewind did not take, and the offset to seek them to.
  std::map<int32_t, int64_t> unsought_;
  uint64_t revokesSeen_ = 0;
  bool closed_ = false;
};

}  // namespace base::kafka
