#include "service/answerwc/resp_worker.h"

#include "base/diag.h"
#include "base/diag_lines.h"
#include "base/errors.h"
#include "fmt/format.h"
#include "service/answerwc/queued_lead.h"
#include "service/answerwc/send_to_client.h"
#include "service/senders/content.h"
#include "service/senders/templates.h"

namespace answerwc {

namespace {

const ScanMessages kRespondentMessages{.pattern = "toRespondent:*",
                                       .keysFailed = "Error retrieving keys from Redis",
                                       .keysLineOnly = false,
                                       .getDelFailed = "Error getting and deleting data from Redis",
                                       .progress = true};

}  // namespace

RespWorker::RespWorker(DepsRespWorker d, frame::Reporter& reporter)
    : deps(std::move(d)),
      reporter(reporter),
      verdicts(deps.Verdicts ? deps.Verdicts : std::make_shared<MailVerdicts>()) {}

void RespWorker::processPendingAnswer(const base::Context& ctx) {
  ScanQueues(ctx, deps.Redis, deps.Instance, {scanned()});
}

ScannedQueue RespWorker::scanned() {
  return ScannedQueue{.msgs = kRespondentMessages,
                      .reporter = &reporter,
                      .inFlight = deps.InFlight,
                      .deadLetterTTL = deps.DeadLetterTTL,
                      .handle = [this](const EntryContext& c, Claim& claim) { return processEntry(c, claim); }};
}

void RespWorker::takeNotified(const base::Context& ctx, const std::vector<std::string>& keys, const MoreKeys& more) {
  TakeQueued(ctx, deps.Redis, deps.Instance, reporter, kRespondentMessages, deps.InFlight, deps.DeadLetterTTL,
             [this](const EntryContext& c, Claim& claim) { return processEntry(c, claim); }, keys, more);
}

Disposition RespWorker::processEntry(const EntryContext& ctx, Claim& claim) {
  const base::Context& work = ctx.work;
  // Reports the failure; keeps the entry when the failure lies outside it.
  auto fail = [&](const absl::Status& st, std::string_view message) {
    reporter.Report(st, frame::What::Says(message));
    return base::RetryLater(st) ? Disposition::kKeep : claim.Drop(message, st);
  };
  // A copy whose last mail had an unknown outcome waits out its delay.
  const Progress progress = claim.progress();
  if (Waiting(progress, NowUnixMs())) return Disposition::kKeep;
  // A value that does not parse is bad in itself: reported and dropped.
  auto queued = DecodeQueuedLead(
      reporter, claim, {.answer = "Error unmarshalling answer", .content = "Error processing answer content"});
  if (!queued) return Disposition::kDrop;
  // The copy goes to the one address the respondent typed, or nowhere: a
  // field holding several addresses or line breaks must not widen the mail.
  if (!senders::IsMailAddress(queued->content.Email)) {
    return fail(absl::InvalidArgumentError(fmt::format("respondent e-mail is not one well-formed address ({} bytes)",
                                                       queued->content.Email.size())),
                "Error sending message to SMTP");
  }
  const model::Answer& answer = queued->answer;
  auto quiz = deps.QuizRepo.GetQuizWithConfig(work, answer.QuizId);
  if (!quiz.ok()) return fail(quiz.status(), "Error getting quiz config");
  model::ResultInfo mailing = quiz->Config.Mailing;
  mailing.Reply = quiz->Quiz.Name;
  if (mailing.Theme.empty()) mailing.Theme = quiz->Quiz.Name;
  // Only the answers of a session of this quiz: another's is bad data.
  auto allAnswers = deps.WorkerAnsRepo.GetAllAnswersWithTitles(work, answer.Session, answer.QuizId);
  if (!allAnswers.ok()) return fail(allAnswers.status(), "Error getting all answers by quizID");
  // The respondent's copy shows the answers as given, uncleaned.
  auto questions = AnswersForMail(*allAnswers, /*clean=*/false);
  if (!questions.ok()) return fail(questions.status(), "Error getting questionsMap");

  // Titles by answer id, and which answers (not their content) will be shown.
  std::string titles = "map[";
  for (const auto& [id, title] : questions->Titles) {
    titles += fmt::format("{}{}:{}", titles.size() > 4 ? " " : "", id, title);
  }
  titles += "]";
  std::string list = "[";
  for (const auto& a : questions->Answers) {
    list += fmt::format("{}{{AnswerID:{} QuestionID:{}}}", list.size() > 1 ? " " : "", a.AnswerID, a.QuestionID);
  }
  list += "]";
  base::Print(base::diag::kRespondentCopy, titles, list);

  constexpr char kSendFailed[] = "Error sending message to SMTP";
  const Judged sent = JudgeSend(
      *verdicts,
      processMessageToSMTP(work, mailing, questions->Titles, questions->Answers, queued->content, answer.CreatedAt),
      &progress);
  switch (sent.fate) {
    case MailFate::kDone:
      return Disposition::kDelivered;
    case MailFate::kRetry:
      reporter.Report(sent.st, frame::What::Says(kSendFailed));
      return Disposition::kKeep;
    case MailFate::kDrop:
      return fail(sent.st, kSendFailed);
    case MailFate::kHeld:
    case MailFate::kUnknown:
      break;
  }
  // Held, or of unknown outcome: kept, with what mailrules.h keeps of it.
  reporter.Report(sent.st, frame::What::Says(kSendFailed));
  Progress next = progress;
  if (NoteFates(next, sent.fate == MailFate::kHeld, sent.fate == MailFate::kUnknown, deps.MailRetry, NowUnixMs())) {
    reporter.metrics().MailSetAside(frame::kRespondentQueue);
    return claim.Drop(std::string(kSendFailed) + ": outcome unknown too often, set aside", sent.st);
  }
  reporter.Report(claim.SaveProgress(next), frame::What::Says(base::diag::kRedisWriteFailed));
  return Disposition::kKeep;
}

absl::Status RespWorker::processMessageToSMTP(const base::Context& ctx, const model::ResultInfo& quizConfig,
                                              const std::map<uint64_t, std::string>& questionsMap,
                                              const std::vector<model::ResultAnswer>& allAnswers,
                                              const model::ResultContent& answerContent,
                                              const model::Time& answerTime) {
  const senders::TemplateData data =
      LeadTemplateData(quizConfig, answerContent, allAnswers, questionsMap, answerTime, model::QuizId());
  return deps.MailClient.SendMailWithAttachment(ctx, answerContent.Email, quizConfig.Theme, senders::toClientTemplate,
                                                 data, {});
}

}  // namespace answerwc
