/*
 * Runs the tariff consumer: a frame::ConsumerLoop polls and hands each record to Handle, which
 * validates it against the service key and passes the privileges to processValidMessage. That
 * method runs one frame::ApplyOnce transaction that locks the buyer's account, claims the record's
 * position and grants through GrantPrivileges. A missing account diverts to keepPending, which
 * claims the same position to store the purchase instead. What each step returns decides whether
 * the loop marks the record done, skips it or rewinds it; the remaining hooks only print and
 * report.
 */
#include "service/privilegewc/kafka_worker.h"

#include <cstdint>
#include <limits>
#include <map>

#include "absl/strings/escaping.h"
#include "base/diag.h"
#include "base/diag_lines.h"
#include "base/errors.h"
#include "common/dal/pg.h"
#include "common/model/time.h"
#include "fmt/format.h"
#include "service/frame/apply_once.h"
#include "service/privilegewc/grant.h"
#include "service/privilegewc/text.h"
#include "service/privilegewc/tariff.h"

namespace privilegewc {

// config_ is declared before loop_, so loop_ reads the interval from the moved-in member rather
// than from the moved-from parameter; *this is the loop's record handler.
KafkaConsumerWorker::KafkaConsumerWorker(Config config, std::unique_ptr<base::kafka::Consumer> client,
                                         repository::account::AccountRepository& accounts, frame::Reporter& reporter)
    : config_(std::move(config)),
      accounts_(accounts),
      reporter_(reporter),
      dayBased_(DayBasedIDs()),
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
  // config is moved only here, after NewConsumer has read its broker, topic and settings.
  return std::make_unique<KafkaConsumerWorker>(std::move(config), *std::move(client), accounts, reporter);
}

void KafkaConsumerWorker::BeforeWait() { base::Print(base::diag::kTariffWait, FormatDuration(config_.TickerInterval)); }

void KafkaConsumerWorker::Polled(const base::kafka::PollResult& res) {
  base::Print(base::diag::kTariffPolled, res.String(), config_.ServiceKey);
}

void KafkaConsumerWorker::Retrying(const base::kafka::Record& rec) {
  base::Print(base::diag::kTariffRetry, rec.partition, "offset", rec.offset);
}

void KafkaConsumerWorker::Stopped() { base::Print(base::diag::kTariffStopped); }

// Each failed consumer step is reported with its own diagnostic line; Report returns void, so each
// return only ends its case.
void KafkaConsumerWorker::ConsumerFailed(frame::ConsumerStep step, const absl::Status& st) {
  switch (step) {
    case frame::ConsumerStep::kStore: return reporter_.Report(st, frame::What::Prints(base::diag::kTariffStoreFailed));
    case frame::ConsumerStep::kRewind: return reporter_.Report(st, frame::What::Prints(base::diag::kTariffRewindFailed));
    case frame::ConsumerStep::kClose: return reporter_.Report(st, frame::What::Prints(base::diag::kTariffCloseFailed));
  }
}

