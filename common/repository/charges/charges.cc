/*
 * Records each lead's charge under its queue key and SHA-256 digest. ChargeLead spends a privilege
 * use and records the lead in one query. RefundLead undoes both inside a transaction that first
 * takes the account's lock. Purge drops old records in batches, and EnsureTable finds or creates
 * the table they all use.
 */
#include "common/repository/charges/charges.h"

#include <openssl/evp.h>

#include "common/repository/own_table.h"
#include "common/dal/pg.h"
#include "fmt/format.h"

namespace repository::charges {

namespace {

// Rows a purge deletes per statement.
constexpr int32_t kPurgeBatch = 10000;
// The privilege a refund falls back to when the charged row is gone.
constexpr char kCountedPrivilege[] = "quizCnt";

}  // namespace

std::string DigestOf(std::string_view value) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(value.data(), value.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * n);
  // 32 SHA-256 bytes at two hex digits each give 64 characters.
  for (unsigned int i = 0; i < n; i++) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string TableStatement() {
  return fmt::format("{}; {}", StatementText(sqlcgen::kCreateLeadCharges), StatementText(sqlcgen::kCreateLeadChargesIndex));
}

absl::Status LeadChargeRepository::EnsureTable(const base::Context& ctx) {
  // Kept in a local that lives through the whole EnsureOwnTable call, which reads it for its error
  // text.
  const std::string statement = TableStatement();
  return EnsureOwnTable(ctx, {.name = "zarvo_lead_charges",
                              .statement = statement,
                              .grants = "SELECT, INSERT and DELETE",
                              .exists = [this](const base::Context& c) { return queries_->LeadChargesExists(c); },
                              .create = [this](const base::Context& c) { return queries_->CreateLeadCharges(c); }});
}

absl::StatusOr<Charge> LeadChargeRepository::ChargeLead(const base::Context& ctx, model::PrivilegeRowId row,
                                                        const LeadRef& lead) {
  auto r = queries_->ChargeLead(ctx, {.PrivilegeRow = row.Value(), .QueueKey = lead.QueueKey, .Digest = lead.Digest});
  if (!r.ok()) {
    // The same lead charged at this moment elsewhere (its record won): this
    // statement spent nothing.
    if (dal::IsUniqueViolation(r.status())) return Charge::kChargedBefore;
    return r.status();
  }
  // Checked first: a lead already recorded is kChargedBefore whatever ChargedNow says. Otherwise,
  // no use spent means the row had none left.
  if (r->ChargedBefore) return Charge::kChargedBefore;
  return r->ChargedNow ? Charge::kCharged : Charge::kNoneLeft;
}

absl::Status LeadChargeRepository::RefundLead(const base::Context& ctx, const LeadRef& lead) {
  // Only the lead's key and digest are set; the lock and the refund take the same parameters.
  const sqlcgen::ChargeLeadParams ref{.QueueKey = lead.QueueKey, .Digest = lead.Digest};
  return pool_->WithTx(ctx, [&](dal::DBTX& tx) {
    sqlcgen::Queries q(tx);
    // A first purchase of the account at the same moment must not add a row
    // beside the one this may create.
    if (absl::Status st = q.LockAccountOfCharge(ctx, ref); !st.ok()) return st;
    return q.RefundLead(ctx, ref, kCountedPrivilege, model::PrivilegeName(kCountedPrivilege));
  });
}

absl::StatusOr<int64_t> LeadChargeRepository::Purge(const base::Context& ctx, std::chrono::seconds retention) {
  int64_t total = 0;
  // Once ctx is done, returns the count so far rather than an error.
  while (!ctx.Done()) {
    auto n = queries_->PurgeLeadCharges(ctx, retention.count(), kPurgeBatch);
    if (!n.ok()) return n.status();
    total += *n;
    // A short batch means nothing older is left. For example, 25000 old rows take batches of
    // 10000, 10000 and 5000 for a total of 25000; exactly 20000 takes a third, empty statement.
    if (*n < kPurgeBatch) break;
  }
  return total;
}

}  // namespace repository::charges
