/*
 * Implements the Queries statement set. Each method binds its arguments in placeholder order, runs
 * one statement defined in sqlcgen, and reads the result through one of three local helpers: Many
 * for all rows, One for the first row, and Exec for the status alone. Schema statements go
 * unprepared through db_->Exec, and the two expired-privilege deletes go through db_->Query. The
 * rest are prepared under the statement's name. Methods that only need to know whether a row came
 * back test Rows() directly. InsertQuestions packs its whole batch into one JSON parameter and
 * checks how many rows were written.
 */
#include "common/dal/sqlcgen/queries.h"

#include "base/errors.h"
#include "fmt/format.h"
#include "nlohmann/json.hpp"

namespace sqlcgen {

namespace {

using dal::Arg;
using dal::Param;

// "many": every row in the server's order; a row that cannot be read fails the whole call.
template <class Row, class ScanFn>
absl::StatusOr<std::vector<Row>> Many(dal::DBTX& db, const base::Context& ctx, const Statement& st,
                                      const std::vector<Param>& args, ScanFn scan) {
  // Passes both the statement's name and text to QueryPrepared. The arguments are positional, so
  // args[0] fills $1.
  auto res = db.QueryPrepared(ctx, st.name, st.text, args);
  if (!res.ok()) return res.status();
  std::vector<Row> rows;
  // Reserves the full row count up front so the loop's push_back never reallocates.
  rows.reserve(res->Rows());
  for (int i = 0; i < res->Rows(); ++i) {
    Row r;
    if (absl::Status s = scan(*res, i, r); !s.ok()) return s;
    rows.push_back(std::move(r));
  }
  return rows;
}

// "one": the single row; no row is the no-rows error.
template <class Row, class ScanFn>
absl::StatusOr<Row> One(dal::DBTX& db, const base::Context& ctx, const Statement& st, const std::vector<Param>& args,
                        ScanFn scan) {
  auto res = db.QueryPrepared(ctx, st.name, st.text, args);
  if (!res.ok()) return res.status();
  // Only row 0 is scanned. Any further rows are ignored without error.
  if (res->Rows() == 0) return dal::ErrNoRows();
  Row r;
  if (absl::Status s = scan(*res, 0, r); !s.ok()) return s;
  return r;
}

// "exec": the statement's error or none.
absl::Status Exec(dal::DBTX& db, const base::Context& ctx, const Statement& st, const std::vector<Param>& args) {
  // Rows the statement returns are dropped. Callers that need to know whether one came back use
  // QueryPrepared and Rows() themselves.
  return db.QueryPrepared(ctx, st.name, st.text, args).status();
}

}  // namespace

// Columns are read by position. ID_2 and CreatedAt_2 take the second ID and created-at columns of
// the result, so reordering the statement's select list requires reordering this scan.
absl::StatusOr<std::vector<GetAccountAndPrivilegesByUserIDRow>> Queries::GetAccountAndPrivilegesByUserID(
    const base::Context& ctx, const std::string& userID) {
  return Many<GetAccountAndPrivilegesByUserIDRow>(
      *db_, ctx, kGetAccountAndPrivilegesByUserID, {Arg(userID)},
      [](const dal::Result& r, int i, GetAccountAndPrivilegesByUserIDRow& x) {
        return r.Scan(i, x.ID, x.UserID, x.CreatedAt, x.ID_2, x.Privilegeid, x.Amount, x.CreatedAt_2);
      });
}

// Nine columns are read by position into one flat row per result row. The same account's fields
// repeat on each row the statement returns.
absl::StatusOr<std::vector<GetAccountWithPrivilegesRow>> Queries::GetAccountWithPrivileges(
    const base::Context& ctx, const std::string& userID) {
  return Many<GetAccountWithPrivilegesRow>(
      *db_, ctx, kGetAccountWithPrivileges, {Arg(userID)},
      [](const dal::Result& r, int i, GetAccountWithPrivilegesRow& x) {
        return r.Scan(i, x.ID, x.UserID, x.CreatedAt, x.Deleted, x.PrivilegeID, x.Privilegeid, x.PrivilegeName,
                      x.Amount, x.PrivilegeCreatedAt);
      });
}

// Arguments are positional, so Privilegeid, AccountID, PrivilegeName, Amount and CreatedAt must
// follow the statement's placeholder order.
absl::Status Queries::InsertPrivilege(const base::Context& ctx, const InsertPrivilegeParams& a) {
  return Exec(*db_, ctx, kInsertPrivilege,
                   {Arg(a.Privilegeid), Arg(a.AccountID), Arg(a.PrivilegeName), Arg(a.Amount), Arg(a.CreatedAt)});
}

absl::Status Queries::UpdatePrivilege(const base::Context& ctx, const UpdatePrivilegeParams& a) {
  // Amount and CreatedAt are bound first, with AccountID and Privilegeid after them. Exec reports
  // no error when nothing matches.
  return Exec(*db_, ctx, kUpdatePrivilege, {Arg(a.Amount), Arg(a.CreatedAt), Arg(a.AccountID), Arg(a.Privilegeid)});
}

absl::Status Queries::UpdatePrivilegeAmount(const base::Context& ctx, const UpdatePrivilegeAmountParams& a) {
  // Amount is bound before the row ID. A missing ID is not an error here.
  return Exec(*db_, ctx, kUpdatePrivilegeAmount, {Arg(a.Amount), Arg(a.ID)});
}

absl::Status Queries::ExtendPrivilege(const base::Context& ctx, const ExtendPrivilegeParams& a) {
  // Amount comes first, then the AccountID and Privilegeid that pick the row.
  return Exec(*db_, ctx, kExtendPrivilege, {Arg(a.Amount), Arg(a.AccountID), Arg(a.Privilegeid)});
}

absl::StatusOr<std::vector<LockPrivilegesOfAccountRow>> Queries::LockPrivilegesOfAccount(const base::Context& ctx,
                                                                                         const dal::UUID& accountID) {
  // Returns every row the statement gives for the account. An account with none gives an empty
  // vector, not an error.
  return Many<LockPrivilegesOfAccountRow>(
      *db_, ctx, kLockPrivilegesOfAccount, {Arg(accountID)},
      [](const dal::Result& r, int i, LockPrivilegesOfAccountRow& x) {
        return r.Scan(i, x.ID, x.Privilegeid, x.PrivilegeName, x.Amount, x.CreatedAt, x.Running);
      });
}

absl::StatusOr<std::vector<LockAccountOfUserRow>> Queries::LockAccountOfUser(const base::Context& ctx,
                                                                             const std::string& userID) {
  // Uses Many, so a user with no account gives an empty vector rather than dal::ErrNoRows.
  return Many<LockAccountOfUserRow>(*db_, ctx, kLockAccountOfUser, {Arg(userID)},
                                    [](const dal::Result& r, int i, LockAccountOfUserRow& x) {
                                      return r.Scan(i, x.ID, x.UserID, x.CreatedAt, x.Deleted);
                                    });
}

absl::Status Queries::DeletePrivilegeByID(const base::Context& ctx, int32_t id) {
  // Runs through Exec, which ignores rows, so deleting an ID that does not exist still succeeds.
  return Exec(*db_, ctx, kDeletePrivilegeByID, {Arg(id)});
}

absl::StatusOr<bool> Queries::DeleteExpiredDayPrivilege(const base::Context& ctx, int32_t id) {
  // Sent unprepared through Query. Returns true only when the statement returned at least one row,
  // so a missing or non-matching ID gives false rather than an error.
  auto r = db_->Query(ctx, kDeleteExpiredDayPrivilege.text, {Arg(id)});
  if (!r.ok()) return r.status();
  return r->Rows() > 0;
}

absl::StatusOr<bool> Queries::DeleteExpiredCountPrivilege(const base::Context& ctx, int32_t id) {
  // Same shape as the day variant: unprepared, with true only when a row came back.
  auto r = db_->Query(ctx, kDeleteExpiredCountPrivilege.text, {Arg(id)});
  if (!r.ok()) return r.status();
  return r->Rows() > 0;
}

namespace {
// Shared by both expired-privilege queries, so any row type passed here must bind to
// GetExpiredPrivilegeRow&. Both statements must select the same six columns in this order, with
// UserID last.
absl::Status ScanExpired(const dal::Result& r, int i, GetExpiredPrivilegeRow& x) {
  return r.Scan(i, x.ID, x.Privilegeid, x.PrivilegeName, x.Amount, x.CreatedAt, x.UserID);
}
}  // namespace

absl::StatusOr<std::vector<GetExpiredDayPrivilegeRow>> Queries::GetExpiredDayPrivilege(
    const base::Context& ctx, const std::string& privilegeID) {
  return Many<GetExpiredDayPrivilegeRow>(*db_, ctx, kGetExpiredDayPrivilege, {Arg(privilegeID)}, ScanExpired);
}

absl::StatusOr<std::vector<GetExpiredCountPrivilegeRow>> Queries::GetExpiredCountPrivilege(
    const base::Context& ctx, const std::string& privilegeID) {
  return Many<GetExpiredCountPrivilegeRow>(*db_, ctx, kGetExpiredCountPrivilege, {Arg(privilegeID)}, ScanExpired);
}

namespace {
absl::Status ScanLeadtarget(const dal::Result& r, int i, Leadtarget& x) {
  // Eight leadtarget columns by position. Both GetLeadTarget and GetLeadTargets rely on this
  // order.
  return r.Scan(i, x.ID, x.Accountid, x.Type, x.Quizid, x.Target, x.Invitelink, x.Deleted, x.Createdat);
}
}  // namespace

absl::StatusOr<std::vector<Leadtarget>> Queries::GetLeadTarget(const base::Context& ctx,
                                                               const GetLeadTargetParams& a) {
  // Takes the same parameters as GetLeadTargets but a different statement. No match gives an empty
  // vector, not an error.
  return Many<Leadtarget>(*db_, ctx, kGetLeadTarget, {Arg(a.Accountid), Arg(a.Quizid)}, ScanLeadtarget);
}

absl::StatusOr<std::vector<Leadtarget>> Queries::GetLeadTargets(const base::Context& ctx,
                                                                const GetLeadTargetParams& a) {
  return Many<Leadtarget>(*db_, ctx, kGetLeadTargets, {Arg(a.Accountid), Arg(a.Quizid)}, ScanLeadtarget);
}

absl::Status Queries::CreateLeadCharges(const base::Context& ctx) {
  // The table is created before its index, because the index needs the table. If table creation
  // fails, the index is not attempted and that error is returned.
  if (absl::Status st = db_->Exec(ctx, kCreateLeadCharges.text, {}); !st.ok()) return st;
  return db_->Exec(ctx, kCreateLeadChargesIndex.text, {});
}

absl::StatusOr<bool> Queries::LeadChargesExists(const base::Context& ctx) {
  // One turns an empty result into dal::ErrNoRows, so the check must always yield a row.
  return One<bool>(*db_, ctx, kLeadChargesExists, {},
                   [](const dal::Result& r, int i, bool& exists) { return r.Scan(i, exists); });
}

absl::StatusOr<ChargeLeadRow> Queries::ChargeLead(const base::Context& ctx, const ChargeLeadParams& arg) {
  // One makes a statement that returns no row fail with dal::ErrNoRows. Otherwise ChargedBefore
  // and ChargedNow come from the first row.
  return One<ChargeLeadRow>(*db_, ctx, kChargeLead, {Arg(arg.PrivilegeRow), Arg(arg.QueueKey), Arg(arg.Digest)},
                            [](const dal::Result& r, int i, ChargeLeadRow& x) {
                              return r.Scan(i, x.ChargedBefore, x.ChargedNow);
                            });
}

absl::Status Queries::RefundLead(const base::Context& ctx, const ChargeLeadParams& arg, const std::string& privilegeID,
                                 const std::string& privilegeName) {
  // Reuses QueueKey and Digest from the charge's parameters, but PrivilegeRow is not sent. The
  // privilege is named instead by privilegeID and privilegeName.
  return Exec(*db_, ctx, kRefundLead, {Arg(arg.QueueKey), Arg(arg.Digest), Arg(privilegeID), Arg(privilegeName)});
}

absl::StatusOr<int64_t> Queries::PurgeLeadCharges(const base::Context& ctx, int64_t olderThanSeconds, int32_t limit) {
  // Returns the single number the statement yields. olderThanSeconds and limit fill $1 and $2.
  return One<int64_t>(*db_, ctx, kPurgeLeadCharges, {Arg(olderThanSeconds), Arg(limit)},
                      [](const dal::Result& r, int i, int64_t& n) { return r.Scan(i, n); });
}

namespace {
absl::Status ScanQuiz(const dal::Result& r, int i, Quiz& x) {
  // Reads thirty columns in the same order as the quiz column list in kWorkerStatProcess. Both
  // quiz getters share this scan, so their statements must keep that order.
  return r.Scan(i, x.ID, x.Qid, x.Accountid, x.Deleted, x.Archived, x.Fingerprinting, x.Repeatable, x.NotePrevented,
                x.MailNotifications, x.UniqueAnswers, x.Super, x.GroupID, x.Name, x.Description, x.Config, x.Status,
                x.LimitAnswers, x.DueTo, x.TimeOfPassing, x.Pausable, x.Version, x.VersionComment, x.ParentIds,
                x.CreatedAt, x.UpdatedAt, x.QuestionsCount, x.AnswersCount, x.AverageTimePassing, x.SessionsCount,
                x.Gigachat);
}
}  // namespace

absl::StatusOr<Quiz> Queries::GetQuizById(const base::Context& ctx, int64_t id, const std::string& accountId) {
  // One turns a missing quiz, or one not matching accountId, into dal::ErrNoRows rather than an
  // empty result.
  return One<Quiz>(*db_, ctx, kGetQuizById, {Arg(id), Arg(accountId)}, ScanQuiz);
}

absl::StatusOr<Quiz> Queries::GetQuizWithConfig(const base::Context& ctx, int64_t id) {
  return One<Quiz>(*db_, ctx, kGetQuizWithConfig, {Arg(id)}, ScanQuiz);
}

absl::StatusOr<GetQuizConfigRow> Queries::GetQuizConfig(const base::Context& ctx, int64_t id) {
  // Only Config and Accountid are read. A missing quiz gives dal::ErrNoRows.
  return One<GetQuizConfigRow>(*db_, ctx, kGetQuizConfig, {Arg(id)},
                               [](const dal::Result& r, int i, GetQuizConfigRow& x) {
                                 return r.Scan(i, x.Config, x.Accountid);
                               });
}

absl::StatusOr<std::vector<GetAllAnswersByQuizIDRow>> Queries::GetAllAnswersByQuizID(const base::Context& ctx,
                                                                                     const std::string& session) {
  // The only argument is the session. Each row fills seven answer fields by position.
  return Many<GetAllAnswersByQuizIDRow>(
      *db_, ctx, kGetAllAnswersByQuizID, {Arg(session)},
      [](const dal::Result& r, int i, GetAllAnswersByQuizIDRow& x) {
        return r.Scan(i, x.Content, x.CreatedAt, x.QuestionID, x.ID, x.Version, x.Questiontype, x.Qid);
      });
}

absl::StatusOr<std::vector<GetAllAnswersWithTitlesRow>> Queries::GetAllAnswersWithTitles(
    const base::Context& ctx, const std::string& session, int64_t quizID) {
  return Many<GetAllAnswersWithTitlesRow>(
      *db_, ctx, kGetAllAnswersWithTitles, {Arg(session), Arg(quizID)},
      [](const dal::Result& r, int i, GetAllAnswersWithTitlesRow& x) {
        // The first seven columns fill the nested Answer in the same order as
        // GetAllAnswersByQuizID. Title, Page and OfQuiz follow them.
        auto& a = x.Answer;
        return r.Scan(i, a.Content, a.CreatedAt, a.QuestionID, a.ID, a.Version, a.Questiontype, a.Qid, x.Title,
                      x.Page, x.OfQuiz);
      });
}

absl::StatusOr<std::vector<GetLeadRow>> Queries::GetLead(const base::Context& ctx, const std::string& session,
                                                         int64_t quizID) {
  // Eleven columns are read by position. Changing the statement's select list requires reordering
  // this scan.
  return Many<GetLeadRow>(*db_, ctx, kGetLead, {Arg(session), Arg(quizID)},
                          [](const dal::Result& r, int i, GetLeadRow& x) {
                            return r.Scan(i, x.Part, x.Ord, x.N1, x.N2, x.N3, x.T1, x.T2, x.T3, x.T4, x.At, x.Flag);
                          });
}

absl::StatusOr<GetQuestionTitleRow> Queries::GetQuestionTitle(const base::Context& ctx, int64_t id) {
  // One returns dal::ErrNoRows when no question has this ID.
  return One<GetQuestionTitleRow>(*db_, ctx, kGetQuestionTitle, {Arg(id)},
                                  [](const dal::Result& r, int i, GetQuestionTitleRow& x) {
                                    return r.Scan(i, x.Title, x.Questiontype, x.Page);
                                  });
}

absl::StatusOr<InsertQuestionRow> Queries::InsertQuestion(const base::Context& ctx, const InsertQuestionParams& a) {
  // Eleven arguments, in placeholder order. The returned ID and timestamps come from the first
  // row, and no row is dal::ErrNoRows.
  return One<InsertQuestionRow>(
      *db_, ctx, kInsertQuestion,
      {Arg(a.QuizID), Arg(a.Title), Arg(a.Description), Arg(a.Questiontype), Arg(a.Required), Arg(a.Page),
       Arg(a.Content), Arg(a.ParentIds), Arg(a.UpdatedAt), Arg(a.Session), Arg(a.Auditory)},
      [](const dal::Result& r, int i, InsertQuestionRow& x) { return r.Scan(i, x.ID, x.CreatedAt, x.UpdatedAt); });
}

// Sends the whole batch as one JSON array in a single parameter instead of one statement per
// question. Returns one ID-and-timestamps row per question, or an error if the counts differ.
absl::StatusOr<std::vector<InsertQuestionRow>> Queries::InsertQuestions(
    const base::Context& ctx, const std::vector<InsertQuestionParams>& args) {
  // Each value as its own parameter would be sent: the server reads the
  // texts with the columns' own input functions.
  auto value = [](const Param& p) { return p ? nlohmann::json(*p) : nlohmann::json(nullptr); };
  // Each question becomes one JSON object whose keys name its columns. A Param without a value
  // becomes JSON null, and any other becomes its text as a JSON string.
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& a : args) {
    // parent_ids is built from *a.ParentIds directly rather than through Arg's text, so it takes
    // whatever JSON form that type converts to. Leaving ParentIds unset gives null.
    rows.push_back({{"quiz_id", value(Arg(a.QuizID))},
                    {"title", value(Arg(a.Title))},
                    {"description", value(Arg(a.Description))},
                    {"questiontype", value(Arg(a.Questiontype))},
                    {"required", value(Arg(a.Required))},
                    {"page", value(Arg(a.Page))},
                    {"content", value(Arg(a.Content))},
                    {"parent_ids", a.ParentIds ? nlohmann::json(*a.ParentIds) : nlohmann::json(nullptr)},
                    {"updated_at", value(Arg(a.UpdatedAt))},
                    {"session", value(Arg(a.Session))},
                    {"auditory", value(Arg(a.Auditory))}});
  }
  std::string doc;
  try {
    // nlohmann's dump throws on a string that is not valid UTF-8. That case is reported as bad
    // data here rather than reaching the server.
    doc = rows.dump();
  } catch (const nlohmann::json::exception&) {
    // What the server would say of such a text as a parameter of its own.
    return base::WithKind(absl::InvalidArgumentError("InsertQuestions: a question's text is not valid UTF-8"),
                          base::ErrorKind::kBadData);
  }
  // An empty batch still runs with "[]" and passes the count check with zero rows.
  auto out = Many<InsertQuestionRow>(
      *db_, ctx, kInsertQuestions, {std::move(doc)},
      [](const dal::Result& r, int i, InsertQuestionRow& x) { return r.Scan(i, x.ID, x.CreatedAt, x.UpdatedAt); });
  // For example, three questions and two returned rows gives "2 rows written for 3 questions". The
  // statement has already run when this error is returned.
  if (out.ok() && out->size() != args.size()) {
    return absl::InternalError(fmt::format("InsertQuestions: {} rows written for {} questions", out->size(), args.size()));
  }
  return out;
}

