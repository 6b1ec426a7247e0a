// Rows of the product's tables, and leads in its queue, as its other services
// write them, for tests to start from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nlohmann/json.hpp"
#include "tests/support/pgdb.h"

namespace testsupport {

// Columns as (name, value) pairs, values as text (nullopt = NULL).
using Columns = std::vector<std::pair<std::string, Value>>;

namespace seed_internal {
inline void Put(Columns& cols, const char* name, const std::optional<std::string>& v) {
  if (v) cols.emplace_back(name, *v);
}
inline std::string Insert(const TestDB& db, const char* table, Columns cols, const Columns& more) {
  cols.insert(cols.end(), more.begin(), more.end());
  return db.Insert(table, cols);
}
}  // namespace seed_internal

// A quiz; the columns not given keep the table's defaults.
struct QuizRow {
  std::string owner;  // accountid: the owner's user id
  std::optional<std::string> name;
  std::optional<std::string> config;  // the configuration's JSON
  Columns more;  // any other column, e.g. {"deleted", "true"} or {"qid", std::nullopt}
};

// Inserts `row` into `db`; gives its id.
inline std::string InsertQuiz(const TestDB& db, const QuizRow& row) {
  Columns cols = {{"accountid", row.owner}};
  seed_internal::Put(cols, "name", row.name);
  seed_internal::Put(cols, "config", row.config);
  return seed_internal::Insert(db, "quiz", std::move(cols), row.more);
}

// A question of a quiz; the columns not given keep the table's defaults.
struct QuestionRow {
  std::string quiz;  // quiz_id
  std::optional<std::string> title;
  std::optional<std::string> page;
  std::optional<std::string> type;  // questiontype: "text", "file", "images", ...
  Columns more;  // any other column, e.g. {"id", "42"} or {"deleted", "true"}
};

// Inserts `row` into `db`; gives its id.
inline std::string InsertQuestion(const TestDB& db, const QuestionRow& row) {
  Columns cols = {{"quiz_id", row.quiz}};
  seed_internal::Put(cols, "title", row.title);
  seed_internal::Put(cols, "page", row.page);
  seed_internal::Put(cols, "questiontype", row.type);
  return seed_internal::Insert(db, "question", std::move(cols), row.more);
}

// A respondent's answer to a question; the columns not given keep the table's defaults.
struct AnswerRow {
  std::string quiz;      // quiz_id
  std::string question;  // question_id
  std::string session = "s-1";
  std::optional<std::string> content;
  Columns more;  // any other column, e.g. {"created_at", "2026-01-01 10:00:00"}
};

// Inserts `row` into `db`; gives its id.
inline std::string InsertAnswer(const TestDB& db, const AnswerRow& row) {
  Columns cols = {{"quiz_id", row.quiz}, {"question_id", row.question}, {"session", row.session}};
  seed_internal::Put(cols, "content", row.content);
  return seed_internal::Insert(db, "answer", std::move(cols), row.more);
}

// A lead as the quiz's form queues it in Redis (the value of "answer:<id>"
// and "toRespondent:<id>").
struct QueuedLead {
  std::string quiz;  // QuizId, as JSON: the quiz's id
  std::string session = "s-1";
  std::string createdAt = "2026-05-05T09:07:00+03:00";
  // The contact form's fields in the order written, e.g. {{"name", "Анна"}, {"email", "anna@x.ru"}}.
  std::vector<std::pair<std::string, std::string>> form;
};

// The queued value: {"Session", "QuizId", "CreatedAt", "content"}, where
// content is the contact form's JSON as text.
inline std::string LeadJSON(const QueuedLead& lead) {
  nlohmann::ordered_json form = nlohmann::ordered_json::object();
  for (const auto& [k, v] : lead.form) form[k] = v;
  nlohmann::ordered_json value;
  value["Session"] = lead.session;
  value["QuizId"] = nlohmann::ordered_json::parse(lead.quiz);
  value["CreatedAt"] = lead.createdAt;
  value["content"] = form.dump();
  return value.dump();
}

// A privilege of an account.
struct PrivilegeRow {
  std::string account;  // account.id
  std::string id;       // privilegeid: "quizCnt", "quizUnlimTime", ...
  int64_t amount = 0;
  // How long ago it was created: an interval such as "31 days".
  std::string age = "0";
  // privilege_name; the id when not given.
  std::optional<std::string> name;
};

// Inserts `row` into `db`; gives its row id.
inline std::string InsertPrivilege(const TestDB& db, const PrivilegeRow& row) {
  return db.One(
      "INSERT INTO privileges (privilegeid, account_id, privilege_name, amount, created_at) "
      "VALUES ($1, $2, $3, $4, now() - $5::interval) RETURNING id",
      {row.id, row.account, row.name.value_or(row.id), std::to_string(row.amount), row.age});
}

}  // namespace testsupport
