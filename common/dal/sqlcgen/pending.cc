/*
 * Runs the pending-purchase statements against the held DBTX. A purchase is keyed by the four
 * position fields of ConsumerOffsetParams: it is stored once, listed when its buyer's account
 * exists, and taken by a delete whose returned row tells this transaction it won.
 */
#include "common/dal/sqlcgen/pending.h"

#include "common/dal/sqlcgen/run.h"

namespace sqlcgen {

using dal::Arg;
using dal::Param;

// Unprepared DDL with no parameters. IF NOT EXISTS makes repeated starts harmless.
absl::Status PendingPurchaseQueries::CreatePendingPurchases(const base::Context& ctx) {
  return db_->Exec(ctx, kCreatePendingPurchases.text, {});
}

absl::StatusOr<bool> PendingPurchaseQueries::PendingPurchasesExists(const base::Context& ctx) {
  return One<bool>(*db_, ctx, kPendingPurchasesExists, {},
                   [](const dal::Result& r, int i, bool& exists) { return r.Scan(i, exists); });
}

// Only the position's four key fields are sent, not Timestamp or Digest. Storing the same position
// twice keeps the first row and still returns OK, because of ON CONFLICT DO NOTHING.
absl::Status PendingPurchaseQueries::StorePendingPurchase(const base::Context& ctx,
                                                          const PendingPurchaseRow& arg) {
  return Exec(
      *db_, ctx, kStorePendingPurchase,
      {Arg(arg.Position.ConsumerGroup), Arg(arg.Position.Topic), Arg(arg.Position.Partition),
       Arg(arg.Position.Offset), Arg(arg.UserID), Arg(arg.Privileges)});
}

// limit caps the batch. Rows come oldest first, with created_at and then record_offset breaking
// ties. Position's Timestamp and Digest stay unset.
absl::StatusOr<std::vector<PendingPurchaseRow>> PendingPurchaseQueries::ReadyPendingPurchases(
    const base::Context& ctx, int32_t limit) {
  return Many<PendingPurchaseRow>(*db_, ctx, kReadyPendingPurchases, {Arg(limit)},
                                  [](const dal::Result& r, int i, PendingPurchaseRow& x) {
                                    return r.Scan(i, x.Position.ConsumerGroup, x.Position.Topic,
                                                  x.Position.Partition, x.Position.Offset, x.UserID,
                                                  x.Privileges);
                                  });
}

// Returns true when the DELETE's RETURNING 1 came back. It returns false when the row was already
// taken or never stored.
absl::StatusOr<bool> PendingPurchaseQueries::TakePendingPurchase(const base::Context& ctx,
                                                                 const ConsumerOffsetParams& pos) {
  auto r = db_->QueryPrepared(
      ctx, kTakePendingPurchase.name, kTakePendingPurchase.text,
      {Arg(pos.ConsumerGroup), Arg(pos.Topic), Arg(pos.Partition), Arg(pos.Offset)});
  if (!r.ok()) return r.status();
  return r->Rows() > 0;
}

// The count aggregate always yields one row. With no purchases waiting, Count and OldestAgeSeconds
// are both 0.
absl::StatusOr<PendingPurchaseStatsRow> PendingPurchaseQueries::PendingPurchaseStats(
    const base::Context& ctx) {
  return One<PendingPurchaseStatsRow>(*db_, ctx, kPendingPurchaseStats, {},
                                      [](const dal::Result& r, int i, PendingPurchaseStatsRow& x) {
                                        return r.Scan(i, x.Count, x.OldestAgeSeconds);
                                      });
}

}  // namespace sqlcgen
