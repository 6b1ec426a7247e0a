// The lead notification worker and its privilege gate.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/redis.h"
#include "common/dal/dal.h"
#include "common/model/model.h"
#include "customer/customer_clients.h"
#include "service/answerwc/queue.h"
#include "service/senders/lead_sender.h"

namespace answerwc {

inline constexpr std::chrono::seconds kSendToClientPeriod{30};
// The no-reply address the reminder's configuration carries.
inline constexpr char kReminderReply[] = "noreply@mail.zarvo.ru";
inline constexpr char kPrivilegeExpiredKey[] = "privilege_expired";
// Bound of the count update after a delivery, which runs even while stopping.
inline constexpr std::chrono::seconds kSpendTimeout{5};

struct DepsSendToClient {
  std::shared_ptr<base::Redis> Redis;
  std::shared_ptr<dal::DAL> Dal;
  std::vector<std::shared_ptr<senders::LeadSender>> LeadSenders;
  std::shared_ptr<customer_clients::CustomersClient> CustomerService;
};

struct ProcessAnsWithPriv {
  model::Quiz quiz;
  model::QuizConfig quizConfig;
  std::map<uint64_t, std::string> questionsMap;
  std::vector<model::ShortPrivilege> privileges;
  model::Account account;
  std::vector<model::ResultAnswer> allAnswers;
  model::ResultContent answerContent;
  model::Time answerTime;
};

struct DepsProcessMsgToClient {
  model::QuizConfig QuizConfig;
  std::map<uint64_t, std::string> QuestionsMap;
  model::Account Account;
  std::vector<model::ResultAnswer> AllAnswers;
  model::ResultContent AnswerContent;
  model::Time AnswerTime;
  model::Quiz Quiz;
};

struct sendTaskRemindersDeps {
  model::Account account;
  std::string theme;
  model::QuizConfig config;
  model::Quiz quiz;
};

// What the gate did with a lead.
struct GateResult {
  bool delivered = false;  // false without error: a reminder went out, park the lead
  absl::Status err;
  // The failure lay outside the lead (customer service, database) and nothing
  // was delivered yet: the lead is kept for the next scan.
  bool retry = false;
};

class SendToClient {
 public:
  SendToClient(DepsSendToClient deps, base::ErrorQueue& errChan);

  // Scans the queue every 30 s until `ctx` is cancelled.
  void Start(const base::Context& ctx);
  // One scan of the "answer:" entries.
  void processPendingAnswer(const base::Context& ctx);

  GateResult processAnswerWithPrivileges(const base::Context& ctx, const ProcessAnsWithPriv& in);
  absl::Status notificationCustomer(const base::Context& ctx, const model::Account& account,
                                    const std::vector<model::ShortPrivilege>& privileges);
  absl::Status ProcessMessageToClient(const base::Context& ctx, const DepsProcessMsgToClient& in);
  void checkAndSendTaskReminders(const base::Context& ctx, const sendTaskRemindersDeps& in);
  absl::Status ProcessReminderToClient(const base::Context& ctx, const model::Account& account,
                                       const model::QuizConfig& config, const model::Quiz& quiz);

  // The reminder's configuration for a quiz of that name.
  static model::QuizConfig ReminderConfig(const std::string& quizName);

 private:
  Disposition processEntry(const base::Context& ctx, const std::string& key, const std::string& value);
  void reportError(const base::Context& ctx, const absl::Status& err, std::string_view message);
  // Lead targets for the account and quiz 0, then for the quiz itself.
  absl::StatusOr<std::vector<model::LeadTarget>> leadTargets(const base::Context& ctx,
                                                             const std::string& accountID, uint64_t quizID);
  // Sends each LeadData through the sender serving its target type; gives how
  // many went out.
  int sendGroups(const base::Context& ctx,
                  const std::map<std::string, std::vector<senders::LeadData>>& groups);

  std::shared_ptr<base::Redis> redis;
  std::shared_ptr<dal::DAL> dal;
  std::vector<std::shared_ptr<senders::LeadSender>> leadSenders;
  std::shared_ptr<customer_clients::CustomersClient> customerService;
  base::ErrorQueue& errChan;
  std::map<std::string, std::string_view, std::less<>> toClientTemplates;
  std::map<std::string, std::string_view, std::less<>> toReminderTemplates;
};

std::shared_ptr<SendToClient> NewSendToClient(DepsSendToClient deps, base::ErrorQueue& errChan);

}  // namespace answerwc
