#include "service/answerwc/send_to_client.h"

#include "base/diag.h"
#include "base/errors.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "common/dal/pg.h"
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

std::unique_ptr<SendToClient::OwnerLocks::Turn> SendToClient::OwnerLocks::Lock(const std::string& owner) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !busy_.contains(owner); });
  busy_.insert(owner);
  return std::make_unique<Turn>(this, owner);
}

void SendToClient::OwnerLocks::Unlock(const std::string& owner) {
  std::lock_guard lk(mu_);
  busy_.erase(owner);
  cv_.notify_all();
}

SendToClient::SendToClient(DepsSendToClient deps, frame::Reporter& reporter)
    : redis(deps.Redis),
      instance(deps.Instance),
      accounts(deps.AccountRepo),
      quizzes(deps.QuizRepo),
      answers(deps.WorkerAnsRepo),
      leadSenders(std::move(deps.LeadSenders)),
      customerService(deps.CustomerService),
      inFlight(deps.InFlight),
      deadLetterTTL(deps.DeadLetterTTL),
      reporter(reporter) {
  toClientTemplates = {{std::string(model::LeadTargetEmail), senders::toClientTemplate},
                       {std::string(model::LeadTargetTg), senders::toClientTgTemplate},
                       {std::string(model::LeadTargetWhatsApp), senders::toClientWhatsAppTemplate}};
  toReminderTemplates = {{std::string(model::LeadTargetEmail), senders::reminderTemplate},
                         {std::string(model::LeadTargetTg), senders::reminderTgTemplate},
                         {std::string(model::LeadTargetWhatsApp), senders::reminderWhatsAppTemplate}};
}

void SendToClient::Start(const base::Context& ctx) {
  base::Ticker ticker(kSendToClientPeriod);
  while (ticker.Wait(ctx)) {
    reporter.Ticked();
    processPendingAnswer(ctx);
  }
}

void SendToClient::reportError(const EntryContext& ctx, const absl::Status& err, std::string_view message) {
  reporter.Report(ctx.scan, err, message);
}

void SendToClient::processPendingAnswer(const base::Context& ctx) {
  static const ScanMessages kMessages{.pattern = "answer:*",
                                      .countsParked = true,
                                      .keysFailed = "Error getting keys from redis",
                                      .keysLineOnly = true,
                                      .getDelFailed = "Error getting and deleting data from redis"};
  ScanQueue(ctx, redis, instance, reporter, kMessages, inFlight, deadLetterTTL,
            [this](const EntryContext& c, Claim& claim) { return processEntry(c, claim); });
}

Disposition SendToClient::processEntry(const EntryContext& ctx, Claim& claim) {
  const base::Context& work = ctx.work;
  // Reports the failure; keeps the entry when the failure lies outside it.
  auto fail = [&](const absl::Status& st, std::string_view message) {
    reportError(ctx, st, message);
    return base::RetryLater(st) ? Disposition::kKeep : claim.Drop(message, st);
  };

  // A value that does not parse is bad in itself: reported and dropped.
  auto queued = DecodeQueuedLead(
      ctx, reporter, claim, {.answer = "Error unmarshal answer", .content = "Error unmarshal answer content"});
  if (!queued) return Disposition::kDrop;
  const model::Answer& answer = queued->answer;
  // No quiz, no owner: dropped without a report.
  if (answer.QuizId == 0) return claim.Drop("lead without a quiz (QuizId 0)");
  // Only the answers of a session of this quiz: another's is bad data.
  auto allAnswers = answers.GetAllAnswersWithTitles(work, answer.Session, answer.QuizId);
  if (!allAnswers.ok()) return fail(allAnswers.status(), "Error getting all answers by quizID");
  auto questions = AnswersForMail(*allAnswers, /*clean=*/true);
  if (!questions.ok()) return fail(questions.status(), "Error getting questionsMap");

  auto quiz = quizzes.GetQuizWithConfig(work, answer.QuizId);
  if (!quiz.ok()) return fail(quiz.status(), "Error getting quiz config");

  auto acc = accounts.GetAccAndPrivilegeByEmail(work, quiz->Quiz.AccountId);
  if (!acc.ok()) return fail(acc.status(), "Error getting account and privileges by email");

  Lead lead{.quiz = std::move(quiz->Quiz),
            .quizConfig = std::move(quiz->Config),
            .questionsMap = std::move(questions->Titles),
            .privileges = std::move(acc->Privileges),
            .account = std::move(acc->Account),
            .allAnswers = std::move(questions->Answers),
            .answerContent = std::move(queued->content),
            .answerTime = answer.CreatedAt};
  lead.quizConfig.Mailing.Reply = lead.quiz.Name;
  if (lead.quizConfig.Mailing.Theme.empty()) lead.quizConfig.Mailing.Theme = lead.quiz.Name;

  std::unique_ptr<OwnerLocks::Turn> turn;  // held through the parking, when there is one
  GateOutcome gate = processAnswerWithPrivileges(ctx, lead, turn, claim);
  reportError(ctx, gate.err, "Error process answer with privileges");
  switch (gate.outcome) {
    case Outcome::kDelivered:
      return Disposition::kDelivered;
    case Outcome::kTaken:
      return Disposition::kDone;
    case Outcome::kKeep:
      return Disposition::kKeep;
    case Outcome::kParked:
      break;
  }
  return park(ctx, claim, lead.account);
}

