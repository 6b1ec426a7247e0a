// The fixed statements of the service and the statement set that runs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/pg.h"
#include "common/model/time.h"

namespace sqlcgen {

enum class Kind { kOne, kMany, kExec };

struct Statement {
  std::string_view name;
  Kind kind;
  std::string_view text;  // begins with its "-- name: X :kind" line
};

// ---- accounts and privileges ----

inline constexpr Statement kGetAccountAndPrivilegesByUserID{"GetAccountAndPrivilegesByUserID", Kind::kMany,
                                                      R"(-- name: GetAccountAndPrivilegesByUserID :many
SELECT
    a.id,
    a.user_id,
    a.created_at,
    COALESCE(p.ID,0),
    coalesce(p.privilegeid,''),
    coalesce(p.amount,0),
    coalesce(p.created_at,Now())
FROM
    account AS a
        LEFT JOIN privileges AS p ON a.id = p.account_id
WHERE
    a.user_id = $1
)"};

inline constexpr Statement kGetAccountWithPrivileges{"GetAccountWithPrivileges", Kind::kMany,
                                                     R"(-- name: GetAccountWithPrivileges :many
SELECT a.id, a.user_id, a.created_at, a.deleted,
       coalesce(p.id,0) AS privilege_id,
       coalesce(p.privilegeID,''),
       coalesce(p.privilege_name,''),
       coalesce(p.amount,0), coalesce(p.created_at,Now()) AS privilege_created_at
FROM account a
         LEFT JOIN privileges AS p ON a.id = p.account_id
WHERE a.user_id = $1
)"};

inline constexpr Statement kInsertPrivilege{"InsertPrivilege", Kind::kExec, R"(-- name: InsertPrivilege :exec
INSERT INTO privileges (privilegeID, account_id, privilege_name, amount, created_at) VALUES ($1, $2, $3, $4, $5)
)"};

inline constexpr Statement kUpdatePrivilege{"UpdatePrivilege", Kind::kExec, R"(-- name: UpdatePrivilege :exec
UPDATE privileges SET amount = $1, created_at = $2 WHERE account_id = $3 AND privilegeID = $4
)"};

// Adds days to a running day-based privilege: its start stays.
inline constexpr Statement kExtendPrivilege{"ExtendPrivilege", Kind::kExec, R"(-- name: ExtendPrivilege :exec
UPDATE privileges SET amount = $1 WHERE account_id = $2 AND privilegeID = $3
)"};

// A purchase reads the privileges of the account it writes inside its
// transaction, after the account's writer lock, and keeps the rows locked
// until it commits, so neither a spend nor an expiry delete can slip in
// between the read and the write. Whether the term of each still runs is
// decided by the database's clock, as the expiry worker decides it (written
// so that no amount overflows a timestamp).
inline constexpr Statement kLockPrivilegesOfAccount{"LockPrivilegesOfAccount", Kind::kMany,
                                                    R"(-- name: LockPrivilegesOfAccount :many
SELECT id, privilegeID, privilege_name, amount, created_at, NOW() - created_at <= amount * interval '1 day'
FROM privileges WHERE account_id = $1 ORDER BY id FOR UPDATE
)"};

// One writer per account: everything that creates or changes an account's
// privilege rows takes this transaction lock first, so two first purchases of
// one account (a FOR UPDATE finds no row to lock) never insert a row each, and
// a purchase, a refund and an expiry delete of one account follow one another.
// The key is the account id's hash in a class of its own (the two-key form of
// advisory locks never meets the one-key form other services may use); two
// accounts that share a hash only wait for each other.
inline constexpr Statement kLockAccount{"LockAccount", Kind::kExec, R"(-- name: LockAccount :exec
SELECT pg_advisory_xact_lock(2053206646, ('x' || substr(md5($1::uuid::text), 1, 8))::bit(32)::int)
)"};

// LockAccount for the account of the user $1, read in the same statement
// (a purchase names its buyer by user id); nothing is locked when there is no
// such account.
inline constexpr Statement kLockAccountOfUser{"LockAccountOfUser", Kind::kMany, R"(-- name: LockAccountOfUser :many
SELECT a.id, a.user_id, a.created_at, a.deleted
FROM account AS a,
     LATERAL (SELECT pg_advisory_xact_lock(2053206646, ('x' || substr(md5(a.id::text), 1, 8))::bit(32)::int)) AS l
WHERE a.user_id = $1
)"};

// LockAccount for the account that owns the privilege row $1 (the expiry
// worker knows rows, not accounts); nothing is locked when the row is gone.
inline constexpr Statement kLockAccountOfPrivilege{"LockAccountOfPrivilege", Kind::kExec,
                                                   R"(-- name: LockAccountOfPrivilege :exec
SELECT pg_advisory_xact_lock(2053206646, ('x' || substr(md5(account_id::text), 1, 8))::bit(32)::int)
FROM privileges WHERE id = $1
)"};

inline constexpr Statement kUpdatePrivilegeAmount{"UpdatePrivilegeAmount", Kind::kExec,
                                                  R"(-- name: UpdatePrivilegeAmount :exec
UPDATE privileges SET amount = $1 WHERE id = $2
)"};

inline constexpr Statement kDeletePrivilegeByID{"DeletePrivilegeByID", Kind::kExec,
                                                R"(-- name: DeletePrivilegeByID :exec
DELETE FROM privileges WHERE id = $1
)"};

// The expiry worker deletes a collected row only while it is still expired, so
// a top-up that landed after the collection keeps the row.
inline constexpr Statement kDeleteExpiredDayPrivilege{"DeleteExpiredDayPrivilege", Kind::kMany,
                                                      R"(-- name: DeleteExpiredDayPrivilege :many
DELETE FROM privileges WHERE id = $1 AND created_at + amount * interval '1 day' < NOW() RETURNING id
)"};

inline constexpr Statement kDeleteExpiredCountPrivilege{"DeleteExpiredCountPrivilege", Kind::kMany,
                                                        R"(-- name: DeleteExpiredCountPrivilege :many
DELETE FROM privileges WHERE id = $1 AND amount = 0 RETURNING id
)"};

inline constexpr Statement kGetExpiredDayPrivilege{"GetExpiredDayPrivilege", Kind::kMany,
                                                   R"(-- name: GetExpiredDayPrivilege :many
SELECT p.id, p.privilegeID, p.privilege_name, p.amount, p.created_at, a.user_id
FROM privileges p
         JOIN account a ON p.account_id = a.id
WHERE p.created_at + p.amount * interval '1 day' < NOW()
  AND p.privilegeID = $1
)"};

inline constexpr Statement kGetExpiredCountPrivilege{"GetExpiredCountPrivilege", Kind::kMany,
                                                     R"(-- name: GetExpiredCountPrivilege :many
SELECT p.id, p.privilegeID, p.privilege_name, p.amount, p.created_at, a.user_id
FROM privileges p
         JOIN account a ON p.account_id = a.id
WHERE p.amount = 0
  AND p.privilegeID = $1
)"};

inline constexpr Statement kGetLeadTarget{"GetLeadTarget", Kind::kMany, R"(-- name: GetLeadTarget :many
SELECT id, accountid, type, quizid, target, invitelink, deleted, createdat FROM leadtarget WHERE accountID = $1 AND quizID = $2 AND deleted=false
)"};

// ---- lead charges ----
//
// Each charged lead has a row in zarvo_lead_charges, keyed by its queue key
// and the SHA-256 of its value, written in the statement that spends its use:
// the row, not Redis, says whether a lead was paid for.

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

// The owner's lead targets for all quizzes (quiz id 0), then those for quiz $2:
// GetLeadTarget's two lists in one round trip.
inline constexpr Statement kGetLeadTargets{"GetLeadTargets", Kind::kMany, R"(-- name: GetLeadTargets :many
SELECT id, accountid, type, quizid, target, invitelink, deleted, createdat FROM (
    SELECT 0 AS part, id, accountid, type, quizid, target, invitelink, deleted, createdat FROM leadtarget WHERE accountID = $1 AND quizID = 0 AND deleted=false
    UNION ALL
    SELECT 1 AS part, id, accountid, type, quizid, target, invitelink, deleted, createdat FROM leadtarget WHERE accountID = $1 AND quizID = $2 AND deleted=false
) AS t ORDER BY part, id
)"};

// ---- quizzes and answers ----

inline constexpr Statement kGetQuizById{"GetQuizById", Kind::kOne, R"(-- name: GetQuizById :one
SELECT id, qid, accountid, deleted, archived, fingerprinting, repeatable, note_prevented, mail_notifications, unique_answers, super, group_id, name, description, config, status, limit_answers, due_to, time_of_passing, pausable, version, version_comment, parent_ids, created_at, updated_at, questions_count, answers_count, average_time_passing, sessions_count, gigachat FROM quiz WHERE id=$1 AND accountId=$2
)"};

inline constexpr Statement kGetQuizConfig{"GetQuizConfig", Kind::kOne, R"(-- name: GetQuizConfig :one
SELECT config, accountid FROM quiz WHERE id = $1 AND deleted = false
)"};

// A live quiz with its configuration: GetQuizConfig and GetQuizById in one
// round trip (the owner GetQuizById is asked with is the row's own).
inline constexpr Statement kGetQuizWithConfig{"GetQuizWithConfig", Kind::kOne, R"(-- name: GetQuizWithConfig :one
SELECT id, qid, accountid, deleted, archived, fingerprinting, repeatable, note_prevented, mail_notifications, unique_answers, super, group_id, name, description, config, status, limit_answers, due_to, time_of_passing, pausable, version, version_comment, parent_ids, created_at, updated_at, questions_count, answers_count, average_time_passing, sessions_count, gigachat FROM quiz WHERE id = $1 AND deleted = false
)"};

// GetAllAnswersByQuizID with the title, type and page of each answer's
// question, which that statement joins already, and whether that question
// belongs to the quiz $2 the caller expects: a session id is the producer's
// text, and a session of another quiz must not pass for this one's. (Every row
// is returned, so the caller tells a foreign session from an empty one.)
inline constexpr Statement kGetAllAnswersWithTitles{"GetAllAnswersWithTitles", Kind::kMany,
                                                    R"(-- name: GetAllAnswersWithTitles :many
SELECT DISTINCT ON (a.question_id)
    a.content, a.created_at, a.question_id, a.id,a.version, q.questiontype::Text as questiontype, quiz.qid,
    q.title, q.page, q.quiz_id = $2 AS of_quiz
FROM
    answer a
        JOIN
    question q ON a.question_id = q.id
        JOIN
    quiz ON q.quiz_id = quiz.id
WHERE
    a.session = $1 AND a.start = false AND a.deleted = false
ORDER BY
    a.question_id ASC, a.created_at DESC
)"};

// Everything the lead worker needs of one lead, in one round trip: the
// session $1's latest answer to each question (as GetAllAnswersWithTitles,
// with whether its question is of quiz $2), the live quiz $2 with its
// configuration, its owner's account with its privileges, and the owner's
// lead targets for all quizzes, then for quiz $2 (as GetLeadTargets). Each
// part's rows come in one shape, told apart by `part`:
//   0 answer:    ord question id, n1 answer id, n2 version, n3 page,
//                t1 content, t2 question type, t3 qid of quiz $2 (an answer of
//                another quiz is refused whatever its quiz), t4 title, at created,
//                flag of quiz $2
//   1 quiz:      ord quiz id, t1 owner (user id), t2 name, t3 configuration
//   2 privilege: ord privilege row (0 for an account without any), n1 amount,
//                t1 account id, t2 user id, t3 privilege id, at created
//   3, 4 target: ord target id, t1 type, t2 address
// in that order. No quiz row: the quiz is gone; no account row: the owner has
// no account.
inline constexpr Statement kGetLead{"GetLead", Kind::kMany, R"(-- name: GetLead :many
WITH q AS (
    SELECT id, qid, accountid, name, config FROM quiz WHERE id = $2::bigint AND deleted = false
)
SELECT part, ord, n1, n2, n3, t1, t2, t3, t4, at, flag FROM (
    SELECT * FROM (
        SELECT DISTINCT ON (a.question_id)
            0 AS part, a.question_id AS ord, a.id AS n1, a.version::bigint AS n2, q.page::bigint AS n3,
            a.content AS t1, q.questiontype::text AS t2, (SELECT qid::text FROM q) AS t3, q.title AS t4,
            a.created_at AS at, q.quiz_id = $2::bigint AS flag
        FROM answer a
            JOIN question q ON a.question_id = q.id
        WHERE a.session = $1::text AND a.start = false AND a.deleted = false
        ORDER BY a.question_id ASC, a.created_at DESC
    ) AS answers
    UNION ALL
    SELECT 1, id, NULL, NULL, NULL, accountid, name, config, NULL, NULL, NULL FROM q
    UNION ALL
    SELECT 2, coalesce(p.id, 0), p.amount, NULL, NULL, a.id::text, a.user_id, p.privilegeid, NULL, p.created_at, NULL
    FROM account a LEFT JOIN privileges p ON p.account_id = a.id
    WHERE a.user_id = (SELECT accountid FROM q)
    UNION ALL
    SELECT CASE WHEN t.quizid = 0 THEN 3 ELSE 4 END, t.id, NULL, NULL, NULL, t.type::text, t.target, NULL, NULL, NULL, NULL
    FROM leadtarget t
    WHERE t.accountid = (SELECT accountid FROM q) AND t.quizid IN (0, $2::bigint) AND t.deleted = false
) AS lead
ORDER BY part, ord
)"};

inline constexpr Statement kGetAllAnswersByQuizID{"GetAllAnswersByQuizID", Kind::kMany,
                                                  R"(-- name: GetAllAnswersByQuizID :many
SELECT DISTINCT ON (a.question_id)
    a.content, a.created_at, a.question_id, a.id,a.version, q.questiontype::Text as questiontype, quiz.qid
FROM
    answer a
        JOIN
    question q ON a.question_id = q.id
        JOIN
    quiz ON q.quiz_id = quiz.id
WHERE
    a.session = $1 AND a.start = false AND a.deleted = false
ORDER BY
    a.question_id ASC, a.created_at DESC
)"};

// ---- questions ----

inline constexpr Statement kGetQuestionTitle{"GetQuestionTitle", Kind::kOne, R"(-- name: GetQuestionTitle :one
SELECT title, questiontype,page FROM question WHERE id = $1
)"};

inline constexpr Statement kInsertQuestion{"InsertQuestion", Kind::kOne, R"(-- name: InsertQuestion :one
INSERT INTO question (
    quiz_id,
    title,
    description,
    questiontype,
    required,
    page,
    content,
    parent_ids,
    updated_at,
    session,
    auditory
)
VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)
    RETURNING id, created_at, updated_at
)"};