absl::Status Queries::CreateConsumerOffsets(const base::Context& ctx) {
  // Same unprepared DDL call as ConsumerOffsetQueries.
  return db_->Exec(ctx, kCreateConsumerOffsets.text, {});
}

absl::StatusOr<bool> Queries::ConsumerOffsetsExists(const base::Context& ctx) {
  return One<bool>(*db_, ctx, kConsumerOffsetsExists, {},
                   [](const dal::Result& r, int i, bool& exists) { return r.Scan(i, exists); });
}

absl::StatusOr<bool> Queries::ClaimRecordOffset(const base::Context& ctx, const ConsumerOffsetParams& a) {
  // Returns true when the offset upsert returned a row, meaning the record was claimed now. It
  // returns false when next_offset was already past it.
  auto r = db_->QueryPrepared(ctx, kClaimRecordOffset.name, kClaimRecordOffset.text,
                              {Arg(a.ConsumerGroup), Arg(a.Topic), Arg(a.Partition), Arg(a.Offset),
                               Arg(a.Timestamp), Arg(a.Digest)});
  if (!r.ok()) return r.status();
  return r->Rows() > 0;
}

absl::Status Queries::LockAccountOfCharge(const base::Context& ctx, const ChargeLeadParams& arg) {
  // Binds only QueueKey and Digest from the charge's parameters. Exec ignores any rows.
  return Exec(*db_, ctx, kLockAccountOfCharge, {Arg(arg.QueueKey), Arg(arg.Digest)});
}

