/*
 * Reads and writes questions: single and batched inserts, a title lookup, and a filtered, paged
 * question list. BuildQuestionListQuery turns a filter into two SQL texts that share one WHERE
 * clause and one placeholder numbering. GetQuestionList runs the count on a separate thread
 * against the pool while the page is read on the calling thread, and it joins the thread before
 * reading either result. MapQuestionsWith keeps the title mapping apart from the database, so
 * GetMapQuestions only supplies the per-question lookup. WithTx rebuilds the repository over a
 * transaction's connection so that its generated queries run inside it.
 */
#include "common/repository/question/question.h"

#include <algorithm>
#include <thread>

#include "base/diag.h"
#include "base/diag_lines.h"
#include "fmt/format.h"

namespace repository::question {

namespace {

// Matches a question to the quiz it belongs to, and also to any quiz whose parent_ids contain that
// quiz. Filtering on qui.id = X therefore returns questions of X and of X's parents.
constexpr char kJoin[] =
    "que.quiz_id = ANY(qui.parent_ids) or que.quiz_id = qui.id";

// The values as one bracketed, blank-separated list for the debug line.
std::string ShowArgs(const std::vector<dal::Param>& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    // A missing value shows as <nil>: the values "7" and none print as [7 <nil>].
    s += args[i].value_or("<nil>");
  }
  return s + "]";
}

// Only these three exact texts count as blank. Two spaces or a newline are kept as the title.
bool IsBlankTitle(const std::string& t) { return t.empty() || t == " " || t == "\t"; }

}  // namespace

QuestionListQuery BuildQuestionListQuery(const QuestionListFilter& f) {
  QuestionListQuery q;
  std::vector<std::string> conds;
  // Returns the 1-based placeholder number of the value just added, which is the n that $n in the
  // text must name.
  auto bind = [&](dal::Param v) {
    q.Args.push_back(std::move(v));
    return q.Args.size();
  };
  if (f.QuizId != model::QuizId()) conds.push_back(fmt::format("qui.id = ${}", bind(dal::Arg(f.QuizId.Value()))));
  if (f.From != 0) conds.push_back(fmt::format("que.created_at >= to_timestamp(${})", bind(dal::Arg(f.From))));
  if (f.To != 0) conds.push_back(fmt::format("que.created_at <= to_timestamp(${})", bind(dal::Arg(f.To))));
  // This condition and the auditory one are always added, so the WHERE clause is never empty.
  conds.push_back(f.Deleted ? "que.deleted = true" : "que.deleted = false");
  if (f.Required) conds.push_back("que.required = true");
  if (!f.QType.empty()) conds.push_back(fmt::format("que.questiontype = ${}", bind(dal::Arg(f.QType))));
  if (!f.Search.empty()) {
    conds.push_back(
        fmt::format("to_tsvector('russian', que.title) @@ to_tsquery('russian', ${})", bind(dal::Arg(f.Search))));
  }
  // A number written into the text: it cannot change the statement.
  conds.push_back(fmt::format("que.auditory = {}", f.Auditory));
  // Copied before LIMIT and OFFSET are bound, because the count statement names only the
  // placeholders bound up to here.
  q.CountArgs = q.Args;
  bind(dal::Arg(f.Limit));
  // For example, with QuizId and Search set, those take $1 and $2, Limit takes $3 and Offset $4.
  // So k is 4 and the list ends with LIMIT $3 OFFSET $4.
  size_t k = bind(dal::Arg(f.Offset));

  std::string joined;
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i) joined += " AND ";
    joined += conds[i];
  }
  std::string where = fmt::format(" WHERE {} ", joined);
  q.List = fmt::format(
      "\n\tSELECT que.* FROM question as que JOIN quiz as  qui on {}\n\t{}\n\tORDER BY que.page, que.created_at "
      "ASC\n\tLIMIT ${} OFFSET ${};\n",
      kJoin, where, k - 1, k);
  q.Count = fmt::format("SELECT count(1) FROM question as que JOIN quiz as  qui on {}  {};", kJoin, where);
  return q;
}