// InsertQuestion for many rows in one statement: $1 is a JSON array of
// objects named by the columns below (a missing or null one is NULL). Gives
// each row's id and times in the order of the array.
inline constexpr Statement kInsertQuestions{"InsertQuestions", Kind::kMany, R"(-- name: InsertQuestions :many
INSERT INTO question (
    quiz_id, title, description, questiontype, required, page, content, parent_ids, updated_at, session, auditory
)
SELECT r.quiz_id, r.title, r.description, r.questiontype, r.required, r.page, r.content, r.parent_ids,
       r.updated_at, r.session, r.auditory
FROM json_populate_recordset(NULL::question, $1::json) WITH ORDINALITY AS r
ORDER BY r.ordinality
    RETURNING id, created_at, updated_at
)"};

// ---- consumer offsets ----

// The service's own record of how far each Kafka consumer group got: per
// group, topic and partition, the offset of the next record to apply. A record
// changes the database in one transaction together with this row, so a record
// below next_offset was applied, whatever the broker's committed offsets say.
// Created at start when missing; the README gives the statement for operators.
inline constexpr Statement kCreateConsumerOffsets{"CreateConsumerOffsets", Kind::kExec,
                                                  R"(-- name: CreateConsumerOffsets :exec
CREATE TABLE IF NOT EXISTS zarvo_consumer_offsets (consumer_group text NOT NULL, topic text NOT NULL, partition integer NOT NULL, next_offset bigint NOT NULL, last_timestamp bigint, last_digest text, PRIMARY KEY (consumer_group, topic, partition))
)"};