absl::StatusOr<std::vector<MissingIndexRow>> Queries::MissingIndexes(const base::Context& ctx) {
  // Returns all rows, each with three columns read by position: Table, Column and UsedBy.
  return Many<MissingIndexRow>(*db_, ctx, kMissingIndexes, {}, [](const dal::Result& r, int i, MissingIndexRow& x) {
    return r.Scan(i, x.Table, x.Column, x.UsedBy);
  });
}

absl::StatusOr<std::vector<GetConsumerOffsetsRow>> Queries::GetConsumerOffsets(const base::Context& ctx,
                                                                                const std::string& consumerGroup,
                                                                                const std::string& topic) {
  // Returns every partition the group has stored for the topic. A group with no rows gives an
  // empty vector.
  return Many<GetConsumerOffsetsRow>(*db_, ctx, kGetConsumerOffsets, {Arg(consumerGroup), Arg(topic)},
                                     [](const dal::Result& r, int i, GetConsumerOffsetsRow& x) {
                                       return r.Scan(i, x.Partition, x.NextOffset, x.LastTimestamp, x.LastDigest);
                                     });
}

absl::StatusOr<int64_t> Queries::StartConsumerOffset(const base::Context& ctx, const ConsumerOffsetParams& a) {
  // One turns an empty result into dal::ErrNoRows. The upsert's RETURNING gives either this offset
  // or the one stored earlier.
  return One<int64_t>(*db_, ctx, kStartConsumerOffset,
                      {Arg(a.ConsumerGroup), Arg(a.Topic), Arg(a.Partition), Arg(a.Offset)},
                      [](const dal::Result& r, int i, int64_t& next) { return r.Scan(i, next); });
}

