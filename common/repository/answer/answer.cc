/*
 * Turns stored answer rows of a respondent's session into result answers, and gathers what a lead
 * needs in one read. GetAllAnswersByQuizID, GetAllAnswersWithTitles and GetLead each run one
 * query. Every answer row then passes through ToResultAnswer, which uses StorerAnswer to give file
 * answers a storage link. Rows with titles first pass through ToAnswersWithTitles, which refuses
 * the whole set when any row is of another quiz. GetLead keeps the outcomes of the answers, the
 * quiz and the account apart, so one failing part leaves the others readable.
 */
#include "common/repository/answer/answer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include "base/diag.h"
#include "base/diag_lines.h"
#include "base/errors.h"
#include "base/strings.h"
#include "fmt/format.h"

namespace repository::answer {

namespace {

// The reason WithKind attaches to the foreign-session error and IsForeignSession looks for with
// HasReason.
constexpr char kForeignSession[] = "answer.foreign-session";

// The validity-flagged form of a nullable value in the debug line: "{value true}".
template <class T, class F>
std::string Flagged(const std::optional<T>& v, F show) {
  // With no value, T's default is shown instead: an absent string gives "{ false}".
  return v ? fmt::format("{{{} true}}", show(*v)) : fmt::format("{{{} false}}", show(T{}));
}

}  // namespace

std::string Base64(std::string_view data) {
  // Four characters per started group of three bytes, padding included: 5 bytes give 4*((5+2)/3) =
  // 8. Empty input gives an empty string.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool IsForeignSession(const absl::Status& st) {
  return base::HasReason(st, kForeignSession);
}

bool IsImageQuestion(std::string_view questionType) {
  return questionType == "images" || questionType == "varimg";
}

// Only formats text, so it never fails and ignores the context; with no client the host part is
// empty.
absl::StatusOr<std::string> StorerAnswer::GetAnswerURL(const base::Context&, const std::string& quizQid,
                                                       int64_t questionID, const std::string& filename) const {
  std::string object = fmt::format("{}/{}/{}", quizQid, questionID, filename);
  return fmt::format("https://{}/{}/{}", client_ ? client_->Host() : std::string(), kAnswerBucket,
                     "zarvoanswer/" + object);
}

absl::StatusOr<model::ResultAnswer> WorkerAnswerRepository::ToResultAnswer(
    const base::Context& ctx, const sqlcgen::GetAllAnswersByQuizIDRow& r) const {
  // NULL content becomes the empty string, so neither the file name nor the text needs a null
  // check below.
  std::string content = r.Content.value_or("");
  model::AnswerKind kind = IsImageQuestion(r.Questiontype) ? model::AnswerKind::kImage : model::AnswerKind::kText;
  // A file question without a storage client keeps its raw content and stays kText.
  if (r.Questiontype == "file" && answerMinio_.HasClient()) {
    base::Print(base::diag::kSessionAnswer, Flagged(r.Qid, [](const dal::UUID& u) { return u.String(); }), r.QuestionID,
                    Flagged(r.Content, [](const std::string& s) { return s; }));
    // A NULL quiz UUID falls back to a default-built UUID, so a link is still formed.
    auto link = answerMinio_.GetAnswerURL(ctx, r.Qid.value_or(dal::UUID{}).String(), r.QuestionID, content);
    if (!link.ok()) {
      base::Print(base::diag::kAnswerLinkFailed, base::ErrText(link.status()));
      return link.status();
    }
    content = fmt::format("{}|{}", *link, Base64(content));
    kind = model::AnswerKind::kFile;
  }
  return model::ResultAnswer{.Content = std::move(content),
                             .CreatedAt = r.CreatedAt.value_or(model::Time()),
                             .QuestionID = static_cast<uint64_t>(r.QuestionID),
                             .AnswerID = static_cast<uint64_t>(r.ID),
                             .Version = r.Version,
                             .Kind = kind};
}

// Answers keep the query's row order. The first row that fails to convert fails the whole call,
// and no partial list is returned.
absl::StatusOr<std::vector<model::ResultAnswer>> WorkerAnswerRepository::GetAllAnswersByQuizID(
    const base::Context& ctx, const std::string& session) {
  auto rows = queries_->GetAllAnswersByQuizID(ctx, session);
  if (!rows.ok()) return rows.status();
  std::vector<model::ResultAnswer> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto a = ToResultAnswer(ctx, r);
    if (!a.ok()) return a.status();
    out.push_back(*std::move(a));
  }
  return out;
}

// An id past the column's range matches no quiz: every answer is foreign.
int64_t QuizColumn(model::QuizId quizID) {
  // For example, 2^63 is past INT64_MAX and gives -1, while 42 passes through as 42.
  return quizID.Value() > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(quizID.Value());
}

