// The lead notification worker and its privilege gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "base/context.h"
#include "base/redis.h"
#include "common/model/model.h"
#include "common/repository/account/account.h"
#include "common/repository/answer/answer.h"
#include "common/repository/charges/charges.h"
#include "common/repository/quiz/quiz.h"
#include "customer/customer_clients.h"
#include "service/answerwc/claim.h"
#include "service/answerwc/instance.h"
#include "service/answerwc/queue.h"
#include "service/frame/reporter.h"
#include "service/senders/lead_sender.h"

namespace answerwc {

// The no-reply address the reminder's configuration carries.
inline constexpr char kReminderReply[] = "noreply@mail.zarvo.ru";
inline constexpr char kPrivilegeExpiredKey[] = "privilege_expired";
// Bound of giving a spent count back, which runs even while stopping.
inline constexpr std::chrono::seconds kRefundTimeout{5};

struct DepsSendToClient {
  base::Redis& Redis;
  // This process on the shared queue: its claims and heartbeat.
  answerwc::Instance& Instance;
  repository::account::AccountRepository& AccountRepo;
  // What each lead was charged: the database's word on whether it was paid for.
  repository::charges::LeadChargeRepository& Charges;
  repository::quiz::QuizRepository& QuizRepo;
  repository::answer::WorkerAnswerRepository& WorkerAnsRepo;
  std::vector<senders::LeadSender*> LeadSenders;
  customer_clients::CustomersClient& CustomerService;
  // Entries handled side by side; 1 handles them one after another.
  int InFlight = kDefaultInFlight;
  // How long dropped leads are kept as dead letters; zero keeps none.
  std::chrono::milliseconds DeadLetterTTL{0};
};

// Everything the gate needs of one lead, gathered once by processEntry.
struct Lead {
  model::Quiz quiz;
  // The quiz's configuration, its Mailing.Reply set to the quiz's name and an
  // empty Mailing.Theme defaulted to it.
  model::QuizConfig quizConfig;
  std::map<uint64_t, std::string> questionsMap;  // titles by answer id
  std::vector<model::ShortPrivilege> privileges;
  model::Account account;
  std::vector<model::ResultAnswer> allAnswers;  // cleaned and ordered by page
  model::ResultContent answerContent;
  model::Time answerTime;
};

// What became of a lead at the gate.
enum class Outcome {
  kDelivered,  // went out to the targets (or there were none)
  kParked,     // a reminder went out instead: the lead waits under the owner's key
  kKeep,       // an outside failure: tried again next scan, for the targets it has not reached
  kDrop,       // every target it was sent to said the request is malformed: no retry mends it
};

struct GateOutcome {
  Outcome outcome = Outcome::kDelivered;
  absl::Status err;  // the failure to report, if any (for kDrop: why it is dropped)
  // Some target got the lead, in this handling or an earlier one: a use spent
  // for it is not given back.
  bool reached = false;
};

class SendToClient {
 public:
  SendToClient(DepsSendToClient deps, frame::Reporter& reporter);

  // One scan of the "answer:" entries: the step of the lead worker's periodic
  // job (frame::PeriodicJob).
  void processPendingAnswer(const base::Context& ctx);

 private:
  // Lets the leads of one owner account take their turns one at a time, so
  // that spending, reminders and parking keep their order.
  class OwnerLocks {
   public:
    // One lead's turn; it ends with Release or at the latest on destruction.
    class Turn {
     public:
      Turn(OwnerLocks* locks, std::string owner) : locks_(locks), owner_(std::move(owner)) {}
      Turn(const Turn&) = delete;
      Turn& operator=(const Turn&) = delete;
      ~Turn() { Release(); }
      void Release() {
        if (locks_ != nullptr) locks_->Unlock(owner_);
        locks_ = nullptr;
      }

     private:
      OwnerLocks* locks_;
      std::string owner_;
    };
    // Waits until no other lead of `owner` has its turn.
    [[nodiscard]] std::unique_ptr<Turn> Lock(const std::string& owner);

   private:
    void Unlock(const std::string& owner);
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> busy_ ABSL_GUARDED_BY(mu_);
  };