// The columns added since the table was first made, for a table made before:
// the timestamp and digest of the record before next_offset, when the service
// applied it there (none for a start position), which tell whether the log
// read now is the one the offset belongs to.
inline constexpr Statement kAddConsumerOffsetsMarks{"AddConsumerOffsetsMarks", Kind::kExec,
                                                    R"(-- name: AddConsumerOffsetsMarks :exec
ALTER TABLE zarvo_consumer_offsets ADD COLUMN IF NOT EXISTS last_timestamp bigint, ADD COLUMN IF NOT EXISTS last_digest text
)"};

inline constexpr Statement kConsumerOffsetsExists{"ConsumerOffsetsExists", Kind::kOne,
                                                  R"(-- name: ConsumerOffsetsExists :one
SELECT to_regclass('zarvo_consumer_offsets') IS NOT NULL
)"};

// Claims the record at offset $4 inside the transaction that applies it: the
// partition's row is created or moved to $4 + 1 and comes back when the record
// was not applied yet; no row comes back when it was (next_offset is past it).
// Either way the row stays locked until the transaction ends, so a second
// member handling the same record waits, then finds it applied.
inline constexpr Statement kClaimRecordOffset{"ClaimRecordOffset", Kind::kMany, R"(-- name: ClaimRecordOffset :many
INSERT INTO zarvo_consumer_offsets AS o (consumer_group, topic, partition, next_offset, last_timestamp, last_digest)
VALUES ($1, $2, $3::integer, $4::bigint + 1, $5::bigint, $6::text)
ON CONFLICT (consumer_group, topic, partition) DO UPDATE
SET next_offset = EXCLUDED.next_offset, last_timestamp = EXCLUDED.last_timestamp, last_digest = EXCLUDED.last_digest
WHERE o.next_offset <= $4::bigint
RETURNING o.next_offset
)"};

inline constexpr Statement kGetConsumerOffsets{"GetConsumerOffsets", Kind::kMany, R"(-- name: GetConsumerOffsets :many
SELECT partition, next_offset, last_timestamp, last_digest FROM zarvo_consumer_offsets WHERE consumer_group = $1 AND topic = $2
)"};

// ---- the schema's indexes ----

// The indexes of the product's schema that this service's statements rely on,
// by table and leading column, each with the statements that need it: without
// them each of those statements reads its whole table. Gives those missing.
inline constexpr Statement kMissingIndexes{"MissingIndexes", Kind::kMany, R"(-- name: MissingIndexes :many
SELECT r.tbl, r.col, r.used_by FROM (VALUES
    ('answer', 'session', 'GetLead, GetAllAnswersWithTitles, GetAllAnswersByQuizID'),
    ('account', 'user_id', 'GetLead, GetAccountAndPrivilegesByUserID, GetAccountWithPrivileges, LockAccountOfUser'),
    ('privileges', 'account_id', 'GetLead, GetAccountAndPrivilegesByUserID, GetAccountWithPrivileges, LockPrivilegesOfAccount'),
    ('privileges', 'privilegeid', 'GetExpiredDayPrivilege, GetExpiredCountPrivilege'),
    ('leadtarget', 'accountid', 'GetLead, GetLeadTargets, GetLeadTarget'),
    ('question', 'quiz_id', 'the question list of a rewriting task')
) AS r(tbl, col, used_by)
WHERE NOT EXISTS (
    SELECT 1 FROM pg_index i
    JOIN pg_class t ON t.oid = i.indrelid
    JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = i.indkey[0]
    WHERE t.relname = r.tbl AND a.attname = r.col AND pg_table_is_visible(t.oid) AND i.indisvalid)
ORDER BY r.tbl, r.col
)"};

