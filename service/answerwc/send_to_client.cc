#include "service/answerwc/send_to_client.h"

#include "base/diag.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "fmt/format.h"
#include "service/answerwc/templates.h"
#include "service/wctools/privileges.h"
#include "service/wctools/wctools.h"

namespace answerwc {

SendToClient::SendToClient(DepsSendToClient deps, base::ErrorQueue& errChan)
    : redis(std::move(deps.Redis)),
      dal(std::move(deps.Dal)),
      leadSenders(std::move(deps.LeadSenders)),
      customerService(std::move(deps.CustomerService)),
      errChan(errChan) {
  toClientTemplates = {{std::string(model::LeadTargetEmail), toClientTemplate},
                       {std::string(model::LeadTargetTg), toClientTgTemplate},
                       {std::string(model::LeadTargetWhatsApp), toClientWhatsAppTemplate}};
  toReminderTemplates = {{std::string(model::LeadTargetEmail), reminderTemplate},
                         {std::string(model::LeadTargetTg), reminderTgTemplate},
                         {std::string(model::LeadTargetWhatsApp), reminderWhatsAppTemplate}};
}

std::shared_ptr<SendToClient> NewSendToClient(DepsSendToClient deps, base::ErrorQueue& errChan) {
  return std::make_shared<SendToClient>(std::move(deps), errChan);
}

void SendToClient::Start(const base::Context& ctx) {
  base::Ticker ticker(kSendToClientPeriod);
  while (ticker.Wait(ctx)) processPendingAnswer(ctx);
}

void SendToClient::reportError(const base::Context& ctx, const absl::Status& err, std::string_view message) {
  answerwc::reportError(ctx, errChan, err, message);
}

void SendToClient::processPendingAnswer(const base::Context& ctx) {
  static const ScanMessages kMessages{.pattern = "answer:*",
                                      .keysFailed = "Error getting keys from redis",
                                      .keysLineOnly = true,
                                      .getDelFailed = "Error getting and deleting data from redis"};
  ScanQueue(ctx, *redis, errChan, kMessages,
            [this](const base::Context& c, const std::string& key, const std::string& value) {
              return processEntry(c, key, value);
            });
}

Disposition SendToClient::processEntry(const base::Context& ctx, const std::string& key,
                                       const std::string& value) {
  // A value that does not parse is bad in itself: reported and dropped.
  auto drop = [&](const absl::Status& st, std::string_view message) {
    reportError(ctx, st, message);
    return Disposition::kDone;
  };
  // Reports the failure; keeps the entry when the failure lies outside it.
  auto fail = [&](const absl::Status& st, std::string_view message) {
    reportError(ctx, st, message);
    return IsOutage(st) ? Disposition::kKeep : Disposition::kDone;
  };

  auto answer = model::Decode<model::Answer>(value);
  if (!answer.ok()) return drop(answer.status(), "Error unmarshal answer");
  auto content = wctools::ProcessAnswer(answer->Content);
  if (!content.ok()) return drop(content.status(), "Error unmarshal answer content");
  auto allAnswers = dal->WorkerAnsRepo->GetAllAnswersByQuizID(ctx, answer->Session);
  if (!allAnswers.ok()) return fail(allAnswers.status(), "Error getting all answers by quizID");
  auto cleaned = wctools::CleanNullContent(*allAnswers);
  auto questions = dal->QuestionRepo->GetMapQuestions(ctx, cleaned);
  if (!questions.ok()) return fail(questions.status(), "Error getting questionsMap");
  if (answer->QuizId == 0) return Disposition::kDone;

  auto config = dal->QuizRepo->GetQuizConfig(ctx, answer->QuizId);
  if (!config.ok()) return fail(config.status(), "Error getting quiz config");
  auto quiz = dal->QuizRepo->GetQuizById(ctx, config->AccountID, answer->QuizId);
  if (!quiz.ok()) return fail(quiz.status(), "Error getting quiz");
  model::QuizConfig quizConfig = config->Config;
  quizConfig.Mailing.Reply = quiz->Name;
  if (quizConfig.Mailing.Theme.empty()) quizConfig.Mailing.Theme = quiz->Name;

  auto acc = dal->AccountRepo->GetAccAndPrivilegeByEmail(ctx, config->AccountID);
  if (!acc.ok()) return fail(acc.status(), "Error getting account and privileges by email");

  GateResult gate = processAnswerWithPrivileges(
      ctx, ProcessAnsWithPriv{.quiz = *quiz,
                              .quizConfig = quizConfig,
                              .questionsMap = questions->Titles,
                              .privileges = acc->Privileges,
                              .account = acc->Account,
                              .allAnswers = questions->Answers,
                              .answerContent = *content,
                              .answerTime = answer->CreatedAt});
  if (!gate.err.ok()) {
    reportError(ctx, gate.err, "Error process answer with privileges");
    return gate.retry ? Disposition::kKeep : Disposition::kDone;
  }
  if (!gate.delivered) {
    // A reminder went out instead: park the lead under the owner's account.
    absl::Status st = redis->Set(ctx, fmt::format("{}:{}", acc->Account.ID, key), value);
    if (!st.ok()) {
      reportError(ctx, st, "Error setting redis value");
      return Disposition::kKeep;
    }
  }
  return Disposition::kDone;
}

GateResult SendToClient::processAnswerWithPrivileges(const base::Context& ctx, const ProcessAnsWithPriv& in) {
  if (absl::Status st = notificationCustomer(ctx, in.account, in.privileges); !st.ok()) {
    return {.delivered = false, .err = st, .retry = true};
  }
  DepsProcessMsgToClient msg{.QuizConfig = in.quizConfig,
                             .QuestionsMap = in.questionsMap,
                             .Account = in.account,
                             .AllAnswers = in.allAnswers,
                             .AnswerContent = in.answerContent,
                             .AnswerTime = in.answerTime,
                             .Quiz = in.quiz};
  // Lead delivery fails only when the targets cannot be read or the service
  // stops before any mail went out: the lead is kept either way.
  if (wctools::HasUnlimitedPrivilege(in.privileges)) {
    absl::Status st = ProcessMessageToClient(ctx, msg);
    if (!st.ok()) return {.delivered = false, .err = st, .retry = true};
    return {.delivered = true};
  }
  std::optional<model::ShortPrivilege> cnt = wctools::FindQuizCntPrivilege(in.privileges);
  if (!cnt) {
    checkAndSendTaskReminders(ctx, sendTaskRemindersDeps{.account = in.account,
                                                         .theme = in.quiz.Name,
                                                         .config = ReminderConfig(in.quiz.Name),
                                                         .quiz = in.quiz});
    return {.delivered = false};
  }
  absl::Status st = ProcessMessageToClient(ctx, msg);
  base::PrintLine("PMC", st.ok() ? std::string("<nil>") : base::ErrText(st));
  if (!st.ok()) return {.delivered = false, .err = st, .retry = true};
  // The mails went out: from here on the lead is never written back, and the
  // count is spent even when the service is stopping meanwhile.
  auto [spendCtx, cancel] = base::WithTimeout(base::Context::Background(), kSpendTimeout);
  st = dal->AccountRepo->UpdatePrivilegeAmount(spendCtx, cnt->ID, cnt->Amount - 1);
  cancel();
  if (!st.ok()) return {.delivered = true, .err = st, .retry = false};
  return {.delivered = true};
}

absl::Status SendToClient::notificationCustomer(const base::Context& ctx, const model::Account& account,
                                                const std::vector<model::ShortPrivilege>& privileges) {
  for (const auto& p : privileges) {
    bool inForce = wctools::IsPrivilegeExpired(p);
    base::PrintLine("NOTIFIC", p.PrivilegeID, p.Amount, !inForce);
    bool expired = (p.PrivilegeID == wctools::kQuizUnlimTime && !inForce) ||
                   (p.PrivilegeID == wctools::kQuizCnt && p.Amount == 0);
    if (!expired) continue;
    absl::Status st = customerService->InsertHistory(
        ctx, customer_clients::InsertHistoryDeps{
                 .UserID = account.UserID,
                 .Comment = fmt::format("{} privilege has expired, it was created at {}", p.PrivilegeID,
                                        p.CreatedAt.Unix()),
                 .Key = kPrivilegeExpiredKey});
    if (!st.ok()) return st;
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<model::LeadTarget>> SendToClient::leadTargets(const base::Context& ctx,
                                                                         const std::string& accountID,
                                                                         uint64_t quizID) {
  std::vector<model::LeadTarget> all;
  for (int32_t id : {int32_t{0}, static_cast<int32_t>(quizID)}) {
    auto targets = dal->AccountRepo->GetLeadTarget(ctx, accountID, id);
    if (!targets.ok()) {
      if (dal::IsNotFound(targets.status())) continue;
      return targets.status();
    }
    all.insert(all.end(), targets->begin(), targets->end());
  }
  return all;
}

int SendToClient::sendGroups(const base::Context& ctx,
                             const std::map<std::string, std::vector<senders::LeadData>>& groups) {
  int sent = 0;
  for (const auto& sender : leadSenders) {
    auto it = groups.find(sender->Name());
    if (it == groups.end()) continue;
    for (const auto& data : it->second) {
      absl::Status st = sender->SendLead(ctx, data);
      if (st.ok()) sent++;
      reportError(ctx, st, fmt::format("Error sending lead through {}", sender->Name()));
    }
  }
  return sent;
}

absl::Status SendToClient::ProcessMessageToClient(const base::Context& ctx, const DepsProcessMsgToClient& in) {
  auto targets = leadTargets(ctx, in.Quiz.AccountId, in.Quiz.Id);
  if (!targets.ok()) return targets.status();
  senders::TemplateData data;
  data.QuizConfig = in.QuizConfig.Mailing;
  data.QuizConfig.Theme = in.QuizConfig.Mailing.Reply;
  data.AnswerContent = in.AnswerContent;
  data.AllAnswers = in.AllAnswers;
  data.QuestionsMap = in.QuestionsMap;
  data.AnswerTime = wctools::FormatAnswerTime(in.AnswerTime);
  data.QuizID = static_cast<int64_t>(in.Quiz.Id);
  std::map<std::string, std::vector<senders::LeadData>> groups;
  for (const auto& t : *targets) {
    auto tmpl = toClientTemplates.find(t.Type);
    groups[t.Type].push_back(senders::LeadData{
        .To = t.Target,
        .Subject = in.QuizConfig.Mailing.Theme,
        .Template = tmpl == toClientTemplates.end() ? std::string() : std::string(tmpl->second),
        .TemplateData = data});
  }
  // Stopped before any mail went out: the lead has not been delivered.
  if (sendGroups(ctx, groups) == 0 && !groups.empty() && ctx.Done()) return ctx.Err();
  return absl::OkStatus();
}

model::QuizConfig SendToClient::ReminderConfig(const std::string& quizName) {
  model::QuizConfig c;
  c.Mailing.When = "email";
  c.Mailing.Theme = fmt::format("не удалось отправить заявку по опросу\"{}\"", quizName);
  c.Mailing.Reply = kReminderReply;
  c.Mailing.ReplName = "Reminder";
  return c;
}

void SendToClient::checkAndSendTaskReminders(const base::Context& ctx, const sendTaskRemindersDeps& in) {
  absl::Status st = ProcessReminderToClient(ctx, in.account, in.config, in.quiz);
  base::PrintLine("PMC1", st.ok() ? std::string("<nil>") : base::ErrText(st));
  reportError(ctx, st, "Error sending tasks reminder email");
}

absl::Status SendToClient::ProcessReminderToClient(const base::Context& ctx, const model::Account& account,
                                                   const model::QuizConfig& config, const model::Quiz& quiz) {
  auto targets = leadTargets(ctx, account.UserID, quiz.Id);
  if (!targets.ok()) return targets.status();
  std::map<std::string, std::vector<senders::LeadData>> groups;
  for (const auto& t : *targets) {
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
  sendGroups(ctx, groups);
  return absl::OkStatus();
}

}  // namespace answerwc