frame::RecordOutcome KafkaConsumerWorker::Handle(const base::Context& ctx, const base::kafka::Record& rec) {
  auto valid = privilegewc::IsValidMessage(rec.value, config_.ServiceKey);
  // Printed before the check, so an invalid record also gets its line, with an empty user id.
  base::Print(base::diag::kTariffValidated, ErrText(valid.status()), valid.ok() ? valid->userID.Value() : std::string());
  if (!valid.ok()) {
    reporter_.Report(valid.status(), frame::What::Prints(base::diag::kTariffInvalid));
    reporter_.metrics().Purchase(frame::PurchaseOutcome::kInvalid);
    return frame::RecordOutcome::kSkip;
  }
  // PositionOf gives the record's position for the group, the key ApplyOnce claims to recognise a
  // record met again.
  absl::Status st = processValidMessage(ctx, valid->privileges, valid->userID, frame::PositionOf(kTariffGroup, rec),
                                        rec.timestamp_ms);
  if (st.ok()) return frame::RecordOutcome::kDone;
  reporter_.Report(st, frame::What::Prints(base::diag::kTariffFailed));
  // base::RetryLater separates failures that rewind the record from those no retry mends, which
  // are skipped and counted with the invalid ones.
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
                                                      const std::optional<repository::offsets::Position>& from,
                                                      int64_t recordMs) {
  using repository::account::AccountRepository;
  // The account is read once, with its privileges, as the transaction's first
  // step: under its writer lock, before the record's claim.
  std::optional<AccountRepository::LockedAccount> account;
  // Both are set inside the lock step and read after ApplyOnce returns: looked tells whether the
  // lookup ran at all, and missing whether it found no account row.
  bool looked = false, missing = false;
  auto printLookup = [&](const absl::StatusOr<AccountRepository::LockedAccount>& found) {
    base::Print(base::diag::kTariffAccount, userID.Value(), found.ok() ? FormatAccount(found->Account) : std::string("{}"),
                    ErrText(found.status()), FormatPrivileges(privileges));
  };
  auto lock = [&](AccountRepository& tx) -> absl::Status {
    auto found = tx.LockAccountOfUser(ctx, userID);
    looked = true;
    printLookup(found);
    if (!found.ok()) {
      missing = dal::IsNoRows(found.status());
      return found.status();
    }
    account = *std::move(found);
    return absl::OkStatus();
  };
  // Dereferences account, which the lock step fills only when the lookup succeeds.
  auto grant = [&](AccountRepository& tx) { return GrantPrivileges(ctx, tx, *account, privileges, dayBased_); };
  auto applied = frame::ApplyOnce(ctx, accounts_, from, {.lock = lock, .apply = grant});
  if (!applied.ok()) {
    // The transaction failed before the lookup (no connection): the line says why.
    if (!looked) printLookup(applied.status());
    // The product may create the buyer's account a moment after the payment:
    // the purchase waits for it, kept beside its record's offset.
    if (missing && from) return keepPending(ctx, privileges, userID, *from);
    // A COMMIT without an answer comes back here as an error too: the record
    // is handled again, and its claim tells whether the purchase was written.
    return applied.status();
  }
  // kBefore means the claim found the position already applied, so nothing was written now. The
  // wait metric and the Granted callback are then left alone; they belong to the transaction that
  // wrote the grant.
  const bool appliedBefore = *applied == frame::Applied::kBefore;
  if (appliedBefore) {
    base::Print(base::diag::kTariffAlreadyApplied, from->Partition, "offset", from->Offset,
                    "- granted before, parked leads owed back then");
  }
  reporter_.metrics().Purchase(appliedBefore ? frame::PurchaseOutcome::kAlreadyApplied
                                             : frame::PurchaseOutcome::kApplied);
  if (!appliedBefore) reporter_.metrics().PurchaseWaited(recordMs);
  if (!appliedBefore && config_.Granted) config_.Granted();
  return absl::OkStatus();
}

absl::Status KafkaConsumerWorker::keepPending(const base::Context& ctx,
                                              const std::vector<model::PrivilegeMessage>& privileges,
                                              const model::UserId& userID,
                                              const repository::offsets::Position& from) {
  // Only an apply step and no account lock, since there is no account yet. The claim on the same
  // position makes keeping the purchase happen once.
  auto kept = frame::ApplyOnce(ctx, accounts_, from,
                               {.apply = [&](repository::account::AccountRepository& tx) {
                                 return tx.KeepPendingPurchase(
                                     ctx, {.From = from, .UserID = userID, .Privileges = privileges});
                               }});
  if (!kept.ok()) return kept.status();
  // Kept before: a rerun after an unanswered COMMIT or a lost broker offset lands here and is
  // counted as already applied.
  if (*kept == frame::Applied::kBefore) {
    base::Print(base::diag::kTariffAlreadyApplied, from.Partition, "offset", from.Offset,
                    "- kept before to wait for its account");
    reporter_.metrics().Purchase(frame::PurchaseOutcome::kAlreadyApplied);
    return absl::OkStatus();
  }
  // Kept now and counted as pending; PendingPurchaseWorker grants it once the account exists.
  base::Print(base::diag::kTariffPending, userID.Value(), "partition", from.Partition, "offset", from.Offset,
                  "- no such account yet, granted once it appears");
  reporter_.metrics().Purchase(frame::PurchaseOutcome::kPending);
  return absl::OkStatus();
}

}  // namespace privilegewc