  // What the leads of one scan share: the owners reminded in it, so that an
  // owner gets one reminder a scan however many leads wait for a purchase.
  class ScanState {
   public:
    // True the first time it is asked for `owner`.
    bool FirstReminder(const std::string& owner);

   private:
    std::mutex mu_;
    std::set<std::string> reminded_ ABSL_GUARDED_BY(mu_);
  };

  Disposition processEntry(const EntryContext& ctx, Claim& claim, ScanState& scan);
  // Parks the lead under the owner's key, then reads the owner's privileges
  // again: when a purchase landed meanwhile (its sweep of the parked keys may
  // have come before this lead was parked) the lead goes straight back to its
  // queue key.
  Disposition park(const EntryContext& ctx, Claim& claim, const model::Account& account);
  // The report of a failure in the entry in hand.
  void reportError(const EntryContext& ctx, const absl::Status& err, std::string_view message);

  // Decides, charges and sends. A lead of an owner without an unlimited
  // privilege is charged in the database (repository/charges) before it goes
  // out, unless it was charged before; when nothing is left to spend, the
  // owner is reminded (once a scan) and the lead parked. The owner's `turn` is
  // taken for the charge and ended once it is decided, so the mails of one
  // owner's leads go out side by side; for a reminder it is kept for the
  // parking that follows. A use spent now is given back when the lead reached
  // no target.
  GateOutcome processAnswerWithPrivileges(const EntryContext& ctx, const Lead& lead,
                                          std::unique_ptr<OwnerLocks::Turn>& turn, Claim& claim, ScanState& scan);
  absl::Status notificationCustomer(const base::Context& ctx, const model::Account& account,
                                    const std::vector<model::ShortPrivilege>& privileges);
  // Sends the lead to each of its targets not done with it yet (Claim::DoneTargets);
  // when some are reached and others must be tried again, keeps which are done.
  GateOutcome ProcessMessageToClient(const EntryContext& ctx, const Lead& lead, Claim& claim);
  void checkAndSendTaskReminders(const EntryContext& ctx, const Lead& lead);
  absl::Status ProcessReminderToClient(const EntryContext& ctx, const model::Account& account,
                                       const model::QuizConfig& config, const model::Quiz& quiz);
  // The reminder's configuration for a quiz of that name.
  static model::QuizConfig ReminderConfig(const std::string& quizName);

  // One mail of a lead or reminder, to the target `target` of type `type`.
  struct Outgoing {
    int64_t target = 0;
    std::string type;
    senders::LeadData data;
  };
  // What became of the mails of one lead or reminder.
  struct SendResult {
    int sent = 0;
    std::vector<int64_t> done;  // targets reached, or refused for good
    absl::Status outage;        // the first failure a later try may get past
    absl::Status malformed;     // the first failure no later try mends
  };
  // Sends each mail through the sender serving its target type (senders in
  // their order, each one's mails in theirs), reporting each failure. Mails of
  // a type no sender serves are not sent.
  SendResult sendGroups(const EntryContext& ctx, const std::vector<Outgoing>& mails);

  base::Redis& redis;
  Instance& instance;
  repository::account::AccountRepository& accounts;
  repository::charges::LeadChargeRepository& charges;
  repository::quiz::QuizRepository& quizzes;
  repository::answer::WorkerAnswerRepository& answers;
  std::vector<senders::LeadSender*> leadSenders;
  customer_clients::CustomersClient& customerService;
  int inFlight;
  std::chrono::milliseconds deadLetterTTL;
  frame::Reporter& reporter;
  std::map<std::string, std::string_view, std::less<>> toClientTemplates;
  std::map<std::string, std::string_view, std::less<>> toReminderTemplates;
  OwnerLocks owners;
};

std::shared_ptr<SendToClient> NewSendToClient(DepsSendToClient deps, frame::Reporter& reporter);

// The answers of a lead with their titles, as the mail shows them: the titles
// map by answer id and the answers ordered by their questions' pages, answers
// to "result" questions left out. With `clean` the contents are cleaned first
// (CleanNullContent), as for the owner's mail.
absl::StatusOr<repository::question::MapQuestions> AnswersForMail(const repository::answer::AnswersWithTitles& in,
                                                                 bool clean);

}  // namespace answerwc