absl::StatusOr<std::optional<int64_t>> Queries::MoveConsumerOffset(const base::Context& ctx,
                                                                   const MoveConsumerOffsetParams& a) {
  // Uses Many so that a partition without a row gives nullopt instead of dal::ErrNoRows.
  auto rows = Many<int64_t>(*db_, ctx, kMoveConsumerOffset,
                            {Arg(a.ConsumerGroup), Arg(a.Topic), Arg(a.Partition), Arg(a.From), Arg(a.To)},
                            [](const dal::Result& r, int i, int64_t& next) { return r.Scan(i, next); });
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::nullopt;
  return rows->front();
}

absl::Status Queries::LockAccount(const base::Context& ctx, const dal::UUID& accountID) {
  // Exec ignores the rows, so an account ID that matches nothing still succeeds.
  return Exec(*db_, ctx, kLockAccount, {Arg(accountID)});
}

absl::Status Queries::LockAccountOfPrivilege(const base::Context& ctx, int32_t id) {
  // Takes a privilege ID, not an account ID. A missing ID is not an error here.
  return Exec(*db_, ctx, kLockAccountOfPrivilege, {Arg(id)});
}

absl::Status Queries::CreateParkedRequeues(const base::Context& ctx) {
  // Unprepared DDL, run without parameters.
  return db_->Exec(ctx, kCreateParkedRequeues.text, {});
}

