/*
 * Runs the lead charge statements of charges.h on the DBTX given at construction, binding each
 * method's arguments in the order of the statement's numbered parameters. CreateLeadCharges builds
 * the table and then its index, and LeadChargesExists is true only when both exist.
 */
#include "common/dal/sqlcgen/charges.h"

#include "common/dal/sqlcgen/run.h"

namespace sqlcgen {

using dal::Arg;
using dal::Param;

absl::Status LeadChargeQueries::CreateLeadCharges(const base::Context& ctx) {
  // The index needs its table, so it is created only after the table statement succeeds; either
  // error is returned as is, and IF NOT EXISTS makes a repeat call change nothing.
  if (absl::Status st = db_->Exec(ctx, kCreateLeadCharges.text, {}); !st.ok()) return st;
  return db_->Exec(ctx, kCreateLeadChargesIndex.text, {});
}

absl::StatusOr<bool> LeadChargeQueries::LeadChargesExists(const base::Context& ctx) {
  return One<bool>(*db_, ctx, kLeadChargesExists, {},
                   [](const dal::Result& r, int i, bool& exists) { return r.Scan(i, exists); });
}

absl::StatusOr<ChargeLeadRow> LeadChargeQueries::ChargeLead(const base::Context& ctx,
                                                            const ChargeLeadParams& arg) {
  // Binds $1 privilege row, $2 queue key, $3 digest; a row with both flags false means no use was
  // spent.
  return One<ChargeLeadRow>(*db_, ctx, kChargeLead,
                            {Arg(arg.PrivilegeRow), Arg(arg.QueueKey), Arg(arg.Digest)},
                            [](const dal::Result& r, int i, ChargeLeadRow& x) {
                              return r.Scan(i, x.ChargedBefore, x.ChargedNow);
                            });
}

absl::Status LeadChargeQueries::RefundLead(const base::Context& ctx, const ChargeLeadParams& arg,
                                           const std::string& privilegeID,
                                           const std::string& privilegeName) {
  // The record is found by queue key and digest alone; privilegeID and privilegeName matter only
  // when the charged row is gone.
  return Exec(*db_, ctx, kRefundLead,
              {Arg(arg.QueueKey), Arg(arg.Digest), Arg(privilegeID), Arg(privilegeName)});
}

absl::Status LeadChargeQueries::LockAccountOfCharge(const base::Context& ctx,
                                                    const ChargeLeadParams& arg) {
  return Exec(*db_, ctx, kLockAccountOfCharge, {Arg(arg.QueueKey), Arg(arg.Digest)});
}

absl::StatusOr<int64_t> LeadChargeQueries::PurgeLeadCharges(const base::Context& ctx,
                                                            int64_t olderThanSeconds,
                                                            int32_t limit) {
  // For example, 86400 and 500 delete at most 500 records charged over a day ago.
  return One<int64_t>(*db_, ctx, kPurgeLeadCharges, {Arg(olderThanSeconds), Arg(limit)},
                      [](const dal::Result& r, int i, int64_t& n) { return r.Scan(i, n); });
}

}  // namespace sqlcgen