// Records $4 as the next offset of a partition the group has none of yet (the
// position a consumer starts at), so that every later member starts there
// too. Gives the partition's offset as it is stored now: $4, or the one a
// member that came first stored.
inline constexpr Statement kStartConsumerOffset{"StartConsumerOffset", Kind::kOne,
                                                R"(-- name: StartConsumerOffset :one
INSERT INTO zarvo_consumer_offsets AS o (consumer_group, topic, partition, next_offset)
VALUES ($1, $2, $3::integer, $4::bigint)
ON CONFLICT (consumer_group, topic, partition) DO UPDATE SET next_offset = o.next_offset
RETURNING o.next_offset
)"};

// Moves a partition's next offset from $4 to $5 (the partition's log was
// replaced and the group starts afresh in it), unless another member moved it
// meanwhile. Gives the offset as it is stored now; no row when there is none.
inline constexpr Statement kMoveConsumerOffset{"MoveConsumerOffset", Kind::kMany,
                                               R"(-- name: MoveConsumerOffset :many
UPDATE zarvo_consumer_offsets
SET next_offset = CASE WHEN next_offset = $4::bigint THEN $5::bigint ELSE next_offset END,
    last_timestamp = CASE WHEN next_offset = $4::bigint THEN NULL ELSE last_timestamp END,
    last_digest = CASE WHEN next_offset = $4::bigint THEN NULL ELSE last_digest END
WHERE consumer_group = $1 AND topic = $2 AND partition = $3::integer
RETURNING next_offset
)"};

// ---- parked leads to move back ----

// The service's own list of accounts whose parked leads are to go back to the
// delivery queue: a purchase records its account here in its transaction, and
// the row goes once a walk of the Redis key space has moved the account's
// parked keys back. The walk's SCAN cursor is kept with it, so a walk cut short
// goes on from there; `generation` grows with each purchase, which starts the
// walk afresh (a walk begun before it may miss a lead parked meanwhile).
// `redis_run_id` is the run id of the Redis server that gave the cursor: a
// cursor means nothing to another server, or to the same one restarted.
inline constexpr Statement kCreateParkedRequeues{"CreateParkedRequeues", Kind::kExec,
                                                 R"(-- name: CreateParkedRequeues :exec
CREATE TABLE IF NOT EXISTS zarvo_parked_requeues (account_id uuid PRIMARY KEY, scan_cursor text NOT NULL DEFAULT '0', generation bigint NOT NULL DEFAULT 1, created_at timestamptz NOT NULL DEFAULT now(), redis_run_id text NOT NULL DEFAULT '')
)"};

// The column added since the table was first made, for a table made before.
inline constexpr Statement kAddParkedRequeuesRunID{"AddParkedRequeuesRunID", Kind::kExec,
                                                   R"(-- name: AddParkedRequeuesRunID :exec
ALTER TABLE zarvo_parked_requeues ADD COLUMN IF NOT EXISTS redis_run_id text NOT NULL DEFAULT ''
)"};

// Whether table $1 has column $2 (asked before an ALTER, which only the
// table's owner may run even when the column is there).
inline constexpr Statement kOwnColumnExists{"OwnColumnExists", Kind::kOne, R"(-- name: OwnColumnExists :one
SELECT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass($1::text) AND attname = $2::text AND NOT attisdropped)
)"};

inline constexpr Statement kParkedRequeuesExists{"ParkedRequeuesExists", Kind::kOne,
                                                 R"(-- name: ParkedRequeuesExists :one
SELECT to_regclass('zarvo_parked_requeues') IS NOT NULL
)"};

inline constexpr Statement kRecordRequeue{"RecordRequeue", Kind::kExec, R"(-- name: RecordRequeue :exec
INSERT INTO zarvo_parked_requeues AS r (account_id) VALUES ($1)
ON CONFLICT (account_id) DO UPDATE SET scan_cursor = '0', generation = r.generation + 1
)"};

inline constexpr Statement kPendingRequeues{"PendingRequeues", Kind::kMany, R"(-- name: PendingRequeues :many
SELECT account_id, scan_cursor, generation, redis_run_id FROM zarvo_parked_requeues ORDER BY created_at, account_id LIMIT $1
)"};

// How many accounts are owed their parked leads, and how long (whole seconds)
// the longest has waited.
inline constexpr Statement kRequeueBacklog{"RequeueBacklog", Kind::kOne, R"(-- name: RequeueBacklog :one
SELECT count(*), COALESCE(EXTRACT(epoch FROM now() - min(created_at)), 0)::bigint FROM zarvo_parked_requeues
)"};

// The walk of $1 got to cursor $4 of the Redis server whose run id is $5
// from $3; nothing changes when a purchase started the walk afresh meanwhile,
// or another instance took it further.
inline constexpr Statement kAdvanceRequeue{"AdvanceRequeue", Kind::kMany, R"(-- name: AdvanceRequeue :many
UPDATE zarvo_parked_requeues SET scan_cursor = $4, redis_run_id = $5
WHERE account_id = $1 AND generation = $2::bigint AND scan_cursor = $3
RETURNING account_id
)"};

// The walk of $1 is over; the row stays when a purchase started it afresh meanwhile.
inline constexpr Statement kFinishRequeue{"FinishRequeue", Kind::kExec, R"(-- name: FinishRequeue :exec
DELETE FROM zarvo_parked_requeues WHERE account_id = $1 AND generation = $2::bigint
)"};

// ---- set-aside rewriting tasks ----

// Tasks that fail with "retry later": a row from a task's first failed try
// (set_aside_at NULL) counts its tries, and set_aside_at is set when the task
// was set aside past its deadline, in the transaction that claims its
// record's offset. Created at start when missing; the README gives the
// statement for operators.
inline constexpr Statement kCreateSetAsideTasks{"CreateSetAsideTasks", Kind::kExec,
                                                R"(-- name: CreateSetAsideTasks :exec
CREATE TABLE IF NOT EXISTS zarvo_set_aside_tasks (id bigserial PRIMARY KEY, consumer_group text NOT NULL, topic text NOT NULL, partition integer NOT NULL, record_offset bigint NOT NULL, message text NOT NULL, last_error text NOT NULL, tries integer NOT NULL DEFAULT 1, first_failure timestamptz NOT NULL DEFAULT now(), last_failure timestamptz NOT NULL DEFAULT now(), set_aside_at timestamptz, UNIQUE (consumer_group, topic, partition, record_offset))
)"};

inline constexpr Statement kSetAsideTasksExists{"SetAsideTasksExists", Kind::kOne,
                                                R"(-- name: SetAsideTasksExists :one
SELECT to_regclass('zarvo_set_aside_tasks') IS NOT NULL
)"};

