// Where the partitions of a consumer that applies its records once start
// (NewConsumer; the records' offsets are kept with what they changed,
// apply_once.h).
//
// A partition starts at the later of the group's committed offset and the
// next offset the service stored of its own (repository::offsets). A
// partition with neither starts at the first record stamped at or after the
// moment the consumer was built (the end of the partition when there is
// none), so a new group never reads what was produced before this start of
// the service; that position is stored at once, so every later member (the
// next instance of a rolling restart) starts there too, not at its own start.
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
// `logReplaced` is told. A partition whose start cannot be decided (a lookup
// fails or is cut short, or the start cannot be stored) gives no record until
// it is: each poll tries again first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/kafka.h"
#include "common/repository/offsets/offsets.h"

namespace frame {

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

// What tells a record of one log from the record at the same offset of
// another: its timestamp and a digest of its key and value.
struct RecordMark {
  int64_t timestamp_ms = 0;
  std::string digest;  // hex SHA-256
  static RecordMark Of(const base::kafka::Record& r);
  bool operator==(const RecordMark&) const = default;
};

// The start policy above, for `group` reading `topic`, with the offsets
// `offsets` keeps; `logReplaced` (optional) is told of each replaced log, on
// the thread of the poll that assigns the partition.
class StartPosition final : public base::kafka::StartPolicy {
 public:
  StartPosition(std::string group, std::string topic, repository::offsets::OffsetRepository& offsets,
                std::function<void(const LogReplaced&)> logReplaced);

  // Decides where each of `partitions` starts:
  // - at the later of its committed offset and its stored one; when the
  //   service applied the record before the stored offset, the partition is
  //   fetched from that record, which is checked first (Withhold);
  // - a partition whose stored offset lies past its end, or whose check
  //   found another record (a replaced log), at the new log's first offset
  //   (its low watermark); that offset replaces the stored one, and
  //   logReplaced is told;
  // - one with neither at the start position: the first record stamped at or
  //   after the consumer was built, or its end; stored at once.
  // Leaves out the partitions it could not decide: the stored offsets, the
  // committed ones or the ends could not be looked up, or a start could not
  // be stored.
  std::map<int32_t, int64_t> Decide(base::kafka::StartLookups& lookups,
                                    const std::vector<int32_t>& partitions) override;
  // Takes the checks' records out of `records` (in their order): a partition
  // whose checked record is another than the one applied there is given back
  // to be held, and its next start is the new log's first offset.
  std::set<int32_t> Withhold(std::vector<base::kafka::Record>& records) override;
  void Revoked() override;

 private:
  // A partition's next offset as the service keeps it of its own, and the
  // mark of the record before it when the service applied that record.
  struct Stored {
    int64_t next = 0;
    std::optional<RecordMark> last;
  };
  // A partition that starts with a check of its log: the record at `offset`
  // (the one before the stored offset) must bear `mark`; it and the records
  // up to `resume` are not handed out.
  struct Check {
    int64_t offset = 0;
    RecordMark mark;
    int64_t resume = 0;
    bool done = false;  // the record was checked (or is gone)
  };
  // One decision in the making.
  struct Starts;

  // The steps of Decide, in order.
  std::optional<std::map<int32_t, Stored>> StoredOffsets(base::kafka::StartLookups& lookups);
  void Place(base::kafka::StartLookups& lookups, Starts& s, int32_t partition, std::optional<int64_t> committed,
             const std::map<int32_t, Stored>& stored);
  void StartFresh(base::kafka::StartLookups& lookups, Starts& s);
  void KeepChecks(Starts& s, const std::vector<int32_t>& partitions);
  void ReportReplaced(const Starts& s);

  // Starts `partition` at `next`, stored first (see OffsetRepository::Store).
  void Start(base::kafka::StartLookups& lookups, Starts& s, int32_t partition, std::optional<int64_t> expected,
             int64_t next);
  // Stores `next` for `partition`; gives the offset stored now (another
  // member's when it came first), or none when it could not be stored.
  std::optional<int64_t> StoreOffset(base::kafka::StartLookups& lookups, int32_t partition,
                                     std::optional<int64_t> expected, int64_t next);
  bool KnownReplaced(int32_t partition) const;

  const std::string group_;
  const std::string topic_;
  repository::offsets::OffsetRepository& offsets_;
  const std::function<void(const LogReplaced&)> logReplaced_;
  mutable absl::Mutex mu_;
  std::map<int32_t, Check> checks_ ABSL_GUARDED_BY(mu_);
  // Partitions whose log a check found replaced: their next start is the new
  // log's first offset.
  std::set<int32_t> replacedLogs_ ABSL_GUARDED_BY(mu_);
};

}  // namespace frame
