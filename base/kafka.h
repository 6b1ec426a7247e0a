// A Kafka group consumer for one seed broker and one topic, on librdkafka.
//
// Start position: a partition starts at the later of the group's committed
// offset and the next offset the service stored of its own (`stored_offsets`,
// when given). A partition with neither starts at the first record stamped at
// or after the moment the consumer was built (the end of the partition when
// there is none), so a new group never reads what was produced before this
// start of the service.
//
// Offsets: a record counts as consumed only once the caller says it was
// handled (`MarkHandled`); stored offsets are committed in the background every
// 5 s and by `Close`. A record that must be handled again is rewound to
// (`Rewind`): its partition is fetched again from it at the next poll.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  std::function<absl::StatusOr<std::map<int32_t, int64_t>>(const Context& ctx, const std::string& group,
                                                            const std::string& topic)>
      stored_offsets;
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
  // Client and broker errors seen during the poll.
  std::vector<std::string> errors;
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
