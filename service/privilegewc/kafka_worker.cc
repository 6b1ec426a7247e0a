#include "service/privilegewc/kafka_worker.h"

#include <cstdint>
#include <limits>
#include <map>

#include "absl/strings/escaping.h"
#include "base/diag.h"
#include "base/errors.h"
#include "common/dal/pg.h"
#include "common/model/time.h"
#include "fmt/format.h"
#include "service/frame/apply_once.h"
#include "service/privilegewc/text.h"
#include "service/privilegewc/tariff.h"

namespace privilegewc {

namespace {

constexpr int64_t kMaxAmount = std::numeric_limits<int32_t>::max();

}  // namespace

KafkaConsumerWorker::KafkaConsumerWorker(Config config, std::unique_ptr<base::kafka::Consumer> client,
                                         repository::account::AccountRepository& accounts, frame::Reporter& reporter)
    : config_(std::move(config)),
      accounts_(accounts),
      reporter_(reporter),
      dayBased_([] {
        auto ids = model::DayPrivilegeIDs();
        return std::set<std::string>(ids.begin(), ids.end());
      }()),
      loop_(std::move(client), config_.TickerInterval, *this) {}

absl::StatusOr<std::unique_ptr<KafkaConsumerWorker>> NewKafkaConsumerWorker(
    Config config, repository::account::AccountRepository& accounts, repository::offsets::OffsetRepository& offsets,
    frame::Reporter& reporter) {
  auto client = frame::NewConsumer({.brokers = config.KafkaBroker,
                                    .group = kTariffGroup,
                                    .topic = config.KafkaTopic,
                                    .settings = config.KafkaSettings,
                                    .name = frame::kTariffConsumer},
                                   offsets, reporter);
  if (!client.ok()) return client.status();
  return std::make_unique<KafkaConsumerWorker>(std::move(config), *std::move(client), accounts, reporter);
}

void KafkaConsumerWorker::BeforeWait() { base::PrintLine("KONSUMER", FormatDuration(config_.TickerInterval)); }

void KafkaConsumerWorker::Polled(const base::kafka::PollResult& res) {
  base::PrintLine("KONSUMER1", res.String(), config_.ServiceKey);
}

void KafkaConsumerWorker::Retrying(const base::kafka::Record& rec) {
  base::PrintLine("KONSUMER RETRY partition", rec.partition, "offset", rec.offset);
}

void KafkaConsumerWorker::Stopped() { base::PrintLine("Kafka worker terminated"); }

void KafkaConsumerWorker::ConsumerFailed(frame::ConsumerStep step, const absl::Status& st) {
  switch (step) {
    case frame::ConsumerStep::kStore: return reporter_.Line("KONSUMER STORE failed:", st);
    case frame::ConsumerStep::kRewind: return reporter_.Line("KONSUMER RETRY failed:", st);
    case frame::ConsumerStep::kClose: return reporter_.Line("Kafka close failed:", st);
  }
}

frame::RecordOutcome KafkaConsumerWorker::Handle(const base::Context& ctx, const base::kafka::Record& rec) {
  auto valid = privilegewc::IsValidMessage(rec.value, config_.ServiceKey);
  base::PrintLine("KONSUMER2", ErrText(valid.status()), valid.ok() ? valid->userID.Value() : std::string());
  if (!valid.ok()) {
    reporter_.Line("Error validating Kafka message", valid.status());
    reporter_.metrics().Purchase(frame::PurchaseOutcome::kInvalid);
    return frame::RecordOutcome::kSkip;
  }
  absl::Status st = processValidMessage(ctx, valid->privileges, valid->userID, frame::PositionOf(kTariffGroup, rec));
  if (st.ok()) return frame::RecordOutcome::kDone;
  reporter_.Line("Error processing valid message", st);
  if (base::RetryLater(st)) {
    reporter_.metrics().Purchase(frame::PurchaseOutcome::kRetried);
    return frame::RecordOutcome::kRetryLater;
  }
  reporter_.metrics().Purchase(frame::PurchaseOutcome::kInvalid);
  return frame::RecordOutcome::kSkip;
}

absl::Status KafkaConsumerWorker::processValidMessage(const base::Context& ctx,
                                                      const std::vector<model::PrivilegeMessage>& privileges,
                                                      const model::UserId& userID,
                                                      const std::optional<repository::offsets::Position>& from) {
  auto account = accounts_.GetAccountByUserID(ctx, userID);
  base::PrintLine("KONSUMEROOO", userID.Value(), account.ok() ? FormatAccount(*account) : std::string("{}"),
                  ErrText(account.status()), FormatPrivileges(privileges));
  if (!account.ok()) return account.status();

  using repository::account::AccountRepository;
  auto grant = [&](AccountRepository& tx) -> absl::Status {
    // The amounts as they will be once the message is applied, read under a
    // row lock in this transaction (a spend or an expiry delete in between
    // would otherwise be overwritten or swallow the purchase); entries of one
    // id add up on the amount the previous entry left.
    //
    // Days bought for a day-based privilege whose term still runs extend it:
    // the start stays and the days add up. An expired one starts afresh from
    // now with the days bought, as a first purchase does. A counted privilege
    // adds the bought amount and restarts its term.
    using Held = repository::account::AccountRepository::HeldPrivilege;
    std::map<std::string, Held> working;
    for (const model::PrivilegeMessage& p : privileges) {
      std::string name = privilegewc::FindPrivilegeName(p.PrivilegeID);
      base::PrintLine("KONSUMERl", FormatPrivileges(privileges), p.PrivilegeID, name);
      auto it = working.find(p.PrivilegeID);
      if (it == working.end()) {
        auto locked = tx.LockPrivilegeAmount(ctx, account->ID, p.PrivilegeID);
        if (!locked.ok()) return locked.status();
        if (locked->has_value()) it = working.emplace(p.PrivilegeID, **locked).first;
      }
      const bool extends = it != working.end() && it->second.running && dayBased_.count(p.PrivilegeID) > 0;
      const bool restarts = it != working.end() && !it->second.running && dayBased_.count(p.PrivilegeID) > 0;
      int64_t held = it == working.end() || restarts ? 0 : it->second.amount;
      if (p.Amount > static_cast<uint64_t>(kMaxAmount) || held + static_cast<int64_t>(p.Amount) > kMaxAmount) {
        return base::WithKind(
            absl::OutOfRangeError(fmt::format("privilege {}: amount {} (held {}) does not fit the 32-bit amount column; "
                                              "nothing of this purchase was written",
                                              absl::Utf8SafeCEscape(p.PrivilegeID), p.Amount, held)),
            base::ErrorKind::kBadData);
      }
      model::Time now = model::Time::Now();
      if (it != working.end()) {
        it->second = Held{.amount = held + static_cast<int64_t>(p.Amount), .running = true};
        absl::Status s = extends ? tx.ExtendPrivilege(ctx, p.PrivilegeID, static_cast<uint64_t>(it->second.amount),
                                                      account->ID)
                                 : tx.UpdatePrivilege(ctx, p.PrivilegeID, static_cast<uint64_t>(it->second.amount),
                                                      now, account->ID);
        if (!s.ok()) return s;
      } else {
        absl::Status s = tx.InsertPrivilege(ctx, p.PrivilegeID, name, p.Amount, now, account->ID);
        if (!s.ok()) return s;
        working.emplace(p.PrivilegeID, Held{.amount = static_cast<int64_t>(p.Amount), .running = true});
      }
    }
    // The leads parked for want of privileges are owed back once this commits.
    return tx.RecordRequeue(ctx, account->ID);
  };
  // One writer per account: its lock comes first, before the record's claim.
  auto applied = frame::ApplyOnce(
      ctx, accounts_, from,
      {.lock = [&](AccountRepository& tx) { return tx.LockAccount(ctx, account->ID); }, .apply = grant});
  // A COMMIT without an answer comes back here as an error too: the record is
  // handled again, and its claim tells whether the purchase was written.
  if (!applied.ok()) return applied.status();
  const bool appliedBefore = *applied == frame::Applied::kBefore;
  if (appliedBefore) {
    base::PrintLine("KONSUMER ALREADY APPLIED partition", from->Partition, "offset", from->Offset,
                    "- granted before, parked leads owed back then");
  }
  reporter_.metrics().Purchase(appliedBefore ? frame::PurchaseOutcome::kAlreadyApplied
                                             : frame::PurchaseOutcome::kApplied);
  if (!appliedBefore && config_.Granted) config_.Granted();
  return absl::OkStatus();
}

}  // namespace privilegewc
