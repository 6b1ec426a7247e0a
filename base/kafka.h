// A Kafka group consumer for one seed broker and one topic, on librdkafka.
//
// Start position: a partition starts at the later of the group's committed
// offset and the next offset the service stored of its own (`stored_offsets`,
// when given). A partition with neither starts at the first record stamped at
// or after the moment the consumer was built (the end of the partition when
// there is none), so a new group never reads what was produced before this
// start of the service; with `store_offset` that position is stored at once,
// so every later member (the next instance of a rolling restart) starts there
// too, not at its own start.
//
// A replaced log: a stored offset past the partition's end (its high
// watermark) means the log the service read is gone (the topic was recreated,
// an unclean leader election truncated it, the brokers failed over to a
// mirror). So does a record before the stored offset that is not the one the
// service applied there (its digest differs: the new log grew past the
// old offset), checked by fetching that record first, before any other of its
// partition is handed out. A log replaced while a partition is held is
// noticed so at the partition's next assignment. Every record of the new log
// is new to the service: the partition then starts at the new log's first
// offset (its low watermark), that offset is stored in place of the old one
// (else every record up to the old offset would count as handled), and
// `log_replaced` is told. A
// partition whose start cannot be decided (a lookup fails or is cut short, or
// the start cannot be stored) gives no record until it is: each poll tries
// again first.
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

namespace RdKafka {
class KafkaConsumer;
}

namespace base::kafka {

// A partition whose log was found replaced (see above).
struct LogReplaced {
  std::string group;
  std::string topic;
  int32_t partition = 0;
  int64_t stored = 0;  // the next offset the service had stored
  int64_t end = 0;     // the partition's high watermark
  int64_t start = 0;   // where the partition starts now
  // The stored offset lay within the log, but the record before it was
  // another than the one the service applied there.
  bool other_record = false;
};

struct Record;

// What tells a record of one log from the record at the same offset of
// another: its timestamp and a digest of its key and value.
struct RecordMark {
  int64_t timestamp_ms = 0;
  std::string digest;  // hex SHA-256
  static RecordMark Of(const Record& r);
  bool operator==(const RecordMark&) const = default;
};

// A partition's next offset as the service keeps it of its own, and the mark
// of the record before it when the service applied that record.
struct StoredOffset {
  int64_t next = 0;
  std::optional<RecordMark> last;
};

struct ConsumerOptions {
  std::string brokers;  // one seed broker, host:port
  std::string group;
  std::string topic;
  // Further librdkafka settings, e.g. {"max.poll.interval.ms", "900000"} for
  // consumers whose records take long to handle.
  std::vector<std::pair<std::string, std::string>> settings;
  // Optional: the next offset to handle of each partition of (group, topic)
  // as the service keeps it of its own, partitions it knows nothing of left
  // out. Asked when partitions are assigned, under a bound of 5 s; when it
  // fails, the failure shows among the next poll's errors and the partitions
  // start as if it had not been given.
  std::function<absl::StatusOr<std::map<int32_t, StoredOffset>>(const Context& ctx, const std::string& group,
                                                                 const std::string& topic)>
      stored_offsets;
  // Optional, with `stored_offsets`: stores `next` as the next offset of
  // `partition` (when `expected` is none, only if it has none yet; else only
  // if it is still `expected`, its mark then cleared) and gives the one
  // stored afterwards, another
  // member's when that came first. Asked within the same bound.
  std::function<absl::StatusOr<int64_t>(const Context& ctx, const std::string& group, const std::string& topic,
                                        int32_t partition, std::optional<int64_t> expected, int64_t next)>
      store_offset;
  // Optional: told of each replaced log, on the thread of the poll that
  // assigns the partition.
  std::function<void(const LogReplaced&)> log_replaced;
};

struct Record {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  int64_t timestamp_ms = 0;
  std::string key;
  std::string value;
};

// How far the group's committed position of one partition is behind its end.
struct PartitionLag {
  std::string topic;
  int32_t partition = 0;
  int64_t lag = 0;  // records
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