absl::StatusOr<bool> Queries::ParkedRequeuesExists(const base::Context& ctx) {
  // One turns an empty result into dal::ErrNoRows.
  return One<bool>(*db_, ctx, kParkedRequeuesExists, {},
                   [](const dal::Result& r, int i, bool& exists) { return r.Scan(i, exists); });
}

absl::Status Queries::RecordRequeue(const base::Context& ctx, const dal::UUID& accountID) {
  // Only the account ID is sent.
  return Exec(*db_, ctx, kRecordRequeue, {Arg(accountID)});
}

absl::StatusOr<std::vector<ParkedRequeue>> Queries::PendingRequeues(const base::Context& ctx, int32_t limit) {
  // limit caps the rows returned. Four columns are read by position: AccountID, ScanCursor,
  // Generation and RedisRunID.
  return Many<ParkedRequeue>(*db_, ctx, kPendingRequeues, {Arg(limit)},
                             [](const dal::Result& r, int i, ParkedRequeue& x) {
                               return r.Scan(i, x.AccountID, x.ScanCursor, x.Generation, x.RedisRunID);
                             });
}

absl::StatusOr<bool> Queries::AdvanceRequeue(const base::Context& ctx, const ParkedRequeue& from,
                                             const std::string& cursor, const std::string& runID) {
  // from's AccountID, Generation and ScanCursor are bound before the new cursor and run ID.
  // Returns true only when the statement returned a row.
  auto r = db_->QueryPrepared(ctx, kAdvanceRequeue.name, kAdvanceRequeue.text,
                              {Arg(from.AccountID), Arg(from.Generation), Arg(from.ScanCursor), Arg(cursor), Arg(runID)});
  if (!r.ok()) return r.status();
  return r->Rows() > 0;
}

