#include "service/answerwc/send_to_client.h"

#include "base/diag.h"
#include "base/errors.h"
#include "base/strings.h"
#include "common/dal/pg.h"
#include "common/model/parked.h"
#include "fmt/format.h"
#include "service/answerwc/queued_lead.h"
#include "service/senders/templates.h"
#include "service/answerwc/gate.h"
#include "service/senders/content.h"

namespace answerwc {

absl::StatusOr<repository::question::MapQuestions> AnswersForMail(const repository::answer::AnswersWithTitles& in,
                                                                 bool clean) {
  return repository::question::MapQuestionsWith(
      clean ? senders::CleanNullContent(in.Answers) : in.Answers,
      [&](uint64_t questionID) -> absl::StatusOr<repository::question::QueTitleResp> {
        auto it = in.Titles.find(questionID);
        if (it == in.Titles.end()) return dal::ErrNoRows();
        return it->second;
      });
}

SendToClient::SendToClient(DepsSendToClient deps, frame::Reporter& reporter)
    : redis(deps.Redis),
      instance(deps.Instance),
      accounts(deps.AccountRepo),
      answers(deps.WorkerAnsRepo),
      inFlight(deps.InFlight),
      deadLetterTTL(deps.DeadLetterTTL),
      reporter(reporter),
      verdicts(deps.Verdicts ? std::move(deps.Verdicts) : std::make_shared<MailVerdicts>()),
      delivery(std::move(deps.LeadSenders), reporter, *verdicts, deps.MailRetry),
      reminders(delivery, reporter),
      gate(deps.Charges, deps.CustomerService, delivery, reminders, reporter) {}

std::shared_ptr<SendToClient> NewSendToClient(DepsSendToClient deps, frame::Reporter& reporter) {
  return std::make_shared<SendToClient>(std::move(deps), reporter);
}

void SendToClient::reportError(const EntryContext&, const absl::Status& err, std::string_view message) {
  reporter.Report(err, frame::What::Says(message));
}

namespace {

const ScanMessages kLeadMessages{.pattern = "answer:*",
                                 .countsParked = true,
                                 .keysFailed = "Error getting keys from redis",
                                 .keysLineOnly = true,
                                 .getDelFailed = "Error getting and deleting data from redis",
                                 .progress = true};

}  // namespace

void SendToClient::processPendingAnswer(const base::Context& ctx) { ScanQueues(ctx, redis, instance, {scanned()}); }

ScannedQueue SendToClient::scanned() {
  return ScannedQueue{.msgs = kLeadMessages,
                      .reporter = &reporter,
                      .inFlight = inFlight,
                      .deadLetterTTL = deadLetterTTL,
                      .handle = [this, scan = std::make_shared<Reminders::Scan>()](const EntryContext& c, Claim& claim) {
                        return processEntry(c, claim, *scan);
                      }};
}

void SendToClient::takeNotified(const base::Context& ctx, const std::vector<std::string>& keys,
                                const MoreKeys& more) {
  Reminders::Scan scan;
  TakeQueued(ctx, redis, instance, reporter, kLeadMessages, inFlight, deadLetterTTL,
             [this, &scan](const EntryContext& c, Claim& claim) { return processEntry(c, claim, scan); }, keys,
             more);
}

Disposition SendToClient::processEntry(const EntryContext& ctx, Claim& claim, Reminders::Scan& scan) {
  const base::Context& work = ctx.work;
  // Reports the failure; keeps the entry when the failure lies outside it.
  auto fail = [&](const absl::Status& st, std::string_view message) {
    reportError(ctx, st, message);
    return base::RetryLater(st) ? Disposition::kKeep : claim.Drop(message, st);
  };

  // A lead whose last mail had an unknown outcome waits out its delay.
  if (Waiting(claim.progress(), NowUnixMs())) return Disposition::kKeep;
  // A value that does not parse is bad in itself: reported and dropped.
  auto queued = DecodeQueuedLead(
      reporter, claim, {.answer = "Error unmarshal answer", .content = "Error unmarshal answer content"});
  if (!queued) return Disposition::kDrop;
  const model::Answer& answer = queued->answer;
  // No quiz, no owner: dropped without a report.
  if (answer.QuizId == model::QuizId()) return claim.Drop("lead without a quiz (QuizId 0)");
  // Everything the lead needs, read at once. Only the answers of a session
  // of this quiz: another's is bad data.
  auto record = answers.GetLead(work, answer.Session, answer.QuizId);
  if (!record.ok()) return fail(record.status(), "Error getting all answers by quizID");
  if (!record->Answers.ok()) return fail(record->Answers.status(), "Error getting all answers by quizID");
  auto questions = AnswersForMail(*record->Answers, /*clean=*/true);
  if (!questions.ok()) return fail(questions.status(), "Error getting questionsMap");

  auto& quiz = record->Quiz;
  if (!quiz.ok()) return fail(quiz.status(), "Error getting quiz config");

  auto& acc = record->Account;
  if (!acc.ok()) return fail(acc.status(), "Error getting account and privileges by email");

  Lead lead{.quiz = std::move(quiz->Quiz),
            .quizConfig = std::move(quiz->Config),
            .questionsMap = std::move(questions->Titles),
            .privileges = std::move(acc->Privileges),
            .account = std::move(acc->Account),
            .allAnswers = std::move(questions->Answers),
            .answerContent = std::move(queued->content),
            .answerTime = answer.CreatedAt,
            .targets = std::move(record->Targets)};
  lead.quizConfig.Mailing.Reply = lead.quiz.Name;
  if (lead.quizConfig.Mailing.Theme.empty()) lead.quizConfig.Mailing.Theme = lead.quiz.Name;

  GateOutcome passed = gate.Pass(ctx, lead, claim, scan);
  switch (passed.outcome) {
    case Outcome::kDelivered:
      reportError(ctx, passed.err, "Error process answer with privileges");
      return Disposition::kDelivered;
    case Outcome::kKeep:
      reportError(ctx, passed.err, "Error process answer with privileges");
      return Disposition::kKeep;
    case Outcome::kDrop:
      // Each refusal was reported with its send.
      return claim.Drop("Error sending lead through mail", passed.err);
    case Outcome::kSetAside:
      // Each unknown outcome was reported with its send.
      reporter.metrics().MailSetAside(frame::kLeadQueue);
      return claim.Drop("Error sending lead through mail: outcome unknown too often, set aside", passed.err);
    case Outcome::kParked:
      reportError(ctx, passed.err, "Error process answer with privileges");
      break;
  }
  return park(ctx, claim, lead.account);
}

Disposition SendToClient::park(const EntryContext& ctx, Claim& claim, const model::Account& account) {
  // A reminder went out instead: park the lead under the owner's account. Like
  // settling a claim it runs under its own bound, so a stop cannot lose the lead.
  const std::string parked = model::ParkedKey(account.ID, claim.key());
  if (absl::Status st = claim.MoveTo(parked); !st.ok()) {
    reportError(ctx, st, "Error setting redis value");
    return Disposition::kKeep;
  }
  // A purchase whose privileges were written after the gate read them sweeps
  // the parked keys afterwards, and may have done so before this one existed.
  // Read after the parking, the privileges show such a purchase; one written
  // later still has its sweep to come, which finds this key.
  auto again = accounts.GetAccountAndPrivilegesByUserID(ctx.work, account.UserID);
  if (!again.ok()) {
    reportError(ctx, again.status(), "Error getting account and privileges by email");
    return Disposition::kParked;
  }
  if (!answerwc::HasUnlimitedPrivilege(again->Privileges) && !answerwc::FindQuizCntPrivilege(again->Privileges)) {
    return Disposition::kParked;
  }
  auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  // Not over an entry written under the queue key meanwhile (the lead then
  // stays parked); gone means the purchase's sweep moved it back already.
  auto back = redis.RenameNX(bounded, parked, claim.key());
  cancel();
  reportError(ctx, back.status(), "Error setting redis value");
  return Disposition::kParked;
}

}  // namespace answerwc
