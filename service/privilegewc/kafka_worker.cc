#include "service/privilegewc/kafka_worker.h"

#include <cstdint>
#include <limits>
#include <map>

#include "absl/strings/escaping.h"
#include "base/diag.h"
#include "base/ticker.h"
#include "common/dal/pg.h"
#include "common/model/time.h"
#include "fmt/format.h"
#include "service/privilegewc/text.h"
#include "service/wctools/tariff.h"

namespace privilegewc {

namespace {

constexpr char kPermanentPayload[] = "zarvo-worker/tariff-permanent";
constexpr int64_t kMaxAmount = std::numeric_limits<int32_t>::max();

absl::Status Permanent(absl::Status st) {
  st.SetPayload(kPermanentPayload, absl::Cord("1"));
  return st;
}

}  // namespace

bool IsPermanent(const absl::Status& st) {
  return dal::IsNoRows(st) || dal::IsDataError(st) || st.GetPayload(kPermanentPayload).has_value();
}

KafkaConsumerWorker::KafkaConsumerWorker(Config config, std::unique_ptr<base::kafka::Consumer> client,
                                         std::shared_ptr<base::Redis> redis,
                                         std::shared_ptr<repository::account::AccountRepository> accounts)
    : config_(std::move(config)),
      client_(std::move(client)),
      redis_(std::move(redis)),
      accounts_(std::move(accounts)) {}

absl::StatusOr<std::shared_ptr<KafkaConsumerWorker>> NewKafkaConsumerWorker(Config config,
                                                                            std::shared_ptr<base::Redis> redis,
                                                                            const std::shared_ptr<dal::DAL>& dal) {
  auto client = base::kafka::Consumer::New(
      {.brokers = config.KafkaBroker, .group = kTariffGroup, .topic = config.KafkaTopic});
  if (!client.ok()) return client.status();
  return std::make_shared<KafkaConsumerWorker>(std::move(config), *std::move(client), std::move(redis),
                                               dal->AccountRepo);
}

void KafkaConsumerWorker::Start(const base::Context& ctx) {
  base::Ticker ticker(config_.TickerInterval);
  for (;;) {
    base::PrintLine("KONSUMER", FormatDuration(config_.TickerInterval));
    if (!ticker.Wait(ctx)) break;
    fetchMessages(ctx);
  }
  if (absl::Status st = client_->Close(); !st.ok()) base::PrintLine("Kafka close failed:", ErrText(st));
  base::PrintLine("Kafka worker terminated");
}

void KafkaConsumerWorker::fetchMessages(const base::Context& ctx) {
  base::kafka::PollResult res = client_->Poll(ctx);
  base::PrintLine("KONSUMER1", res.String(), config_.ServiceKey);
  for (const base::kafka::Record& rec : res.records) {
    // Records not taken before a stop are not stored: the next start reads them.
    if (ctx.Done()) break;
    // A partition rewound to an earlier record gives its later records again.
    if (client_->Rewound(rec)) continue;

    auto valid = wctools::IsValidMessage(rec.value, config_.ServiceKey);
    base::PrintLine("KONSUMER2", ErrText(valid.status()), valid.ok() ? valid->userID : std::string());
    absl::Status st;
    if (!valid.ok()) {
      base::PrintLine("Error validating Kafka message", ErrText(valid.status()));
    } else {
      st = processValidMessage(ctx, valid->privileges, valid->userID);
      if (!st.ok()) base::PrintLine("Error processing valid message", ErrText(st));
    }
    if (!st.ok() && !IsPermanent(st)) {
      base::PrintLine("KONSUMER RETRY partition", rec.partition, "offset", rec.offset);
      if (absl::Status rw = client_->Rewind(rec); !rw.ok()) base::PrintLine("KONSUMER RETRY failed:", ErrText(rw));
      continue;
    }
    if (absl::Status ms = client_->MarkHandled(rec); !ms.ok()) base::PrintLine("KONSUMER STORE failed:", ErrText(ms));
  }
}

absl::Status KafkaConsumerWorker::processValidMessage(const base::Context& ctx,
                                                      const std::vector<model::PrivilegeMessage>& privileges,
                                                      const std::string& userID) {
  auto account = accounts_->GetAccountByID(ctx, userID);
  base::PrintLine("KONSUMEROOO", userID, account.ok() ? FormatAccount(*account) : std::string("{}"),
                  ErrText(account.status()), FormatPrivileges(privileges));
  if (!account.ok()) return account.status();

  absl::Status st = accounts_->WithTx(ctx, [&](repository::account::AccountRepository& tx) -> absl::Status {
    // The amounts as they will be once the message is applied, read under a
    // row lock in this transaction (a spend or an expiry delete in between
    // would otherwise be overwritten or swallow the purchase); entries of one
    // id add up on the amount the previous entry left.
    std::map<std::string, int64_t> working;
    for (const model::PrivilegeMessage& p : privileges) {
      std::string name = wctools::FindPrivilegeName(p.PrivilegeID);
      base::PrintLine("KONSUMERl", FormatPrivileges(privileges), p.PrivilegeID, name);
      auto it = working.find(p.PrivilegeID);
      if (it == working.end()) {
        auto locked = tx.LockPrivilegeAmount(ctx, account->ID, p.PrivilegeID);
        if (!locked.ok()) return locked.status();
        if (locked->has_value()) it = working.emplace(p.PrivilegeID, **locked).first;
      }
      int64_t held = it == working.end() ? 0 : it->second;
      if (p.Amount > static_cast<uint64_t>(kMaxAmount) || held + static_cast<int64_t>(p.Amount) > kMaxAmount) {
        return Permanent(absl::OutOfRangeError(fmt::format(
            "privilege {}: amount {} (held {}) does not fit the 32-bit amount column; nothing of this purchase was written",
            absl::Utf8SafeCEscape(p.PrivilegeID), p.Amount, held)));
      }
      model::Time now = model::Time::Now();
      if (it != working.end()) {
        it->second = held + static_cast<int64_t>(p.Amount);
        absl::Status s = tx.UpdatePrivilege(ctx, p.PrivilegeID, static_cast<uint64_t>(it->second), now, account->ID);
        if (!s.ok()) return s;
      } else {
        absl::Status s = tx.InsertPrivilege(ctx, p.PrivilegeID, name, p.Amount, now, account->ID);
        if (!s.ok()) return s;
        working.emplace(p.PrivilegeID, static_cast<int64_t>(p.Amount));
      }
    }
    return absl::OkStatus();
  });
  if (!st.ok()) return st;

  // The purchase is written: its leads go back even while the service stops.
  auto [rctx, cancel] = base::WithTimeout(base::Context::Background(), kResetTimeout);
  absl::Status reset = resetStaleMessages(rctx, account->ID);
  cancel();
  base::PrintLine("RESET STALE", ErrText(reset));
  return absl::OkStatus();
}

absl::Status KafkaConsumerWorker::resetStaleMessages(const base::Context& ctx, const std::string& accountID) {
  const std::string prefix = accountID + ":";
  // SCAN in steps rather than KEYS, so a large key space never blocks Redis.
  std::vector<std::string> keys;
  std::string cursor = "0";
  do {
    auto reply = redis_->Do(ctx, {"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
    if (!reply.ok()) return reply.status();
    if (reply->kind != base::RedisReply::Kind::kArray || reply->elements.size() != 2) {
      return absl::InternalError("unexpected SCAN reply");
    }
    cursor = reply->elements[0].str;
    for (const auto& k : reply->elements[1].elements) keys.push_back(k.str);
  } while (cursor != "0");
  for (const std::string& key : keys) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    if (absl::Status st = redis_->Rename(ctx, key, key.substr(prefix.size())); !st.ok()) return st;
  }
  return absl::OkStatus();
}

}  // namespace privilegewc