absl::Status Queries::FinishRequeue(const base::Context& ctx, const dal::UUID& accountID, int64_t generation) {
  // The generation is bound along with the account ID. Exec reports no error when nothing matches.
  return Exec(*db_, ctx, kFinishRequeue, {Arg(accountID), Arg(generation)});
}

absl::Status Queries::CreateSetAsideTasks(const base::Context& ctx) {
  // Unprepared DDL, run without parameters.
  return db_->Exec(ctx, kCreateSetAsideTasks.text, {});
}

absl::StatusOr<bool> Queries::SetAsideTasksExists(const base::Context& ctx) {
  // One turns an empty result into dal::ErrNoRows.
  return One<bool>(*db_, ctx, kSetAsideTasksExists, {},
                   [](const dal::Result& r, int i, bool& exists) { return r.Scan(i, exists); });
}

absl::StatusOr<std::optional<std::chrono::milliseconds>> Queries::RecordTaskFailure(const base::Context& ctx,
                                                                                    const TaskPositionParams& at,
                                                                                    const std::string& message,
                                                                                    const std::string& lastError) {
  // The first returned value is taken as milliseconds. For example, 1500 becomes
  // std::chrono::milliseconds(1500). No row gives nullopt.
  auto rows = Many<int64_t>(*db_, ctx, kRecordTaskFailure,
                            {Arg(at.ConsumerGroup), Arg(at.Topic), Arg(at.Partition), Arg(at.Offset), Arg(message),
                             Arg(lastError)},
                            [](const dal::Result& r, int i, int64_t& ms) { return r.Scan(i, ms); });
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::nullopt;
  return std::chrono::milliseconds(rows->front());
}

