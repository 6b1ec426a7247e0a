// Quizzes: the statements, their rows and the statement set that runs them.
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

// Looks up by id and owner together. Deleted quizzes are not filtered out here.
inline constexpr Statement kGetQuizById{"GetQuizById", Kind::kOne, R"(-- name: GetQuizById :one
SELECT id, qid, accountid, deleted, archived, fingerprinting, repeatable, note_prevented, mail_notifications, unique_answers, super, group_id, name, description, config, status, limit_answers, due_to, time_of_passing, pausable, version, version_comment, parent_ids, created_at, updated_at, questions_count, answers_count, average_time_passing, sessions_count, gigachat FROM quiz WHERE id=$1 AND accountId=$2
)"};

// Only quizzes with deleted = false; a deleted or unknown id gives no row.
inline constexpr Statement kGetQuizConfig{"GetQuizConfig", Kind::kOne, R"(-- name: GetQuizConfig :one
SELECT config, accountid FROM quiz WHERE id = $1 AND deleted = false
)"};

// A live quiz with its configuration: GetQuizConfig and GetQuizById in one
// round trip (the owner GetQuizById is asked with is the row's own).
inline constexpr Statement kGetQuizWithConfig{"GetQuizWithConfig", Kind::kOne, R"(-- name: GetQuizWithConfig :one
SELECT id, qid, accountid, deleted, archived, fingerprinting, repeatable, note_prevented, mail_notifications, unique_answers, super, group_id, name, description, config, status, limit_answers, due_to, time_of_passing, pausable, version, version_comment, parent_ids, created_at, updated_at, questions_count, answers_count, average_time_passing, sessions_count, gigachat FROM quiz WHERE id = $1 AND deleted = false
)"};

// The quiz row of GetQuizById.
struct Quiz {
  int64_t ID = 0;
  // Optional because the scan may meet NULL. The same applies to the other optional fields.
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
  // The configuration comes back as raw text and is not parsed here.
  std::optional<std::string> Config;
  std::string Status;
  std::optional<int32_t> LimitAnswers;
  std::optional<int32_t> DueTo;
  std::optional<int32_t> TimeOfPassing;
  std::optional<bool> Pausable;
  std::optional<int16_t> Version;
  std::optional<std::string> VersionComment;
  // Not optional, unlike most fields; the scan fills it straight from parent_ids.
  std::vector<int32_t> ParentIds;
  std::optional<model::Time> CreatedAt;
  std::optional<model::Time> UpdatedAt;
  std::optional<int32_t> QuestionsCount;
  std::optional<int32_t> AnswersCount;
  std::optional<int32_t> AverageTimePassing;
  std::optional<int32_t> SessionsCount;
  bool Gigachat = false;
};

// Result of GetQuizConfig, in the order config, accountid.
struct GetQuizConfigRow {
  std::optional<std::string> Config;
  std::string Accountid;
};

// Holds only the DBTX's address, so the DBTX must outlive it.
class QuizQueries {
 public:
  explicit QuizQueries(dal::DBTX& db) : db_(&db) {}

  absl::StatusOr<Quiz> GetQuizById(const base::Context& ctx, int64_t id, const std::string& accountId);
  absl::StatusOr<GetQuizConfigRow> GetQuizConfig(const base::Context& ctx, int64_t id);
  absl::StatusOr<Quiz> GetQuizWithConfig(const base::Context& ctx, int64_t id);

 private:
  dal::DBTX* db_;
};

}  // namespace sqlcgen
