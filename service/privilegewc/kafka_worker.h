// The tariff consumer: turns purchases read from the tariff topic into
// privileges of the buyer's account and moves the buyer's parked leads back
// into the delivery queue.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/kafka.h"
#include "base/redis.h"
#include "common/model/model.h"
#include "common/repository/account/account.h"
#include "common/repository/offsets/offsets.h"
#include "service/frame/consumer.h"
#include "service/frame/reporter.h"

namespace privilegewc {

inline constexpr char kTariffGroup[] = "zarvo1";
// Bound of moving parked leads back after a purchase was written; it runs to
// the end even while the service stops, so granted purchases re-queue their leads.
inline constexpr std::chrono::seconds kResetTimeout{5};

struct Config {
  std::string KafkaBroker;  // the one seed broker, host:port
  std::string KafkaTopic;
  std::string ServiceKey;  // privileges of other services are skipped
  std::chrono::nanoseconds TickerInterval{std::chrono::seconds(10)};
  // Further librdkafka settings (tests shorten the group's session).
  std::vector<std::pair<std::string, std::string>> KafkaSettings;
};

// Exactly once: a purchase is written in one transaction together with the
// group's next offset of its partition (repository::offsets), so a record met
// again (the process ended before the broker heard that it was handled, or
// the broker's offsets were lost) is recognised as applied and not granted
// twice. Such a record still moves the buyer's parked leads back.
//
// A purchase that fails for a reason no retry mends (no such account, data the
// database refuses, an amount out of range) is reported and skipped; any other
// failure (the database or Redis out of reach, a COMMIT without an answer, the
// service stopping) rewinds the record so that it is handled again. Parked
// leads always come back: a re-queue that fails rewinds the record, and the
// retry finds the grant applied and re-queues once more.
class KafkaConsumerWorker final : public frame::RecordHandler {
 public:
  KafkaConsumerWorker(Config config, std::unique_ptr<base::kafka::Consumer> client, base::Redis& redis,
                      repository::account::AccountRepository& accounts, frame::Reporter& reporter);

  // Polls at most once per tick until `ctx` ends, then commits what was
  // handled and leaves the group.
  void Start(const base::Context& ctx) { loop_.Start(ctx); }
  // One poll and its records, in order.
  void fetchMessages(const base::Context& ctx) { loop_.PollOnce(ctx); }
  // Adds the privileges to the account of `userID` in one transaction, then
  // moves its parked leads back. Repeated ids add up. With `from` (the record
  // the purchase was read from), the transaction claims the record first and
  // writes nothing when it was applied before; the leads are moved back
  // either way. A failed re-queue fails the call.
  absl::Status processValidMessage(const base::Context& ctx, const std::vector<model::PrivilegeMessage>& privileges,
                                   const std::string& userID,
                                   const std::optional<repository::offsets::Position>& from = std::nullopt);
  // Renames every "<accountID>:<key>" back to "<key>".
  absl::Status resetStaleMessages(const base::Context& ctx, const std::string& accountID);

  base::kafka::Consumer& client() { return loop_.consumer(); }

  // The loop's hooks: the record's handling and the consumer's lines.
  frame::RecordOutcome Handle(const base::Context& ctx, const base::kafka::Record& rec) override;
  void ConsumerFailed(frame::ConsumerStep step, const absl::Status& st) override;
  void BeforeWait() override;
  void Polled(const base::kafka::PollResult& res) override;
  void Retrying(const base::kafka::Record& rec) override;
  void Stopped() override;

 private:
  Config config_;
  base::Redis& redis_;
  repository::account::AccountRepository& accounts_;
  frame::Reporter& reporter_;
  // Catalogue ids counted in days.
  const std::set<std::string> dayBased_;
  frame::ConsumerLoop loop_;
};

// Builds the consumer (group "zarvo1", the topic of `config`; partitions
// start past what `offsets` holds as applied, and a partition the group never
// read at this moment, which `offsets` keeps at once) without waiting for the
// broker.
absl::StatusOr<std::unique_ptr<KafkaConsumerWorker>> NewKafkaConsumerWorker(
    Config config, base::Redis& redis, repository::account::AccountRepository& accounts,
    repository::offsets::OffsetRepository& offsets, frame::Reporter& reporter);

}  // namespace privilegewc
