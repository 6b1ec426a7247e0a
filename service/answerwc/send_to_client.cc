#include "service/answerwc/send_to_client.h"

#include "base/diag.h"
#include "base/errors.h"
#include "base/strings.h"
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

bool SendToClient::ScanState::FirstReminder(const std::string& owner) {
  std::lock_guard lk(mu_);
  return reminded_.insert(owner).second;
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
      charges(deps.Charges),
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

void SendToClient::reportError(const EntryContext& ctx, const absl::Status& err, std::string_view message) {
  reporter.Report(ctx.scan, err, message);
}

void SendToClient::processPendingAnswer(const base::Context& ctx) {
  static const ScanMessages kMessages{.pattern = "answer:*",
                                      .countsParked = true,
                                      .keysFailed = "Error getting keys from redis",
                                      .keysLineOnly = true,
                                      .getDelFailed = "Error getting and deleting data from redis",
                                      .progress = true};
  ScanState scan;
  ScanQueue(ctx, redis, instance, reporter, kMessages, inFlight, deadLetterTTL,
            [this, &scan](const EntryContext& c, Claim& claim) { return processEntry(c, claim, scan); });
}

Disposition SendToClient::processEntry(const EntryContext& ctx, Claim& claim, ScanState& scan) {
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
  GateOutcome gate = processAnswerWithPrivileges(ctx, lead, turn, claim, scan);
  switch (gate.outcome) {
    case Outcome::kDelivered:
      reportError(ctx, gate.err, "Error process answer with privileges");
      return Disposition::kDelivered;
    case Outcome::kKeep:
      reportError(ctx, gate.err, "Error process answer with privileges");
      return Disposition::kKeep;
    case Outcome::kDrop:
      // Each refusal was reported with its send.
      return claim.Drop("Error sending lead through mail", gate.err);
    case Outcome::kParked:
      reportError(ctx, gate.err, "Error process answer with privileges");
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
                                                      std::unique_ptr<OwnerLocks::Turn>& turn, Claim& claim,
                                                      ScanState& scan) {
  // The expiry records are written before anything is sent; when they cannot
  // be, the lead waits for the next scan.
  if (absl::Status st = notificationCustomer(ctx.work, lead.account, lead.privileges); !st.ok()) {
    return {Outcome::kKeep, st};
  }
  if (answerwc::HasUnlimitedPrivilege(lead.privileges)) return ProcessMessageToClient(ctx, lead, claim);
  std::optional<model::ShortPrivilege> cnt = answerwc::FindQuizCntPrivilege(lead.privileges);
  // From the charge to its decision, or through the reminder and the parking,
  // one lead of this owner at a time.
  turn = owners.Lock(lead.quiz.AccountId);
  // The database spends a use and records the charge in one statement, or
  // finds the lead paid for already (by an earlier try, whatever Redis kept of
  // it); the count it spends never goes below zero, whoever else spends at the
  // same time. Without a count the statement still tells whether the lead was
  // paid for: a paid lead goes out whatever is left.
  const repository::charges::LeadRef ref{.QueueKey = claim.key(), .Digest = claim.digest()};
  auto charge = charges.ChargeLead(ctx.work, cnt ? cnt->ID : model::PrivilegeRowId(), ref);
  // Whether a failed charge took the use is not known (its reply may be what
  // failed): the record says so at the next try, so it is never paid twice.
  if (!charge.ok()) return {Outcome::kKeep, charge.status()};
  if (*charge == repository::charges::Charge::kNoneLeft) {
    // The last use went meanwhile (to another lead or instance), or there was
    // none: the owner is reminded, once a scan however many leads wait.
    if (scan.FirstReminder(lead.account.ID)) checkAndSendTaskReminders(ctx, lead);
    return {Outcome::kParked, absl::OkStatus()};
  }
  turn.reset();
  GateOutcome sent = ProcessMessageToClient(ctx, lead, claim);
  base::PrintLine("PMC", sent.err.ok() ? std::string("<nil>") : base::ErrText(sent.err));
  if (*charge == repository::charges::Charge::kCharged && sent.outcome != Outcome::kDelivered && !sent.reached) {
    // Nothing went out: the use goes back, also while the service is stopping,
    // with its record, and the lead waits unpaid. When it cannot go back the
    // lead stays charged, and goes out later without a spend.
    auto [refundCtx, cancel] = base::WithTimeout(base::Context::Background(), kRefundTimeout);
    absl::Status st = charges.RefundLead(refundCtx, ref);
    cancel();
    if (!st.ok()) reportError(ctx, st, "Error process answer with privileges");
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

SendToClient::SendResult SendToClient::sendGroups(const EntryContext& ctx, const std::vector<Outgoing>& mails) {
  SendResult r;
  for (const auto& sender : leadSenders) {
    for (const auto& m : mails) {
      if (m.type != sender->Name()) continue;
      absl::Status st = sender->SendLead(ctx.work, m.data);
      if (st.ok()) {
        r.sent++;
        r.done.push_back(m.target);
      } else if (base::RetryLater(st)) {
        if (r.outage.ok()) r.outage = st;
      } else {
        // The request itself is refused as malformed: sending it again to
        // this target would be refused alike.
        if (r.malformed.ok()) r.malformed = st;
        r.done.push_back(m.target);
      }
      reportError(ctx, st, fmt::format("Error sending lead through {}", sender->Name()));
    }
  }
  return r;
}

GateOutcome SendToClient::ProcessMessageToClient(const EntryContext& ctx, const Lead& lead, Claim& claim) {
  auto targets = accounts.GetLeadTargets(ctx.work, lead.quiz.AccountId, static_cast<int32_t>(lead.quiz.Id));
  if (!targets.ok() && !dal::IsNotFound(targets.status())) return {Outcome::kKeep, targets.status()};
  const senders::TemplateData data =
      LeadTemplateData(lead.quizConfig.Mailing, lead.answerContent, lead.allAnswers, lead.questionsMap,
                       lead.answerTime, static_cast<int64_t>(lead.quiz.Id));
  // The targets an earlier try reached (or that refused it for good) are not
  // sent to again.
  std::set<int64_t> done = claim.DoneTargets();
  const bool doneBefore = !done.empty();
  std::vector<Outgoing> mails;
  for (const auto& t : targets.ok() ? *targets : std::vector<model::LeadTarget>{}) {
    if (done.contains(t.ID)) continue;
    auto tmpl = toClientTemplates.find(t.Type);
    mails.push_back(Outgoing{.target = t.ID,
                             .type = t.Type,
                             .data = senders::LeadData{
                                 .To = t.Target,
                                 .Subject = lead.quizConfig.Mailing.Theme,
                                 .Template = tmpl == toClientTemplates.end() ? std::string() : std::string(tmpl->second),
                                 .TemplateData = data}});
  }
  // The failed sends are reported already.
  SendResult sent = sendGroups(ctx, mails);
  done.insert(sent.done.begin(), sent.done.end());
  const bool reached = sent.sent > 0 || doneBefore;
  if (!sent.outage.ok()) {
    // A later try may get through: the lead waits for the next scan, and
    // should some targets be done with it, for the others only.
    if (!sent.done.empty()) {
      if (absl::Status st = claim.SaveDoneTargets(done); !st.ok()) {
        reportError(ctx, st, "Error setting redis value");  // the done targets may get it once more
      }
    }
    return {Outcome::kKeep, absl::OkStatus(), reached};
  }
  // Every target it was sent to refused it as malformed.
  if (!reached && !sent.malformed.ok()) return {Outcome::kDrop, sent.malformed, false};
  return {Outcome::kDelivered, absl::OkStatus(), true};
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
  std::vector<Outgoing> mails;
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
    mails.push_back(Outgoing{
        .target = t.ID,
        .type = t.Type,
        .data = senders::LeadData{
            .To = t.Target,
            .Subject = config.Mailing.Theme,
            .Template = tmpl == toReminderTemplates.end() ? std::string() : std::string(tmpl->second),
            .TemplateData = std::move(data)}});
  }
  reporter.metrics().RemindersSent(sendGroups(ctx, mails).sent);
  return absl::OkStatus();
}

}  // namespace answerwc