Disposition SendToClient::park(const EntryContext& ctx, Claim& claim, const model::Account& account) {
  // A reminder went out instead: park the lead under the owner's account. Like
  // settling a claim it runs under its own bound, so a stop cannot lose the lead.
  const std::string parked = fmt::format("{}:{}", account.ID, claim.key());
  if (absl::Status st = claim.MoveTo(parked); !st.ok()) {
    reportError(ctx, st, "Error setting redis value");
    return Disposition::kKeep;
  }
  // A purchase whose privileges were written after the gate read them sweeps
  // the parked keys afterwards, and may have done so before this one existed.
  // Read after the parking, the privileges show such a purchase; one written
  // later still has its sweep to come, which finds this key.
  auto again = accounts.GetAccAndPrivilegeByEmail(ctx.work, account.UserID);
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

GateOutcome SendToClient::processAnswerWithPrivileges(const EntryContext& ctx, const Lead& lead,
                                                      std::unique_ptr<OwnerLocks::Turn>& turn, Claim& claim) {
  // The expiry records are written before anything is sent; when they cannot
  // be, the lead waits for the next scan.
  if (absl::Status st = notificationCustomer(ctx.work, lead.account, lead.privileges); !st.ok()) {
    return {Outcome::kKeep, st};
  }
  if (answerwc::HasUnlimitedPrivilege(lead.privileges)) return ProcessMessageToClient(ctx, lead);
  if (claim.charged()) {
    // Its count was spent by an earlier holder of the claim, which stopped
    // before it was done: the lead goes out without a second spend. Kept after
    // an outage, it stays charged.
    GateOutcome sent = ProcessMessageToClient(ctx, lead);
    base::PrintLine("PMC", sent.err.ok() ? std::string("<nil>") : base::ErrText(sent.err));
    return sent;
  }
  std::optional<model::ShortPrivilege> cnt = answerwc::FindQuizCntPrivilege(lead.privileges);
  // From the mark to the spend, or through the reminder and the parking, one
  // lead of this owner at a time. (The account was read before: should its
  // last use have gone meanwhile, the spend finds none left.)
  turn = owners.Lock(lead.quiz.AccountId);
  if (cnt) {
    // The claim is marked charged before the count is spent, so a spend is
    // never repeated by whoever recovers the claim after a crash.
    auto mark = claim.MarkCharged(ctx.work);
    if (!mark.ok()) return {Outcome::kKeep, mark.status()};
    if (*mark == Claim::Mark::kTaken) return {Outcome::kTaken, absl::OkStatus()};
    if (*mark == Claim::Mark::kBusy) return {Outcome::kKeep, absl::OkStatus()};
  }
  // The count is spent before the mails go out, by the database itself: a use
  // is taken only while one is left, whoever else spends at the same time, and
  // none is taken twice. When the last one went meanwhile (to another instance
  // of the service) the owner is reminded as if there had been none.
  absl::StatusOr<bool> spent = false;
  if (cnt) spent = accounts.SpendPrivilegeAmount(ctx.work, cnt->ID);
  // Whether a failed spend took the use is not known (its reply, or the row it
  // gave back, may be what failed): the lead is kept charged, so it never pays twice.
  if (!spent.ok()) return {Outcome::kKeep, spent.status()};
  if (!*spent) {
    claim.Uncharge();
    checkAndSendTaskReminders(ctx, lead);
    return {Outcome::kParked, absl::OkStatus()};
  }
  turn.reset();
  GateOutcome sent = ProcessMessageToClient(ctx, lead);
  base::PrintLine("PMC", sent.err.ok() ? std::string("<nil>") : base::ErrText(sent.err));
  if (sent.outcome == Outcome::kKeep) {
    // Nothing went out: the use goes back, also while the service is stopping,
    // and the lead waits uncharged. When it cannot go back the lead stays
    // charged, and goes out later without a spend.
    auto [refundCtx, cancel] = base::WithTimeout(base::Context::Background(), kRefundTimeout);
    absl::Status st = accounts.RefundPrivilegeAmount(refundCtx, *cnt, lead.account.ID);
    cancel();
    if (st.ok()) claim.Uncharge();
    if (sent.err.ok()) sent.err = st;
  }
  return sent;
}

absl::Status SendToClient::notificationCustomer(const base::Context& ctx, const model::Account& account,
                                                const std::vector<model::ShortPrivilege>& privileges) {
  for (const auto& p : privileges) {
    bool inForce = answerwc::IsPrivilegeExpired(p);
    base::PrintLine("NOTIFIC", p.PrivilegeID, p.Amount, !inForce);
    bool expired = (p.PrivilegeID == answerwc::kQuizUnlimTime && !inForce) ||
                   (p.PrivilegeID == answerwc::kQuizCnt && p.Amount == 0);
    if (!expired) continue;
    absl::Status st = customerService.InsertHistory(
        ctx, customer_clients::InsertHistoryDeps{
                 .UserID = account.UserID,
                 .Comment = fmt::format("{} privilege has expired, it was created at {}", p.PrivilegeID,
                                        p.CreatedAt.Unix()),
                 .Key = kPrivilegeExpiredKey});
    if (!st.ok()) return st;
  }
  return absl::OkStatus();
}

SendToClient::SendResult SendToClient::sendGroups(
    const EntryContext& ctx, const std::map<std::string, std::vector<senders::LeadData>>& groups) {
  SendResult r;
  for (const auto& sender : leadSenders) {
    auto it = groups.find(sender->Name());
    if (it == groups.end()) continue;
    for (const auto& data : it->second) {
      absl::Status st = sender->SendLead(ctx.work, data);
      if (st.ok()) r.sent++;
      if (base::RetryLater(st) && r.outage.ok()) r.outage = st;
      reportError(ctx, st, fmt::format("Error sending lead through {}", sender->Name()));
    }
  }
  return r;
}

GateOutcome SendToClient::ProcessMessageToClient(const EntryContext& ctx, const Lead& lead) {
  auto targets = accounts.GetLeadTargets(ctx.work, lead.quiz.AccountId, static_cast<int32_t>(lead.quiz.Id));
  if (!targets.ok() && !dal::IsNotFound(targets.status())) return {Outcome::kKeep, targets.status()};
  const senders::TemplateData data =
      LeadTemplateData(lead.quizConfig.Mailing, lead.answerContent, lead.allAnswers, lead.questionsMap,
                       lead.answerTime, static_cast<int64_t>(lead.quiz.Id));
  std::map<std::string, std::vector<senders::LeadData>> groups;
  for (const auto& t : targets.ok() ? *targets : std::vector<model::LeadTarget>{}) {
    auto tmpl = toClientTemplates.find(t.Type);
    groups[t.Type].push_back(senders::LeadData{
        .To = t.Target,
        .Subject = lead.quizConfig.Mailing.Theme,
        .Template = tmpl == toClientTemplates.end() ? std::string() : std::string(tmpl->second),
        .TemplateData = data});
  }
  // Nothing went out and a later try may get through: the lead waits for the
  // next scan. The failed sends are reported already.
  SendResult sent = sendGroups(ctx, groups);
  if (sent.sent == 0 && !sent.outage.ok()) return {Outcome::kKeep, absl::OkStatus()};
  return {Outcome::kDelivered, absl::OkStatus()};
}

model::QuizConfig SendToClient::ReminderConfig(const std::string& quizName) {
  model::QuizConfig c;
  c.Mailing.When = "email";
  c.Mailing.Theme = fmt::format("не удалось отправить заявку по опросу\"{}\"", quizName);
  c.Mailing.Reply = kReminderReply;
  c.Mailing.ReplName = "Reminder";
  return c;
}

void SendToClient::checkAndSendTaskReminders(const EntryContext& ctx, const Lead& lead) {
  absl::Status st = ProcessReminderToClient(ctx, lead.account, ReminderConfig(lead.quiz.Name), lead.quiz);
  base::PrintLine("PMC1", st.ok() ? std::string("<nil>") : base::ErrText(st));
  reportError(ctx, st, "Error sending tasks reminder email");
}

absl::Status SendToClient::ProcessReminderToClient(const EntryContext& ctx, const model::Account& account,
                                                   const model::QuizConfig& config, const model::Quiz& quiz) {
  auto targets = accounts.GetLeadTargets(ctx.work, account.UserID, static_cast<int32_t>(quiz.Id));
  if (!targets.ok() && !dal::IsNotFound(targets.status())) return targets.status();
  std::map<std::string, std::vector<senders::LeadData>> groups;
  for (const auto& t : targets.ok() ? *targets : std::vector<model::LeadTarget>{}) {
    senders::TemplateData data;
    data.QuizConfig.When = config.Mailing.When;
    data.QuizConfig.Theme = config.Mailing.Theme;
    data.QuizConfig.ReplName = config.Mailing.ReplName;
    data.QuizConfig.Reply = t.Target;  // the reminder shows the address it goes to
    base::PrintLine("PRTC", fmt::format("{{Theme:{} Reply:{}}}", data.QuizConfig.Theme, data.QuizConfig.Reply),
                    t.Target,
                    fmt::format("{{When:{} Theme:{} Reply:{} ReplName:{}}}", config.Mailing.When,
                                config.Mailing.Theme, config.Mailing.Reply, config.Mailing.ReplName));
    auto tmpl = toReminderTemplates.find(t.Type);
    groups[t.Type].push_back(senders::LeadData{
        .To = t.Target,
        .Subject = config.Mailing.Theme,
        .Template = tmpl == toReminderTemplates.end() ? std::string() : std::string(tmpl->second),
        .TemplateData = std::move(data)});
  }
  reporter.metrics().RemindersSent(sendGroups(ctx, groups).sent);
  return absl::OkStatus();
}

}  // namespace answerwc