namespace {

// The row written for `record`, stamped as updated at `now`.
sqlcgen::InsertQuestionParams InsertParams(const model::Question& record, const model::Time& now) {
  return sqlcgen::InsertQuestionParams{.QuizID = static_cast<int64_t>(record.QuizId.Value()),
                                       .Title = record.Title,
                                       .Description = record.Description,
                                       .Questiontype = record.Type,
                                       .Required = record.Required,
                                       .Page = static_cast<int16_t>(record.Page),
                                       .Content = record.Content,
                                       .ParentIds = record.ParentIds,
                                       .UpdatedAt = now,
                                       .Session = record.Session,
                                       .Auditory = record.Auditory};
}

// What the server gave the row written for `record`.
void FillWritten(model::Question& record, const sqlcgen::InsertQuestionRow& row) {
  // A missing timestamp comes back as a default Time rather than as an error.
  record.Id = static_cast<uint64_t>(row.ID);
  record.CreatedAt = row.CreatedAt.value_or(model::Time());
  record.UpdatedAt = row.UpdatedAt.value_or(model::Time());
}

}  // namespace

absl::StatusOr<uint64_t> QuestionRepository::CreateQuestion(const base::Context& ctx, model::Question& record) {
  // UpdatedAt is stamped here from the local clock; Id and CreatedAt come from the row the server
  // returns.
  auto row = queries_->InsertQuestion(ctx, InsertParams(record, model::Time::Now()));
  if (!row.ok()) return row.status();
  FillWritten(record, *row);
  return record.Id;
}

absl::Status QuestionRepository::CreateQuestions(const base::Context& ctx, std::vector<model::Question>& records) {
  if (records.empty()) return absl::OkStatus();
  // One timestamp is taken for the whole batch, so every row shares the same UpdatedAt.
  const model::Time now = model::Time::Now();
  std::vector<sqlcgen::InsertQuestionParams> params;
  params.reserve(records.size());
  for (const model::Question& record : records) params.push_back(InsertParams(record, now));
  auto rows = queries_->InsertQuestions(ctx, params);
  if (!rows.ok()) return rows.status();
  // Rows are paired with records by index, which relies on InsertQuestions returning one row per
  // parameter in the same order.
  for (size_t i = 0; i < records.size(); ++i) FillWritten(records[i], (*rows)[i]);
  return absl::OkStatus();
}

absl::Status QuestionRepository::WithTx(const base::Context& ctx,
                                        const std::function<absl::Status(QuestionRepository& tx)>& fn) {
  return pool_->WithTx(ctx, [&](dal::DBTX& tx) {
    // Builds a throwaway repository whose queries_ run on the transaction's connection, while
    // pool_ stays the shared pool. It lives only for fn's call, so fn must not keep it.
    QuestionRepository txRepo(Deps{.Queries = std::make_shared<sqlcgen::Queries>(tx), .Pool = pool_});
    return fn(txRepo);
  });
}

