// The tariff consumer: turns purchases read from the tariff topic into
// privileges of the buyer's account, and leaves the buyer's parked leads owed
// back to the delivery queue (RequeueWorker carries that out).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
#include "common/model/model.h"
#include "common/repository/account/account.h"
#include "common/repository/offsets/offsets.h"
#include "service/frame/consumer.h"
#include "service/frame/reporter.h"

namespace privilegewc {

inline constexpr char kTariffGroup[] = "zarvo1";

struct Config {
  std::string KafkaBroker;  // the one seed broker, host:port
  std::string KafkaTopic;
  std::string ServiceKey;  // privileges of other services are skipped
  // Polls at most once per interval; zero or less: one poll after another,
  // each waiting at most about a second for records (frame::ConsumerLoop).
  std::chrono::nanoseconds TickerInterval{std::chrono::seconds(10)};
  // Optional: called once a purchase's transaction has committed, so that its
  // parked leads are moved back at once (RequeueWorker::Wake); the obligation
  // it recorded stays the record, whoever carries it out.
  std::function<void()> Granted;
  // Further librdkafka settings (tests shorten the group's session).
  std::vector<std::pair<std::string, std::string>> KafkaSettings;
};

// Exactly once: a purchase is written in one transaction together with the
// group's next offset of its partition (repository::offsets), so a record met
// again (the process ended before the broker heard that it was handled, or
// the broker's offsets were lost) is recognised as applied and not granted
// twice. The same transaction takes the account's lock first (one writer per
// account: AccountRepository::LockAccount) and records that the account's
// parked leads are owed back (repository::requeue): the record is done when
// the transaction commits, and a slow or absent Redis never holds the
// partition; RequeueWorker moves the leads back, on whichever instance.
//
// A purchase for a user without an account yet is kept, in the transaction
// that claims its record (repository::pending), until the account appears:
// PendingPurchaseWorker grants it then. A purchase that fails for a reason no
// retry mends (data the database refuses, an amount out of range) is
// reported and skipped; any other failure (the database out of reach, a row
// locked past the lock wait, a COMMIT without an answer, the service
// stopping) rewinds the record so that it is handled again.
class KafkaConsumerWorker final : public frame::RecordHandler {
 public:
  KafkaConsumerWorker(Config config, std::unique_ptr<base::kafka::Consumer> client,
                      repository::account::AccountRepository& accounts, frame::Reporter& reporter);

  // Polls at most once per tick (or continuously) until `ctx` ends, then
  // commits what was handled and leaves the group.
  void Start(const base::Context& ctx) { loop_.Start(ctx); }
  // One poll and its records, in order.
  void fetchMessages(const base::Context& ctx) { loop_.PollOnce(ctx); }
  // Adds the privileges to the account of `userID` in one transaction, which
  // also records that the account's parked leads are owed back. Repeated ids
  // add up. With `from` (the record the purchase was read from), the
  // transaction claims the record first and writes nothing when it was
  // applied before (its leads were owed back by the transaction that applied it).
  // With `from`, a user without an account gets the purchase kept until the
  // account appears; without it, that is the no-rows error. A grant written
  // now counts its wait from `recordMs`, the record's timestamp (Unix ms; 0: none).
  absl::Status processValidMessage(const base::Context& ctx, const std::vector<model::PrivilegeMessage>& privileges,
                                   const model::UserId& userID,
                                   const std::optional<repository::offsets::Position>& from = std::nullopt,
                                   int64_t recordMs = 0);

  base::kafka::Consumer& client() { return loop_.consumer(); }

  // The loop's hooks: the record's handling and the consumer's lines.
  frame::RecordOutcome Handle(const base::Context& ctx, const base::kafka::Record& rec) override;
  void ConsumerFailed(frame::ConsumerStep step, const absl::Status& st) override;
  void BeforeWait() override;
  void Polled(const base::kafka::PollResult& res) override;
  void Retrying(const base::kafka::Record& rec) override;
  void Stopped() override;

 private:
  // Keeps the purchase read at `from` until the account of `userID` appears.
  absl::Status keepPending(const base::Context& ctx, const std::vector<model::PrivilegeMessage>& privileges,
                           const model::UserId& userID, const repository::offsets::Position& from);

  Config config_;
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
    Config config, repository::account::AccountRepository& accounts, repository::offsets::OffsetRepository& offsets,
    frame::Reporter& reporter);

}  // namespace privilegewc
