#include "common/dal/sqlcgen/answers.h"

#include <utility>

#include "common/dal/sqlcgen/run.h"

namespace sqlcgen {

using dal::Arg;

absl::StatusOr<std::vector<GetAllAnswersByQuizIDRow>> AnswerQueries::GetAllAnswersByQuizID(
    const base::Context& ctx, const std::string& session) {
  return Many<GetAllAnswersByQuizIDRow>(
      *db_, ctx, kGetAllAnswersByQuizID, {Arg(session)},
      [](const dal::Result& r, int i, GetAllAnswersByQuizIDRow& x) {
        return r.Scan(i, x.Content, x.CreatedAt, x.QuestionID, x.ID, x.Version, x.Questiontype,
                      x.Qid);
      });
}

absl::StatusOr<std::vector<GetAllAnswersWithTitlesRow>> AnswerQueries::GetAllAnswersWithTitles(
    const base::Context& ctx, const std::string& session, int64_t quizID) {
  return Many<GetAllAnswersWithTitlesRow>(
      *db_, ctx, kGetAllAnswersWithTitles, {Arg(session), Arg(quizID)},
      [](const dal::Result& r, int i, GetAllAnswersWithTitlesRow& x) {
        auto& a = x.Answer;
        return r.Scan(i, a.Content, a.CreatedAt, a.QuestionID, a.ID, a.Version, a.Questiontype,
                      a.Qid, x.Title, x.Page, x.OfQuiz);
      });
}

namespace {

// One row of GetLead as the statement gives it; which columns are set
// depends on its part:
//   0 answer:    ord question id, n1 answer id, n2 version, n3 page,
//                t1 content, t2 question type, t3 qid of quiz $2, t4 title,
//                at created, flag of quiz $2
//   1 quiz:      ord quiz id, t1 owner (user id), t2 name, t3 configuration
//   2 privilege: ord privilege row (0 for an account without any), n1 amount,
//                t1 account id, t2 user id, t3 privilege id, at created
//   3, 4 target: ord target id, t1 type, t2 address (3: for all quizzes)
struct LeadColumns {
  int32_t Part = 0;
  int64_t Ord = 0;
  std::optional<int64_t> N1, N2, N3;
  std::optional<std::string> T1, T2, T3, T4;
  std::optional<model::Time> At;
  std::optional<bool> Flag;
};

// A column the statement always fills read as NULL is a fault of the schema,
// not of this lead: the row is read as if it held the type's zero.
void AddLeadRow(LeadColumns& c, GetLeadRows& out) {
  switch (c.Part) {
    case 0: {
      GetAllAnswersWithTitlesRow a;
      a.Answer.Content = std::move(c.T1);
      a.Answer.CreatedAt = c.At;
      a.Answer.QuestionID = c.Ord;
      a.Answer.ID = c.N1.value_or(0);
      a.Answer.Version = static_cast<int32_t>(c.N2.value_or(0));
      a.Answer.Questiontype = c.T2.value_or("");
      if (c.T3) {
        auto qid = dal::ParseUUID(*c.T3);
        if (qid.ok()) a.Answer.Qid = *qid;
      }
      a.Title = c.T4.value_or("");
      if (c.N3) a.Page = static_cast<int16_t>(*c.N3);
      a.OfQuiz = c.Flag.value_or(false);
      out.Answers.push_back(std::move(a));
      break;
    }
    case 1:
      out.Quiz = LeadQuizRow{.ID = c.Ord,
                             .Accountid = c.T1.value_or(""),
                             .Name = c.T2.value_or(""),
                             .Config = c.T3.value_or("")};
      break;
    case 2:
      out.Account.push_back(LeadPrivilegeRow{.AccountID = c.T1.value_or(""),
                                             .UserID = c.T2.value_or(""),
                                             .ID = static_cast<int32_t>(c.Ord),
                                             .Privilegeid = c.T3.value_or(""),
                                             .Amount = c.N1.value_or(0),
                                             .CreatedAt = c.At.value_or(model::Time())});
      break;
    default:
      out.Targets.push_back(LeadTargetRow{.ID = c.Ord,
                                          .AllQuizzes = c.Part == 3,
                                          .Type = c.T1.value_or(""),
                                          .Target = c.T2.value_or("")});
  }
}

}  // namespace

absl::StatusOr<GetLeadRows> AnswerQueries::GetLead(const base::Context& ctx,
                                                   const std::string& session, int64_t quizID) {
  auto rows = Many<LeadColumns>(*db_, ctx, kGetLead, {Arg(session), Arg(quizID)},
                                [](const dal::Result& r, int i, LeadColumns& x) {
                                  return r.Scan(i, x.Part, x.Ord, x.N1, x.N2, x.N3, x.T1, x.T2,
                                                x.T3, x.T4, x.At, x.Flag);
                                });
  if (!rows.ok()) return rows.status();
  GetLeadRows out;
  for (auto& c : *rows) AddLeadRow(c, out);
  return out;
}

}  // namespace sqlcgen