// A try of the task at ($1, $2, $3, $4) failed with $6: counted, and how long
// it has been failing comes back, in milliseconds (no row for a task set
// aside already).
inline constexpr Statement kRecordTaskFailure{"RecordTaskFailure", Kind::kMany, R"(-- name: RecordTaskFailure :many
INSERT INTO zarvo_set_aside_tasks AS t (consumer_group, topic, partition, record_offset, message, last_error)
VALUES ($1, $2, $3::integer, $4::bigint, $5, $6)
ON CONFLICT (consumer_group, topic, partition, record_offset) DO UPDATE
SET tries = t.tries + 1, last_failure = now(), last_error = EXCLUDED.last_error
WHERE t.set_aside_at IS NULL
RETURNING (EXTRACT(epoch FROM now() - t.first_failure) * 1000)::bigint
)"};

// Inside the transaction that claims the task's record: it is set aside.
inline constexpr Statement kSetAsideTask{"SetAsideTask", Kind::kMany, R"(-- name: SetAsideTask :many
UPDATE zarvo_set_aside_tasks SET set_aside_at = now()
WHERE consumer_group = $1 AND topic = $2 AND partition = $3::integer AND record_offset = $4::bigint
  AND set_aside_at IS NULL
RETURNING id
)"};

// Inside the transaction that stores the task's copies: its failures are over.
inline constexpr Statement kForgetTaskFailures{"ForgetTaskFailures", Kind::kExec,
                                               R"(-- name: ForgetTaskFailures :exec
DELETE FROM zarvo_set_aside_tasks
WHERE consumer_group = $1 AND topic = $2 AND partition = $3::integer AND record_offset = $4::bigint
  AND set_aside_at IS NULL
)"};

