// One Kafka consumer loop: a poll per period, or polls one after another (a
// period of zero), each record handed to the worker's handler, and the
// record's offset stored or the record rewound by what the handler answers.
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
#include "service/frame/start_position.h"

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

  // Before each wait for the next tick; polling continuously, before each
  // poll (about once a second while nothing comes).
  virtual void BeforeWait() {}
  // After each tick, before the poll; polling continuously, after each poll
  // that brought records or errors.
  virtual void Ticked() {}
  // After each poll, before its records are handled; polling continuously,
  // only for a poll that brought records or errors.
  virtual void Polled(const base::kafka::PollResult&) {}
  // Before a record is rewound.
  virtual void Retrying(const base::kafka::Record&) {}
  // The loop ended; the consumer is about to close.
  virtual void Stopping() {}
  // The consumer is closed.
  virtual void Stopped() {}
};

// A consumer's StartPosition's logReplaced: the warning "kafka log replaced,
// starting afresh" with the group, topic, partition, the stored offset, the
// partition's end and where it starts now, counted under `consumer`.
std::function<void(const LogReplaced&)> ReportLogReplaced(Reporter& reporter, std::string_view consumer);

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
// replaced log is reported (StartPosition, ReportLogReplaced). Returns without waiting for the
// broker; fails only when the client rejects its settings.
absl::StatusOr<std::unique_ptr<base::kafka::Consumer>> NewConsumer(const ConsumerPlan& plan,
                                                                   repository::offsets::OffsetRepository& offsets,
                                                                   Reporter& reporter);

// Polling continuously, each poll waits at most kPollWait for records (10 s
// while a partition's start is still being decided, so that the lookups it
// needs are not cut short). After a poll that rewound a record or brought
// only errors, the next one waits kRetryPause first, twice that after two
// such polls in a row, and so on up to kMaxRetryPause: a record that must wait
// for an outside service is not tried again in a tight loop.
inline constexpr std::chrono::seconds kPollWait{1};
inline constexpr std::chrono::seconds kHeldPollWait{10};
inline constexpr std::chrono::seconds kRetryPause{1};
inline constexpr std::chrono::seconds kMaxRetryPause{60};

class ConsumerLoop {
 public:
  ConsumerLoop(std::unique_ptr<base::kafka::Consumer> consumer, std::chrono::nanoseconds period,
               RecordHandler& handler)
      : consumer_(std::move(consumer)), period_(period), handler_(handler) {}

  // Polls once per period, the first time one period from now, or with a
  // period of zero continuously from now (records are handled as they come),
  // until `ctx` is done; then commits what was handled and leaves the group.
  // Polling continuously, the hooks around a tick (BeforeWait, Ticked, Polled)
  // are called only for the polls that brought records or errors (BeforeWait
  // also once at the start), so an idle loop prints nothing.
  void Start(const base::Context& ctx);
  // One poll and its records, in order. Records not reached before `ctx` is
  // done are rewound to, for a later poll or the next start; a partition
  // rewound to a record gives its later records again, so they wait for that
  // later poll.
  void PollOnce(const base::Context& ctx) { settle(ctx, consumer_->Poll(ctx)); }

  base::kafka::Consumer& consumer() { return *consumer_; }
  // False for a loop built without a consumer (one that is never started).
  bool hasConsumer() const { return consumer_ != nullptr; }
  std::chrono::nanoseconds period() const { return period_; }

 private:
  // Polls one after another until `ctx` is done (a period of zero).
  void continuous(const base::Context& ctx);
  // Hands the records of `res` to the handler under `ctx`; true when one of
  // them was rewound.
  bool settle(const base::Context& ctx, const base::kafka::PollResult& res);

  std::unique_ptr<base::kafka::Consumer> consumer_;
  std::chrono::nanoseconds period_;
  RecordHandler& handler_;
};

}  // namespace frame
