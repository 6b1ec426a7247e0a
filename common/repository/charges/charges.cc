#include "common/repository/charges/charges.h"

#include <openssl/evp.h>

#include "base/errors.h"
#include "common/dal/pg.h"
#include "fmt/format.h"

namespace repository::charges {

namespace {

// Rows a purge deletes per statement.
constexpr int32_t kPurgeBatch = 10000;
constexpr char kCountedPrivilege[] = "quizCnt";

std::string_view Body(std::string_view text) {
  text.remove_prefix(text.find('\n') + 1);  // the "-- name:" line
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string DigestOf(std::string_view value) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(value.data(), value.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned int i = 0; i < n; i++) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string TableStatement() {
  return fmt::format("{}; {}", Body(sqlcgen::kCreateLeadCharges.text), Body(sqlcgen::kCreateLeadChargesIndex.text));
}

absl::Status LeadChargeRepository::EnsureTable(const base::Context& ctx) {
  auto exists = queries_->LeadChargesExists(ctx);
  if (!exists.ok()) return exists.status();
  if (*exists) return absl::OkStatus();
  absl::Status created = queries_->CreateLeadCharges(ctx);
  if (created.ok()) return created;
  // Another instance starting at the same moment may have created it.
  exists = queries_->LeadChargesExists(ctx);
  if (exists.ok() && *exists) return absl::OkStatus();
  // No answer is not the operator's to mend by hand; a refusal by the server
  // (a role without CREATE on the schema) is.
  if (base::RetryLater(created) && base::KindOf(created) != base::ErrorKind::kServerError) return created;
  return base::WithKind(
      absl::FailedPreconditionError(
          "table zarvo_lead_charges is missing and cannot be created (" + std::string(created.message()) +
          "); create it as a role that may, and grant this service SELECT, INSERT and DELETE on it: " +
          TableStatement()),
      base::ErrorKind::kRefused);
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
  if (r->ChargedBefore) return Charge::kChargedBefore;
  return r->ChargedNow ? Charge::kCharged : Charge::kNoneLeft;
}

absl::Status LeadChargeRepository::RefundLead(const base::Context& ctx, const LeadRef& lead) {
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
  while (!ctx.Done()) {
    auto n = queries_->PurgeLeadCharges(ctx, retention.count(), kPurgeBatch);
    if (!n.ok()) return n.status();
    total += *n;
    if (*n < kPurgeBatch) break;
  }
  return total;
}

}  // namespace repository::charges