absl::StatusOr<QuestionList> QuestionRepository::GetQuestionList(const base::Context& ctx,
                                                                 const QuestionListFilter& filter) {
  QuestionListQuery q = BuildQuestionListQuery(filter);
  // Both statements and both argument lists go to the debug output before either runs.
  base::Print(base::diag::kQuestionList, q.Count, q.List, ShowArgs(q.Args), ShowArgs(q.CountArgs));

  // Each task has its own slot; both are read only after both have finished.
  uint64_t count = 0;
  absl::Status countErr;
  {
    // Runs the count concurrently on its own pool connection. It writes only count and countErr,
    // which are captured by reference, so join must come before either is read.
    std::jthread countTask([&] {
      auto res = pool_->Query(ctx, q.Count, q.CountArgs);
      if (!res.ok()) {
        countErr = res.status();
        return;
      }
      // A count query that returns no rows is treated as an error, not as a zero total.
      if (res->Rows() == 0) {
        countErr = absl::UnknownError("can not next count");
        return;
      }
      int64_t n = 0;
      countErr = res->Scan(0, n);
      count = static_cast<uint64_t>(n);
    });

    std::vector<model::Question> list;
    absl::Status listErr;
    auto res = pool_->Query(ctx, q.List, q.Args);
    if (!res.ok()) {
      listErr = res.status();
    } else {
      list.reserve(res->Rows());
      for (int i = 0; i < res->Rows(); ++i) {
        model::Question x;
        int64_t id = 0, quiz = 0;
        int16_t page = 0;
        int32_t version = 0;
        // The scan order follows the columns that que.* returns for the question table, so adding
        // or reordering a column must change this list. Id, quiz, page and version are read into
        // fixed-width locals first.
        listErr = res->Scan(i, id, quiz, x.Title, x.Description, x.Type, x.Required, x.Deleted, page, x.Content,
                            version, x.ParentIds, x.CreatedAt, x.UpdatedAt, x.Session, x.Auditory);
        // On a scan error the partial list is dropped, because listErr is returned below.
        if (!listErr.ok()) break;
        x.Id = static_cast<uint64_t>(id);
        x.QuizId = model::QuizId(static_cast<uint64_t>(quiz));
        x.Page = page;
        x.Version = version;
        list.push_back(std::move(x));
      }
    }
    countTask.join();
    // When both queries fail, the count failure is reported ahead of the list failure.
    if (!countErr.ok()) return countErr;
    if (!listErr.ok()) return listErr;
    return QuestionList{std::move(list), count};
  }
}

absl::StatusOr<QueTitleResp> QuestionRepository::GetQuestionTitleByID(const base::Context& ctx,
                                                                      uint64_t questionID) {
  auto row = queries_->GetQuestionTitle(ctx, static_cast<int64_t>(questionID));
  if (!row.ok()) return row.status();
  // A NULL page reads as 0, which sorts such questions first in MapQuestionsWith.
  return QueTitleResp{.Title = row->Title, .Type = row->Questiontype, .Page = row->Page.value_or(0), .AnswerID = 0};
}

absl::StatusOr<MapQuestions> QuestionRepository::GetMapQuestions(const base::Context& ctx,
                                                                 const std::vector<model::ResultAnswer>& allAnswers) {
  // Makes one lookup per answer, so answers of the same question fetch its title again.
  return MapQuestionsWith(allAnswers, [&](uint64_t id) { return GetQuestionTitleByID(ctx, id); });
}

absl::StatusOr<MapQuestions> MapQuestionsWith(
    const std::vector<model::ResultAnswer>& allAnswers,
    const std::function<absl::StatusOr<QueTitleResp>(uint64_t questionID)>& title) {
  MapQuestions out;
  std::vector<QueTitleResp> entries;
  for (const model::ResultAnswer& a : allAnswers) {
    auto t = title(a.QuestionID);
    if (!t.ok()) return t.status();
    // Questions of type result are left out of both the titles and the answers.
    if (t->Type == "result") continue;
    t->AnswerID = a.AnswerID;
    out.Titles[a.AnswerID] = IsBlankTitle(t->Title) ? std::string(kDefaultTitle) : t->Title;
    entries.push_back(*std::move(t));
  }
  // The sort is stable, so answers on the same page keep their input order: A, B and C on pages 2,
  // 1 and 2 come out as B, A, C.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const QueTitleResp& x, const QueTitleResp& y) { return x.Page < y.Page; });
  for (const QueTitleResp& e : entries) {
    for (const model::ResultAnswer& a : allAnswers) {
      if (a.AnswerID == e.AnswerID) out.Answers.push_back(a);
    }
  }
  return out;
}

}  // namespace repository::question
