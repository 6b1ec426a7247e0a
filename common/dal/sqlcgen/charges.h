// The charges of leads (zarvo_lead_charges): the statements, their rows and
// the statement set that runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/pg.h"
#include "common/dal/sqlcgen/statement.h"
#include "common/model/time.h"

namespace sqlcgen {

inline constexpr Statement kCreateLeadCharges{"CreateLeadCharges", Kind::kExec, R"(-- name: CreateLeadCharges :exec
CREATE TABLE IF NOT EXISTS zarvo_lead_charges (queue_key text NOT NULL, digest text NOT NULL, privilege_id integer NOT NULL, account_id uuid NOT NULL, charged_at timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (queue_key, digest))
)"};

inline constexpr Statement kCreateLeadChargesIndex{"CreateLeadChargesIndex", Kind::kExec,
                                                   R"(-- name: CreateLeadChargesIndex :exec
CREATE INDEX IF NOT EXISTS zarvo_lead_charges_charged_at ON zarvo_lead_charges (charged_at)
)"};

inline constexpr Statement kLeadChargesExists{"LeadChargesExists", Kind::kOne, R"(-- name: LeadChargesExists :one
SELECT to_regclass('zarvo_lead_charges') IS NOT NULL AND to_regclass('zarvo_lead_charges_charged_at') IS NOT NULL
)"};

// Charges the lead ($2, $3) one use of the counted privilege row $1, unless it
// was charged before: the spend and its record in one statement, so neither is
// ever written without the other. Two statements charging the same lead at
// once cannot both succeed: the second INSERT fails on the key (23505) and
// takes its spend back with it. Gives (charged before, charged now); neither
// means no use was left (or $1 names no row).
inline constexpr Statement kChargeLead{"ChargeLead", Kind::kOne, R"(-- name: ChargeLead :one
WITH prior AS (
    SELECT 1 FROM zarvo_lead_charges WHERE queue_key = $2::text AND digest = $3::text
), spent AS (
    UPDATE privileges SET amount = amount - 1
    WHERE id = $1::integer AND amount > 0 AND NOT EXISTS (SELECT 1 FROM prior)
    RETURNING id, account_id
), charged AS (
    INSERT INTO zarvo_lead_charges (queue_key, digest, privilege_id, account_id)
    SELECT $2::text, $3::text, id, account_id FROM spent
    RETURNING 1
)
SELECT EXISTS (SELECT 1 FROM prior), EXISTS (SELECT 1 FROM charged)
)"};

// Gives back the use charged for the lead ($1, $2) after its mail could not go
// out, and deletes its record in the same statement: a use is given back at
// most once per charge. The charged row may be gone by then (the expiry
// worker deletes counted rows at 0): the use then goes to the account's first
// row of that privilege ($3), or to a new one (named $4), so a paid lead is
// never lost.
inline constexpr Statement kRefundLead{"RefundLead", Kind::kExec, R"(-- name: RefundLead :exec
WITH gone AS (
    DELETE FROM zarvo_lead_charges WHERE queue_key = $1::text AND digest = $2::text
    RETURNING privilege_id, account_id
), refunded AS (
    UPDATE privileges p SET amount = p.amount + 1 FROM gone WHERE p.id = gone.privilege_id
    RETURNING p.id
), topped AS (
    UPDATE privileges SET amount = amount + 1
    WHERE NOT EXISTS (SELECT 1 FROM refunded)
      AND id = (SELECT min(p.id) FROM privileges p, gone WHERE p.account_id = gone.account_id AND p.privilegeid = $3::text)
    RETURNING id
)
INSERT INTO privileges (privilegeid, account_id, privilege_name, amount)
SELECT $3::text, gone.account_id, $4::text, 1 FROM gone
WHERE NOT EXISTS (SELECT 1 FROM refunded) AND NOT EXISTS (SELECT 1 FROM topped)
)"};

// LockAccount for the account charged for the lead ($1, $2); nothing is
// locked when the lead has no charge.
inline constexpr Statement kLockAccountOfCharge{"LockAccountOfCharge", Kind::kExec,
                                                R"(-- name: LockAccountOfCharge :exec
SELECT pg_advisory_xact_lock(2053206646, ('x' || substr(md5(account_id::text), 1, 8))::bit(32)::int)
FROM zarvo_lead_charges WHERE queue_key = $1::text AND digest = $2::text
)"};

// Deletes up to $2 lead charge records older than $1 seconds; gives how many.
inline constexpr Statement kPurgeLeadCharges{"PurgeLeadCharges", Kind::kOne, R"(-- name: PurgeLeadCharges :one
WITH old AS (
    DELETE FROM zarvo_lead_charges WHERE ctid IN (
        SELECT ctid FROM zarvo_lead_charges
        WHERE charged_at < now() - $1::bigint * interval '1 second'
        LIMIT $2::integer)
    RETURNING 1
)
SELECT count(*) FROM old
)"};

// A lead by its queue key and the SHA-256 (hex) of its value; PrivilegeRow is
// the counted privilege row to spend (0: none).
struct ChargeLeadParams {
  int32_t PrivilegeRow = 0;
  std::string QueueKey;
  std::string Digest;
};

struct ChargeLeadRow {
  bool ChargedBefore = false;
  bool ChargedNow = false;
};

class LeadChargeQueries {
 public:
  explicit LeadChargeQueries(dal::DBTX& db) : db_(&db) {}

  absl::Status CreateLeadCharges(const base::Context& ctx);
  absl::StatusOr<bool> LeadChargesExists(const base::Context& ctx);
  absl::StatusOr<ChargeLeadRow> ChargeLead(const base::Context& ctx, const ChargeLeadParams& arg);
  absl::Status RefundLead(const base::Context& ctx, const ChargeLeadParams& arg, const std::string& privilegeID,
                          const std::string& privilegeName);
  absl::Status LockAccountOfCharge(const base::Context& ctx, const ChargeLeadParams& arg);
  absl::StatusOr<int64_t> PurgeLeadCharges(const base::Context& ctx, int64_t olderThanSeconds, int32_t limit);

 private:
  dal::DBTX* db_;
};

}  // namespace sqlcgen