// The quiz of a lead target as its 32-bit column holds it.
model::QuizId TargetQuiz(model::QuizId quizID) {
  // Only the low 32 bits survive, sign-extended and then read as unsigned: 5 stays 5, and 2^32 + 5
  // also gives 5.
  return model::QuizId(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(quizID.Value()))));
}

absl::StatusOr<AnswersWithTitles> WorkerAnswerRepository::GetAllAnswersWithTitles(const base::Context& ctx,
                                                                                  const std::string& session,
                                                                                  model::QuizId quizID) {
  auto rows = queries_->GetAllAnswersWithTitles(ctx, session, QuizColumn(quizID));
  if (!rows.ok()) return rows.status();
  return ToAnswersWithTitles(ctx, *std::move(rows), quizID);
}

absl::StatusOr<AnswersWithTitles> WorkerAnswerRepository::ToAnswersWithTitles(
    const base::Context& ctx, std::vector<sqlcgen::GetAllAnswersWithTitlesRow> rows, model::QuizId quizID) const {
  // Checked over all rows before any is converted, so a refused session builds no link and prints
  // no diagnostic.
  if (std::any_of(rows.begin(), rows.end(), [](const auto& r) { return !r.OfQuiz; })) {
    // The session is named by the queued value, which anyone who reaches the
    // queue writes: its answers are never shown under another quiz.
    return base::WithKind(absl::InvalidArgumentError(fmt::format(
                              "session of another quiz: its answers are not to questions of quiz {}", quizID.Value())),
                          base::ErrorKind::kBadData, kForeignSession);
  }
  AnswersWithTitles out;
  out.Answers.reserve(rows.size());
  for (auto& r : rows) {
    auto a = ToResultAnswer(ctx, r.Answer);
    if (!a.ok()) return a.status();
    out.Answers.push_back(*std::move(a));
    // Keyed by question id, so a later row for the same question overwrites the earlier entry.
    // AnswerID is left 0 and a NULL page reads as 0.
    out.Titles[static_cast<uint64_t>(r.Answer.QuestionID)] = question::QueTitleResp{
        .Title = std::move(r.Title), .Type = r.Answer.Questiontype, .Page = r.Page.value_or(0), .AnswerID = 0};
  }
  return out;
}

absl::StatusOr<LeadRecord> WorkerAnswerRepository::GetLead(const base::Context& ctx, const std::string& session,
                                                          model::QuizId quizID) {
  auto rows = queries_->GetLead(ctx, session, QuizColumn(quizID));
  if (!rows.ok()) return rows.status();
  LeadRecord out;
  // An error here stays inside Answers and does not fail GetLead.
  out.Answers = ToAnswersWithTitles(ctx, std::move(rows->Answers), quizID);
  // Stays default-built when the quiz is absent, and every target then carries that default owner.
  model::UserId owner;
  if (!rows->Quiz) {
    out.Quiz = dal::ErrNoRows();
  } else {
    quiz::QuizWithConfig q;
    q.Quiz.Id = model::QuizId(static_cast<uint64_t>(rows->Quiz->ID));
    q.Quiz.OwnerId = owner = model::UserId(rows->Quiz->Accountid);
    q.Quiz.Name = std::move(rows->Quiz->Name);
    q.Quiz.Config = std::move(rows->Quiz->Config);
    // A NULL configuration is empty input, which does not decode.
    if (absl::Status st = model::FromJSON(q.Quiz.Config, &q.Config); !st.ok()) {
      out.Quiz = st;
    } else {
      out.Quiz = std::move(q);
    }
  }
  if (rows->Account.empty()) {
    out.Account = dal::ErrNoRows();
  } else {
    account::AccAndPrivileges acc;
    // The account id and user id are read from the first row only; the loop below takes privileges
    // from every row.
    acc.Account.ID = model::AccountId(rows->Account.front().AccountID);
    acc.Account.UserID = model::UserId(rows->Account.front().UserID);
    for (auto& r : rows->Account) {
      if (r.ID == 0) continue;  // an account without privileges
      model::ShortPrivilege p;
      p.ID = model::PrivilegeRowId(r.ID);
      p.PrivilegeID = std::move(r.Privilegeid);
      p.Amount = static_cast<uint64_t>(r.Amount);
      p.CreatedAt = r.CreatedAt;
      acc.Privileges.push_back(std::move(p));
    }
    out.Account = std::move(acc);
  }
  for (auto& t : rows->Targets) {
    // A target for all quizzes gets a default quiz id; any other gets this lead's quiz as
    // TargetQuiz narrows it.
    out.Targets.push_back(model::LeadTarget{.ID = t.ID,
                                            .OwnerId = owner,
                                            .Type = std::move(t.Type),
                                            .QuizID = t.AllQuizzes ? model::QuizId() : TargetQuiz(quizID),
                                            .Target = std::move(t.Target)});
  }
  return out;
}

}  // namespace repository::answer