absl::StatusOr<std::optional<int64_t>> Queries::SetAsideTask(const base::Context& ctx, const TaskPositionParams& at) {
  // Returns the first ID the statement gives, or nullopt when none.
  auto rows = Many<int64_t>(*db_, ctx, kSetAsideTask,
                            {Arg(at.ConsumerGroup), Arg(at.Topic), Arg(at.Partition), Arg(at.Offset)},
                            [](const dal::Result& r, int i, int64_t& id) { return r.Scan(i, id); });
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::nullopt;
  return rows->front();
}

absl::Status Queries::ForgetTaskFailures(const base::Context& ctx, const TaskPositionParams& at) {
  // The four position fields fill $1 to $4. Exec ignores any rows.
  return Exec(*db_, ctx, kForgetTaskFailures, {Arg(at.ConsumerGroup), Arg(at.Topic), Arg(at.Partition), Arg(at.Offset)});
}

absl::StatusOr<std::vector<SetAsideTaskRow>> Queries::ListSetAsideTasks(const base::Context& ctx) {
  // Eleven columns are read by position, from ID through SetAsideAt.
  return Many<SetAsideTaskRow>(*db_, ctx, kListSetAsideTasks, {}, [](const dal::Result& r, int i, SetAsideTaskRow& x) {
    return r.Scan(i, x.ID, x.ConsumerGroup, x.Topic, x.Partition, x.Offset, x.Message, x.LastError, x.Tries,
                  x.FirstFailure, x.LastFailure, x.SetAsideAt);
  });
}

absl::StatusOr<bool> Queries::TakeSetAsideTask(const base::Context& ctx, int64_t id) {
  // Returns true only when the statement returned a row for this ID.
  auto r = db_->QueryPrepared(ctx, kTakeSetAsideTask.name, kTakeSetAsideTask.text, {Arg(id)});
  if (!r.ok()) return r.status();
  return r->Rows() > 0;
}

absl::Status Queries::SetAsideTaskFailedAgain(const base::Context& ctx, int64_t id, const std::string& lastError) {
  // The ID and the new error text are the only arguments.
  return Exec(*db_, ctx, kSetAsideTaskFailedAgain, {Arg(id), Arg(lastError)});
}