// Every row, set aside or still failing, the oldest first; times in UTC.
inline constexpr Statement kListSetAsideTasks{"ListSetAsideTasks", Kind::kMany, R"(-- name: ListSetAsideTasks :many
SELECT id, consumer_group, topic, partition, record_offset, message, last_error, tries,
       to_char(first_failure AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
       to_char(last_failure AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
       to_char(set_aside_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"')
FROM zarvo_set_aside_tasks ORDER BY id
)"};

// Inside the transaction that stores a retried task's copies: the set-aside
// task $1 is taken; no row when it is not there (retried already).
inline constexpr Statement kTakeSetAsideTask{"TakeSetAsideTask", Kind::kMany, R"(-- name: TakeSetAsideTask :many
DELETE FROM zarvo_set_aside_tasks WHERE id = $1::bigint AND set_aside_at IS NOT NULL RETURNING id
)"};

// A retry of the set-aside task $1 failed with $2.
inline constexpr Statement kSetAsideTaskFailedAgain{"SetAsideTaskFailedAgain", Kind::kExec,
                                                    R"(-- name: SetAsideTaskFailedAgain :exec
UPDATE zarvo_set_aside_tasks SET tries = tries + 1, last_failure = now(), last_error = $2 WHERE id = $1::bigint
)"};

// ---- purchases waiting for their account ----

// A purchase whose buyer has no account yet is kept here, written in the
// transaction that claims its record's offset, so its partition goes on; a
// periodic job applies it once the account appears, deleting the row in the
// transaction that grants it. Keyed by the record's position, so a record is
// kept once. `privileges` holds the purchase's privileges of this service as
// JSON: [{"privilege_id": "quizCnt", "amount": 3}, ...].
inline constexpr Statement kCreatePendingPurchases{"CreatePendingPurchases", Kind::kExec,
                                                   R"(-- name: CreatePendingPurchases :exec
CREATE TABLE IF NOT EXISTS zarvo_pending_purchases (consumer_group text NOT NULL, topic text NOT NULL, partition integer NOT NULL, record_offset bigint NOT NULL, user_id text NOT NULL, privileges text NOT NULL, created_at timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (consumer_group, topic, partition, record_offset))
)"};

inline constexpr Statement kPendingPurchasesExists{"PendingPurchasesExists", Kind::kOne,
                                                   R"(-- name: PendingPurchasesExists :one
SELECT to_regclass('zarvo_pending_purchases') IS NOT NULL
)"};

inline constexpr Statement kStorePendingPurchase{"StorePendingPurchase", Kind::kExec,
                                                 R"(-- name: StorePendingPurchase :exec
INSERT INTO zarvo_pending_purchases (consumer_group, topic, partition, record_offset, user_id, privileges)
VALUES ($1, $2, $3::integer, $4::bigint, $5, $6)
ON CONFLICT DO NOTHING
)"};

// The purchases kept whose buyer's account exists now, the oldest first.
inline constexpr Statement kReadyPendingPurchases{"ReadyPendingPurchases", Kind::kMany,
                                                  R"(-- name: ReadyPendingPurchases :many
SELECT p.consumer_group, p.topic, p.partition, p.record_offset, p.user_id, p.privileges
FROM zarvo_pending_purchases p
WHERE EXISTS (SELECT 1 FROM account a WHERE a.user_id = p.user_id)
ORDER BY p.created_at, p.record_offset
LIMIT $1
)"};

// Inside the transaction that grants it: the kept purchase is gone once that
// commits. No row comes back when another transaction took it first (the row
// stays locked until this one ends, so a second waits, then finds none).
inline constexpr Statement kTakePendingPurchase{"TakePendingPurchase", Kind::kMany,
                                                R"(-- name: TakePendingPurchase :many
DELETE FROM zarvo_pending_purchases
WHERE consumer_group = $1 AND topic = $2 AND partition = $3::integer AND record_offset = $4::bigint
RETURNING 1
)"};

// How many purchases wait, and the age of the oldest in whole seconds.
inline constexpr Statement kPendingPurchaseStats{"PendingPurchaseStats", Kind::kOne,
                                                 R"(-- name: PendingPurchaseStats :one
SELECT count(*), COALESCE(floor(EXTRACT(epoch FROM now() - min(created_at))), 0)::bigint FROM zarvo_pending_purchases
)"};

// ---- maintenance ----

inline constexpr Statement kWorkerTimeoutProcess{"WorkerTimeoutProcess", Kind::kExec,
                                                 R"(-- name: WorkerTimeoutProcess :exec
UPDATE quiz SET status = 'timeout' WHERE deleted = false AND due_to <> 0 AND due_to < EXTRACT(epoch FROM CURRENT_TIMESTAMP)
)"};

inline constexpr Statement kWorkerStatProcess{"WorkerStatProcess", Kind::kExec, R"(-- name: WorkerStatProcess :exec
WITH answer_aggregates AS (
    SELECT
        quiz_id,
        COUNT(DISTINCT session) AS unique_true_answers_count
    FROM
        answer
    WHERE
        result = TRUE
    GROUP BY
        quiz_id
),
     question_aggregates AS (
         SELECT
             q.id AS quiz_id,
             COUNT(qs.id) AS total_questions
         FROM
             quiz q
                 INNER JOIN
             question qs ON q.id = qs.quiz_id
         WHERE
             q.deleted = false
           AND q.archived = false
           AND qs.deleted = false
         GROUP BY
             q.id
     ),
     session_times_aggregates AS (
         SELECT
             quiz_id, COUNT(session) as sess,
             AVG(extract(epoch FROM session_time)) AS average_session_time
         FROM (
                  SELECT
                      quiz_id,
                      session,
                      (MAX(created_at) - MIN(created_at)) AS session_time
                  FROM
                      answer
                  GROUP BY
                      quiz_id,
                      session
              ) AS all_sessions
         GROUP BY
             quiz_id
     )
UPDATE quiz q
SET
    questions_count = COALESCE(qa.total_questions, 0),
    answers_count = COALESCE(aa.unique_true_answers_count, 0),
    average_time_passing = COALESCE(sta.average_session_time, 0),
    sessions_count = COALESCE(sta.sess,0)
FROM
    (SELECT id, qid, accountid, deleted, archived, fingerprinting, repeatable, note_prevented, mail_notifications, unique_answers, super, group_id, name, description, config, status, limit_answers, due_to, time_of_passing, pausable, version, version_comment, parent_ids, created_at, updated_at, questions_count, answers_count, average_time_passing, sessions_count, gigachat FROM quiz WHERE deleted = FALSE AND archived = FALSE) q_sub
        LEFT JOIN answer_aggregates aa ON q_sub.id = aa.quiz_id
        LEFT JOIN question_aggregates qa ON q_sub.id = qa.quiz_id
        LEFT JOIN session_times_aggregates sta ON q_sub.id = sta.quiz_id
WHERE
    q.id = q_sub.id
)"};

// Every fixed statement, for checks over the whole set.
inline constexpr Statement kAllStatements[] = {
    kGetAccountAndPrivilegesByUserID, kGetAccountWithPrivileges, kInsertPrivilege, kUpdatePrivilege, kExtendPrivilege,
    kUpdatePrivilegeAmount,     kDeletePrivilegeByID,      kGetExpiredDayPrivilege, kGetExpiredCountPrivilege,
    kGetLeadTarget,             kGetQuizById,              kGetQuizConfig,          kGetAllAnswersByQuizID,
    kGetQuestionTitle,          kInsertQuestion, kInsertQuestions,           kWorkerStatProcess,      kWorkerTimeoutProcess,
    kGetLeadTargets,            kGetQuizWithConfig,
    kGetAllAnswersWithTitles,   kGetLead, kDeleteExpiredDayPrivilege, kDeleteExpiredCountPrivilege, kLockPrivilegesOfAccount,
    kCreateConsumerOffsets,     kConsumerOffsetsExists,    kClaimRecordOffset,      kGetConsumerOffsets,
    kCreateLeadCharges,         kCreateLeadChargesIndex,   kLeadChargesExists,      kChargeLead,
    kRefundLead,                kPurgeLeadCharges,         kMissingIndexes,         kLockAccountOfCharge,
    kLockAccount,               kLockAccountOfUser,        kLockAccountOfPrivilege,   kStartConsumerOffset,    kMoveConsumerOffset,
    kCreateParkedRequeues,      kParkedRequeuesExists,     kRecordRequeue,          kPendingRequeues,
    kAdvanceRequeue,            kFinishRequeue,            kAddParkedRequeuesRunID, kOwnColumnExists,
    kRequeueBacklog,            kAddConsumerOffsetsMarks,
    kCreatePendingPurchases,    kPendingPurchasesExists,   kStorePendingPurchase,   kReadyPendingPurchases,
    kTakePendingPurchase,       kPendingPurchaseStats,
    kCreateSetAsideTasks,       kSetAsideTasksExists,      kRecordTaskFailure,      kSetAsideTask,
    kForgetTaskFailures,        kListSetAsideTasks,        kTakeSetAsideTask,       kSetAsideTaskFailedAgain,
};

// ---- row and parameter records ----

struct GetAccountAndPrivilegesByUserIDRow {
  dal::UUID ID;
  std::string UserID;
  model::Time CreatedAt;
  int32_t ID_2 = 0;
  std::string Privilegeid;
  int32_t Amount = 0;
  model::Time CreatedAt_2;
};

struct GetAccountWithPrivilegesRow {
  dal::UUID ID;
  std::string UserID;
  model::Time CreatedAt;
  bool Deleted = false;
  int32_t PrivilegeID = 0;
  std::string Privilegeid;
  std::string PrivilegeName;
  int32_t Amount = 0;
  model::Time PrivilegeCreatedAt;
};

struct GetExpiredPrivilegeRow {
  int32_t ID = 0;
  std::string Privilegeid;
  std::string PrivilegeName;
  int32_t Amount = 0;
  model::Time CreatedAt;
  std::string UserID;
};
using GetExpiredDayPrivilegeRow = GetExpiredPrivilegeRow;
using GetExpiredCountPrivilegeRow = GetExpiredPrivilegeRow;

struct Leadtarget {
  int64_t ID = 0;
  std::string Accountid;
  std::string Type;  // raw value of the enumerated column
  int32_t Quizid = 0;
  std::string Target;
  std::string Invitelink;
  bool Deleted = false;
  model::Time Createdat;
};

struct InsertPrivilegeParams {
  std::string Privilegeid;
  dal::UUID AccountID;
  std::string PrivilegeName;
  int32_t Amount = 0;
  model::Time CreatedAt;
};

struct UpdatePrivilegeParams {
  int32_t Amount = 0;
  model::Time CreatedAt;
  dal::UUID AccountID;
  std::string Privilegeid;
};

struct ExtendPrivilegeParams {
  int32_t Amount = 0;
  dal::UUID AccountID;
  std::string Privilegeid;
};

struct LockAccountOfUserRow {
  dal::UUID ID;
  std::string UserID;
  model::Time CreatedAt;
  bool Deleted = false;
};

struct LockPrivilegesOfAccountRow {
  int32_t ID = 0;
  std::string Privilegeid;
  std::string PrivilegeName;
  int32_t Amount = 0;
  model::Time CreatedAt;
  // False once the term of a day-based privilege has run out.
  bool Running = false;
};

struct UpdatePrivilegeAmountParams {
  int32_t Amount = 0;
  int32_t ID = 0;
};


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

struct GetLeadTargetParams {
  std::string Accountid;
  int32_t Quizid = 0;
};

// The quiz row of GetQuizById.
struct Quiz {
  int64_t ID = 0;
  std::optional<dal::UUID> Qid;
  std::string Accountid;
  std::optional<bool> Deleted;
  std::optional<bool> Archived;
  std::optional<bool> Fingerprinting;
  std::optional<bool> Repeatable;
  std::optional<bool> NotePrevented;
  std::optional<bool> MailNotifications;
  std::optional<bool> UniqueAnswers;
  std::optional<bool> Super;
  std::optional<int64_t> GroupID;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> Config;
  std::string Status;
  std::optional<int32_t> LimitAnswers;
  std::optional<int32_t> DueTo;
  std::optional<int32_t> TimeOfPassing;
  std::optional<bool> Pausable;
  std::optional<int16_t> Version;
  std::optional<std::string> VersionComment;
  std::vector<int32_t> ParentIds;
  std::optional<model::Time> CreatedAt;
  std::optional<model::Time> UpdatedAt;
  std::optional<int32_t> QuestionsCount;
  std::optional<int32_t> AnswersCount;
  std::optional<int32_t> AverageTimePassing;
  std::optional<int32_t> SessionsCount;
  bool Gigachat = false;
};

struct GetQuizConfigRow {
  std::optional<std::string> Config;
  std::string Accountid;
};

struct GetAllAnswersByQuizIDRow {
  std::optional<std::string> Content;
  std::optional<model::Time> CreatedAt;
  int64_t QuestionID = 0;
  int64_t ID = 0;
  int32_t Version = 0;
  std::string Questiontype;
  std::optional<dal::UUID> Qid;
};

struct GetAllAnswersWithTitlesRow {
  GetAllAnswersByQuizIDRow Answer;
  std::string Title;
  std::optional<int16_t> Page;
  bool OfQuiz = false;  // the answer's question belongs to the quiz asked for
};

// One row of GetLead; which columns are set depends on its part.
struct GetLeadRow {
  int32_t Part = 0;
  int64_t Ord = 0;
  std::optional<int64_t> N1, N2, N3;
  std::optional<std::string> T1, T2, T3, T4;
  std::optional<model::Time> At;
  std::optional<bool> Flag;
};

struct GetQuestionTitleRow {
  std::string Title;
  std::string Questiontype;  // raw value of the enumerated column
  std::optional<int16_t> Page;
};

struct InsertQuestionParams {
  int64_t QuizID = 0;
  std::string Title;
  std::optional<std::string> Description;
  std::string Questiontype;
  std::optional<bool> Required;
  std::optional<int16_t> Page;
  std::optional<std::string> Content;
  std::optional<std::vector<int32_t>> ParentIds;
  std::optional<model::Time> UpdatedAt;
  std::string Session;
  int64_t Auditory = 0;
};

struct InsertQuestionRow {
  int64_t ID = 0;
  std::optional<model::Time> CreatedAt;
  std::optional<model::Time> UpdatedAt;
};

struct ConsumerOffsetParams {
  std::string ConsumerGroup;
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
  // ClaimRecordOffset: the record's timestamp and digest.
  std::optional<int64_t> Timestamp;
  std::optional<std::string> Digest;
};

struct MissingIndexRow {
  std::string Table;
  std::string Column;
  std::string UsedBy;  // the statements that read the whole table without it
};

struct GetConsumerOffsetsRow {
  int32_t Partition = 0;
  int64_t NextOffset = 0;
  std::optional<int64_t> LastTimestamp;
  std::optional<std::string> LastDigest;
};

struct MoveConsumerOffsetParams {
  std::string ConsumerGroup;
  std::string Topic;
  int32_t Partition = 0;
  int64_t From = 0;
  int64_t To = 0;
};

struct ParkedRequeue {
  dal::UUID AccountID;
  std::string ScanCursor;
  int64_t Generation = 0;
  std::string RedisRunID;
};

struct TaskPositionParams {
  std::string ConsumerGroup;
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
};

struct SetAsideTaskRow {
  int64_t ID = 0;
  std::string ConsumerGroup;
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
  std::string Message;
  std::string LastError;
  int32_t Tries = 0;
  std::string FirstFailure;
  std::string LastFailure;
  std::optional<std::string> SetAsideAt;  // none while the task is still tried
};

struct PendingPurchaseRow {
  ConsumerOffsetParams Position;  // where the record was read
  std::string UserID;
  std::string Privileges;  // JSON
};

struct PendingPurchaseStatsRow {
  int64_t Count = 0;
  int64_t OldestAgeSeconds = 0;
};

// The statement set over one DBTX (the pool).
class Queries {
 public:
  explicit Queries(dal::DBTX& db) : db_(&db) {}

  absl::StatusOr<std::vector<GetAccountAndPrivilegesByUserIDRow>> GetAccountAndPrivilegesByUserID(const base::Context& ctx,
                                                                                      const std::string& userID);
  absl::StatusOr<std::vector<GetAccountWithPrivilegesRow>> GetAccountWithPrivileges(const base::Context& ctx,
                                                                                    const std::string& userID);
  absl::Status InsertPrivilege(const base::Context& ctx, const InsertPrivilegeParams& arg);
  absl::Status UpdatePrivilege(const base::Context& ctx, const UpdatePrivilegeParams& arg);
  absl::Status UpdatePrivilegeAmount(const base::Context& ctx, const UpdatePrivilegeAmountParams& arg);
  absl::Status ExtendPrivilege(const base::Context& ctx, const ExtendPrivilegeParams& arg);
  absl::StatusOr<std::vector<LockPrivilegesOfAccountRow>> LockPrivilegesOfAccount(const base::Context& ctx,
                                                                                  const dal::UUID& accountID);
  absl::StatusOr<std::vector<LockAccountOfUserRow>> LockAccountOfUser(const base::Context& ctx,
                                                                      const std::string& userID);
  absl::Status DeletePrivilegeByID(const base::Context& ctx, int32_t id);
  // True when the row was still expired and is now deleted.
  absl::StatusOr<bool> DeleteExpiredDayPrivilege(const base::Context& ctx, int32_t id);
  absl::StatusOr<bool> DeleteExpiredCountPrivilege(const base::Context& ctx, int32_t id);
  absl::StatusOr<std::vector<GetExpiredDayPrivilegeRow>> GetExpiredDayPrivilege(const base::Context& ctx,
                                                                                const std::string& privilegeID);
  absl::StatusOr<std::vector<GetExpiredCountPrivilegeRow>> GetExpiredCountPrivilege(const base::Context& ctx,
                                                                                    const std::string& privilegeID);
  absl::StatusOr<std::vector<Leadtarget>> GetLeadTarget(const base::Context& ctx, const GetLeadTargetParams& arg);
  // The amount left after the spend; the no-rows error when none was left.
  absl::Status CreateLeadCharges(const base::Context& ctx);
  absl::StatusOr<bool> LeadChargesExists(const base::Context& ctx);
  absl::StatusOr<ChargeLeadRow> ChargeLead(const base::Context& ctx, const ChargeLeadParams& arg);
  absl::Status RefundLead(const base::Context& ctx, const ChargeLeadParams& arg, const std::string& privilegeID,
                          const std::string& privilegeName);
  absl::StatusOr<std::vector<MissingIndexRow>> MissingIndexes(const base::Context& ctx);
  absl::Status LockAccountOfCharge(const base::Context& ctx, const ChargeLeadParams& arg);
  absl::StatusOr<int64_t> PurgeLeadCharges(const base::Context& ctx, int64_t olderThanSeconds, int32_t limit);
  absl::StatusOr<std::vector<Leadtarget>> GetLeadTargets(const base::Context& ctx, const GetLeadTargetParams& arg);

  absl::StatusOr<Quiz> GetQuizById(const base::Context& ctx, int64_t id, const std::string& accountId);
  absl::StatusOr<GetQuizConfigRow> GetQuizConfig(const base::Context& ctx, int64_t id);
  absl::StatusOr<Quiz> GetQuizWithConfig(const base::Context& ctx, int64_t id);
  absl::StatusOr<std::vector<GetAllAnswersWithTitlesRow>> GetAllAnswersWithTitles(const base::Context& ctx,
                                                                                   const std::string& session,
                                                                                   int64_t quizID);
  absl::StatusOr<std::vector<GetLeadRow>> GetLead(const base::Context& ctx, const std::string& session,
                                                  int64_t quizID);
  absl::StatusOr<std::vector<GetAllAnswersByQuizIDRow>> GetAllAnswersByQuizID(const base::Context& ctx,
                                                                               const std::string& session);

  absl::StatusOr<GetQuestionTitleRow> GetQuestionTitle(const base::Context& ctx, int64_t id);
  absl::StatusOr<InsertQuestionRow> InsertQuestion(const base::Context& ctx, const InsertQuestionParams& arg);
  // One row per element of `args`, in their order.
  absl::StatusOr<std::vector<InsertQuestionRow>> InsertQuestions(const base::Context& ctx,
                                                                const std::vector<InsertQuestionParams>& args);

  // Runs the table's DDL (not prepared: it runs once per start).
  absl::Status CreateConsumerOffsets(const base::Context& ctx);
  absl::StatusOr<bool> ConsumerOffsetsExists(const base::Context& ctx);
  // True when the record was not applied yet and is now claimed.
  absl::StatusOr<bool> ClaimRecordOffset(const base::Context& ctx, const ConsumerOffsetParams& arg);
  absl::StatusOr<std::vector<GetConsumerOffsetsRow>> GetConsumerOffsets(const base::Context& ctx,
                                                                        const std::string& consumerGroup,
                                                                        const std::string& topic);

  // The next offset now stored for the partition (arg.Offset, or the one stored first).
  absl::StatusOr<int64_t> StartConsumerOffset(const base::Context& ctx, const ConsumerOffsetParams& arg);
  // The next offset now stored for the partition; none when it has no row.
  absl::StatusOr<std::optional<int64_t>> MoveConsumerOffset(const base::Context& ctx,
                                                            const MoveConsumerOffsetParams& arg);

  absl::Status LockAccount(const base::Context& ctx, const dal::UUID& accountID);
  absl::Status LockAccountOfPrivilege(const base::Context& ctx, int32_t id);

  absl::Status CreateParkedRequeues(const base::Context& ctx);
  absl::StatusOr<bool> ParkedRequeuesExists(const base::Context& ctx);
  absl::Status RecordRequeue(const base::Context& ctx, const dal::UUID& accountID);
  absl::StatusOr<std::vector<ParkedRequeue>> PendingRequeues(const base::Context& ctx, int32_t limit);
  // True when the cursor was moved.
  absl::StatusOr<bool> AdvanceRequeue(const base::Context& ctx, const ParkedRequeue& from, const std::string& cursor,
                                      const std::string& runID);
  absl::Status FinishRequeue(const base::Context& ctx, const dal::UUID& accountID, int64_t generation);
  absl::Status AddParkedRequeuesRunID(const base::Context& ctx);
  absl::Status AddConsumerOffsetsMarks(const base::Context& ctx);
  absl::StatusOr<bool> OwnColumnExists(const base::Context& ctx, const std::string& table, const std::string& column);
  // Accounts owed their leads, and the longest wait in seconds.
  absl::StatusOr<std::pair<int64_t, int64_t>> RequeueBacklog(const base::Context& ctx);

  absl::Status CreateSetAsideTasks(const base::Context& ctx);
  absl::StatusOr<bool> SetAsideTasksExists(const base::Context& ctx);
  // How long the task has been failing; none when it is set aside already.
  absl::StatusOr<std::optional<std::chrono::milliseconds>> RecordTaskFailure(const base::Context& ctx,
                                                                             const TaskPositionParams& at,
                                                                             const std::string& message,
                                                                             const std::string& lastError);
  // The id of the row set aside; none when there was no failing row.
  absl::StatusOr<std::optional<int64_t>> SetAsideTask(const base::Context& ctx, const TaskPositionParams& at);
  absl::Status ForgetTaskFailures(const base::Context& ctx, const TaskPositionParams& at);
  absl::StatusOr<std::vector<SetAsideTaskRow>> ListSetAsideTasks(const base::Context& ctx);
  // True when the set-aside task was there and is now taken.
  absl::StatusOr<bool> TakeSetAsideTask(const base::Context& ctx, int64_t id);
  absl::Status SetAsideTaskFailedAgain(const base::Context& ctx, int64_t id, const std::string& lastError);

  absl::Status CreatePendingPurchases(const base::Context& ctx);
  absl::StatusOr<bool> PendingPurchasesExists(const base::Context& ctx);
  absl::Status StorePendingPurchase(const base::Context& ctx, const PendingPurchaseRow& arg);
  absl::StatusOr<std::vector<PendingPurchaseRow>> ReadyPendingPurchases(const base::Context& ctx, int32_t limit);
  // True when this transaction took the row.
  absl::StatusOr<bool> TakePendingPurchase(const base::Context& ctx, const ConsumerOffsetParams& pos);
  absl::StatusOr<PendingPurchaseStatsRow> PendingPurchaseStats(const base::Context& ctx);

  absl::Status WorkerStatProcess(const base::Context& ctx);
  absl::Status WorkerTimeoutProcess(const base::Context& ctx);

 private:
  dal::DBTX* db_;
};

inline Queries New(dal::DBTX& db) { return Queries(db); }

}  // namespace sqlcgen
