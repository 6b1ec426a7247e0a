/*
 * Stores and reads purchases that wait for their buyer's account, in the service's own table,
 * keyed by the consumer group, topic, partition and offset their record was read from. Keep and
 * Take run on a caller's transaction-bound Queries. The repository's methods use its own queries_
 * to set up the table, list the ready rows and read the backlog figures. Privileges travel as a
 * JSON text column: Encode writes it for Keep and Decode reads it back in Ready.
 */
#include "common/repository/pending/pending.h"

#include "base/errors.h"
#include "common/repository/own_table.h"
#include "nlohmann/json.hpp"

namespace repository::pending {

namespace {

// The row key holds the same four position fields for storing and for taking, so Take addresses
// exactly the row Keep wrote for that position.
sqlcgen::ConsumerOffsetParams Key(const offsets::Position& p) {
  return {.ConsumerGroup = p.Group, .Topic = p.Topic, .Partition = p.Partition, .Offset = p.Offset};
}

// Writes a compact JSON array of {privilege_id, amount} objects. The replace handler puts U+FFFD
// in place of invalid UTF-8 in an id instead of throwing.
std::string Encode(const std::vector<model::PrivilegeMessage>& privileges) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : privileges) out.push_back({{"privilege_id", p.PrivilegeID}, {"amount", p.Amount}});
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

absl::StatusOr<std::vector<model::PrivilegeMessage>> Decode(const std::string& text) {
  // With exceptions off, text that is not JSON yields a discarded value. That value is not an
  // array, so it takes the bad-data path below.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto bad = [] {
    return base::WithKind(absl::DataLossError("zarvo_pending_purchases: privileges are not a list of "
                                              "{\"privilege_id\": text, \"amount\": number}"),
                          base::ErrorKind::kBadData);
  };
  if (!doc.is_array()) return bad();
  std::vector<model::PrivilegeMessage> out;
  for (const auto& p : doc) {
    // Each element must be an object with a string id and an unsigned integer amount. An amount of
    // -1 or 1.5 is rejected, as is an element missing either key; extra keys are ignored.
    if (!p.is_object() || !p.contains("privilege_id") || !p["privilege_id"].is_string() || !p.contains("amount") ||
        !p["amount"].is_number_unsigned()) {
      return bad();
    }
    out.push_back({.PrivilegeID = p["privilege_id"].get<std::string>(), .Amount = p["amount"].get<uint64_t>()});
  }
  return out;
}

}  // namespace

std::string_view TableStatement() { return StatementText(sqlcgen::kCreatePendingPurchases); }

absl::Status Keep(const base::Context& ctx, sqlcgen::Queries& queries, const PendingPurchase& p) {
  return queries.StorePendingPurchase(
      ctx, {.Position = Key(p.From), .UserID = p.UserID.Value(), .Privileges = Encode(p.Privileges)});
}

absl::StatusOr<bool> Take(const base::Context& ctx, sqlcgen::Queries& queries, const offsets::Position& from) {
  return queries.TakePendingPurchase(ctx, Key(from));
}

// The grants follow how the table is used: Keep inserts rows, Ready and Count read them, and Take
// removes them.
absl::Status PendingPurchaseRepository::EnsureTable(const base::Context& ctx) {
  return EnsureOwnTable(ctx, {.name = "zarvo_pending_purchases",
                              .statement = TableStatement(),
                              .grants = "SELECT, INSERT and DELETE",
                              .exists = [this](const base::Context& c) { return queries_->PendingPurchasesExists(c); },
                              .create = [this](const base::Context& c) { return queries_->CreatePendingPurchases(c); }});
}

absl::StatusOr<std::vector<PendingPurchase>> PendingPurchaseRepository::Ready(const base::Context& ctx,
                                                                             int32_t limit) {
  auto rows = queries_->ReadyPendingPurchases(ctx, limit);
  if (!rows.ok()) return rows.status();
  std::vector<PendingPurchase> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    // One unreadable row stops the whole batch, and the rows decoded before it are dropped. The
    // rows' strings are moved out because rows is not used afterwards.
    auto privileges = Decode(r.Privileges);
    if (!privileges.ok()) return privileges.status();
    out.push_back({.From = {.Group = std::move(r.Position.ConsumerGroup),
                            .Topic = std::move(r.Position.Topic),
                            .Partition = r.Position.Partition,
                            .Offset = r.Position.Offset},
                   .UserID = model::UserId(std::move(r.UserID)),
                   .Privileges = *std::move(privileges)});
  }
  return out;
}

absl::StatusOr<Stats> PendingPurchaseRepository::Count(const base::Context& ctx) {
  auto row = queries_->PendingPurchaseStats(ctx);
  if (!row.ok()) return row.status();
  return Stats{.Count = row->Count, .OldestAgeSeconds = row->OldestAgeSeconds};
}

}  // namespace repository::pending