absl::Status Queries::CreatePendingPurchases(const base::Context& ctx) {
  // Same unprepared DDL call as PendingPurchaseQueries.
  return db_->Exec(ctx, kCreatePendingPurchases.text, {});
}

absl::StatusOr<bool> Queries::PendingPurchasesExists(const base::Context& ctx) {
  // One turns an empty result into dal::ErrNoRows.
  return One<bool>(*db_, ctx, kPendingPurchasesExists, {},
                   [](const dal::Result& r, int i, bool& exists) { return r.Scan(i, exists); });
}

absl::Status Queries::StorePendingPurchase(const base::Context& ctx, const PendingPurchaseRow& arg) {
  // The position's Timestamp and Digest are not sent. A duplicate position leaves the stored row
  // as it is.
  return Exec(*db_, ctx, kStorePendingPurchase,
              {Arg(arg.Position.ConsumerGroup), Arg(arg.Position.Topic), Arg(arg.Position.Partition),
               Arg(arg.Position.Offset), Arg(arg.UserID), Arg(arg.Privileges)});
}

absl::StatusOr<std::vector<PendingPurchaseRow>> Queries::ReadyPendingPurchases(const base::Context& ctx,
                                                                               int32_t limit) {
  // Position's Timestamp and Digest stay unset in each row read.
  return Many<PendingPurchaseRow>(*db_, ctx, kReadyPendingPurchases, {Arg(limit)},
                                  [](const dal::Result& r, int i, PendingPurchaseRow& x) {
                                    return r.Scan(i, x.Position.ConsumerGroup, x.Position.Topic,
                                                  x.Position.Partition, x.Position.Offset, x.UserID, x.Privileges);
                                  });
}

absl::StatusOr<bool> Queries::TakePendingPurchase(const base::Context& ctx, const ConsumerOffsetParams& pos) {
  // Returns true when the DELETE returned a row. It returns false when another transaction already
  // took the purchase.
  auto r = db_->QueryPrepared(ctx, kTakePendingPurchase.name, kTakePendingPurchase.text,
                              {Arg(pos.ConsumerGroup), Arg(pos.Topic), Arg(pos.Partition), Arg(pos.Offset)});
  if (!r.ok()) return r.status();
  return r->Rows() > 0;
}

absl::StatusOr<PendingPurchaseStatsRow> Queries::PendingPurchaseStats(const base::Context& ctx) {
  // The count aggregate always yields exactly one row.
  return One<PendingPurchaseStatsRow>(*db_, ctx, kPendingPurchaseStats, {},
                                      [](const dal::Result& r, int i, PendingPurchaseStatsRow& x) {
                                        return r.Scan(i, x.Count, x.OldestAgeSeconds);
                                      });
}

absl::Status Queries::AddConsumerOffsetsMarks(const base::Context& ctx) {
  // Uses ADD COLUMN IF NOT EXISTS, so it can run on every start.
  return db_->Exec(ctx, kAddConsumerOffsetsMarks.text, {});
}

absl::Status Queries::AddParkedRequeuesRunID(const base::Context& ctx) {
  // Unprepared DDL, run without parameters.
  return db_->Exec(ctx, kAddParkedRequeuesRunID.text, {});
}

absl::StatusOr<bool> Queries::OwnColumnExists(const base::Context& ctx, const std::string& table,
                                              const std::string& column) {
  // table and column fill $1 and $2. The result is one boolean row.
  return One<bool>(*db_, ctx, kOwnColumnExists, {Arg(table), Arg(column)},
                   [](const dal::Result& r, int i, bool& exists) { return r.Scan(i, exists); });
}

absl::StatusOr<std::pair<int64_t, int64_t>> Queries::RequeueBacklog(const base::Context& ctx) {
  // first and second take the row's two columns in the statement's order.
  return One<std::pair<int64_t, int64_t>>(
      *db_, ctx, kRequeueBacklog, {},
      [](const dal::Result& r, int i, std::pair<int64_t, int64_t>& x) { return r.Scan(i, x.first, x.second); });
}

absl::Status Queries::WorkerStatProcess(const base::Context& ctx) {
  // Only the statement's status comes back.
  return Exec(*db_, ctx, kWorkerStatProcess, {});
}

absl::Status Queries::WorkerTimeoutProcess(const base::Context& ctx) {
  // Only the statement's status comes back.
  return Exec(*db_, ctx, kWorkerTimeoutProcess, {});
}

}  // namespace sqlcgen
