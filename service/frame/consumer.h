// One Kafka consumer loop: a poll per period, or one after another, each
// record handed to the worker's handler, and the record's offset stored or the
// record rewound by what the handler answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/kafka.h"
#include "common/repository/offsets/offsets.h"
#include "service/frame/reporter.h"

namespace frame {

// What becomes of one record.
enum class RecordOutcome {
  kDone,        // handled: its offset is stored
  kSkip,        // no retry mends it; the handler has reported why: its offset is stored
  kRetryLater,  // an outside failure or a stop: the partition is rewound to it
};

// The consumer's own steps that can fail; each worker words its own line.
enum class ConsumerStep { kStore, kRewind, kClose };

// What a worker plugs into the loop: its handling and its diagnostic lines.
class RecordHandler {
 public:
  virtual ~RecordHandler() = default;
  virtual RecordOutcome Handle(const base::Context& ctx, const base::kafka::Record& record) = 0;
  // A step of the consumer failed.
  virtual void ConsumerFailed(ConsumerStep step, const absl::Status& st) = 0;

  // Before each wait for the next tick.
  virtual void BeforeWait() {}
  // After each tick, before the poll.
  virtual void Ticked() {}
  // After each poll, before its records are handled.
  virtual void Polled(const base::kafka::PollResult&) {}
  // Before a record is rewound.
  virtual void Retrying(const base::kafka::Record&) {}
  // The loop ended; the consumer is about to close.
  virtual void Stopping() {}
  // The consumer is closed.
  virtual void Stopped() {}
};

// A consumer's ConsumerOptions::log_replaced: the warning "kafka log replaced,
// starting afresh" with the group, topic, partition, the stored offset, the
// partition's end and where it starts now, counted under `consumer`.
std::function<void(const base::kafka::LogReplaced&)> ReportLogReplaced(Reporter& reporter,
                                                                       std::string_view consumer);

// What a worker's consumer reads.
struct ConsumerPlan {
  std::string brokers;  // the one seed broker, host:port
  std::string group;
  std::string topic;
  // Further librdkafka settings, in order.
  std::vector<std::pair<std::string, std::string>> settings;
  // The consumer's name in the metrics (kTariffConsumer, kRewritingConsumer).
  std::string_view name;
};

// The group consumer of a worker that applies its records once (ApplyOnce):
// its partitions start past what `offsets` holds as applied, a partition the
// group never read starts at this moment, which `offsets` keeps at once, and a
// replaced log is reported (ReportLogReplaced). Returns without waiting for the
// broker; fails only when the client rejects its settings.
absl::StatusOr<std::unique_ptr<base::kafka::Consumer>> NewConsumer(const ConsumerPlan& plan,
                                                                   repository::offsets::OffsetRepository& offsets,
                                                                   Reporter& reporter);

// How long each poll of a loop that polls continuously (a period of zero)
// waits for records before the loop goes on.
inline constexpr std::chrono::milliseconds kContinuousPollWait{1000};

class ConsumerLoop {
 public:
  ConsumerLoop(std::unique_ptr<base::kafka::Consumer> consumer, std::chrono::nanoseconds period,
               RecordHandler& handler)
      : consumer_(std::move(consumer)), period_(period), handler_(handler) {}

  // Polls once per period, the first time one period from now, until `ctx` is
  // done; then commits what was handled and leaves the group. A period of
  // zero or less polls continuously, at once: each poll waits at most
  // kContinuousPollWait for records, and the hooks around a tick (BeforeWait,
  // Ticked, Polled) are called only for the polls that brought records or
  // errors (BeforeWait also once at the start), so an idle loop prints nothing.
  void Start(const base::Context& ctx);
  // One poll and its records, in order. Records not reached before `ctx` is
  // done are rewound to, for a later poll or the next start; a partition
  // rewound to a record gives its later records again, so they wait for that
  // later poll.
  void PollOnce(const base::Context& ctx);

  base::kafka::Consumer& consumer() { return *consumer_; }
  std::chrono::nanoseconds period() const { return period_; }

 private:
  // One poll whose wait for the first record ends after `max_wait`, and its
  // records. False when it brought neither records nor errors (no hook is
  // called then); `records` tells whether it brought records.
  bool pollWithin(const base::Context& ctx, std::chrono::milliseconds max_wait, bool& records);
  void handle(const base::Context& ctx, const base::kafka::PollResult& res);

  std::unique_ptr<base::kafka::Consumer> consumer_;
  std::chrono::nanoseconds period_;
  RecordHandler& handler_;
};

}  // namespace frame
