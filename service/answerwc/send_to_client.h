// The lead notification worker: the scan of the lead queue, each lead read
// and handed to the gate (gate.h), and the parking of those it holds back.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "base/redis.h"
#include "common/model/model.h"
#include "common/repository/account/account.h"
#include "common/repository/answer/answer.h"
#include "common/repository/charges/charges.h"
#include "common/repository/quiz/quiz.h"
#include "customer/customer_clients.h"
#include "service/answerwc/claim.h"
#include "service/answerwc/delivery.h"
#include "service/answerwc/gate.h"
#include "service/answerwc/instance.h"
#include "service/answerwc/mailrules.h"
#include "service/answerwc/queue.h"
#include "service/answerwc/reminder.h"
#include "service/frame/reporter.h"
#include "service/senders/lead_sender.h"

namespace answerwc {

struct DepsSendToClient {
  base::Redis& Redis;
  // This process on the shared queue: its claims and heartbeat.
  answerwc::Instance& Instance;
  repository::account::AccountRepository& AccountRepo;
  // What each lead was charged: the database's word on whether it was paid for.
  repository::charges::LeadChargeRepository& Charges;
  // Reads each lead with its quiz, owner and targets in one statement.
  repository::answer::WorkerAnswerRepository& WorkerAnsRepo;
  std::vector<senders::LeadSender*> LeadSenders;
  customer_clients::CustomersClient& CustomerService;
  // Entries handled side by side; 1 handles them one after another.
  int InFlight = kDefaultInFlight;
  // How long dropped leads are kept as dead letters; zero keeps none.
  std::chrono::milliseconds DeadLetterTTL{0};
  // The mail API's recent verdicts, shared with the respondent worker
  // (mailrules.h); one of its own when null.
  std::shared_ptr<MailVerdicts> Verdicts;
  // The retries of a lead whose mail had an unknown outcome.
  UnknownRetry MailRetry;
};

// The lead worker (the product's name for it: it sends each lead to its
// quiz's owner, the service's client). Built by NewSendToClient.
class SendToClient {
 public:
  SendToClient(DepsSendToClient deps, frame::Reporter& reporter);

  // One scan of the lead queue (the "answer:" entries, each a pending
  // answer): the step of the lead worker's periodic job (frame::PeriodicJob).
  void processPendingAnswer(const base::Context& ctx);
  // The lead queue's part in one walk (ScanQueues, QueueWalks), with the
  // state of one scan.
  ScannedQueue scanned();
  // Takes the "answer:" entries under `keys` at once, as the scan would
  // (TakeQueued): keys Redis said were just written.
  void takeNotified(const base::Context& ctx, const std::vector<std::string>& keys, const MoreKeys& more = {});

 private:
  Disposition processEntry(const EntryContext& ctx, Claim& claim, Reminders::Scan& scan);
  // Parks the lead under the owner's key, then reads the owner's privileges
  // again: when a purchase landed meanwhile (its sweep of the parked keys may
  // have come before this lead was parked) the lead goes straight back to its
  // queue key.
  Disposition park(const EntryContext& ctx, Claim& claim, const model::Account& account);
  // The report of a failure in the entry in hand.
  void reportError(const EntryContext& ctx, const absl::Status& err, std::string_view message);

  base::Redis& redis;
  Instance& instance;
  repository::account::AccountRepository& accounts;
  repository::answer::WorkerAnswerRepository& answers;
  int inFlight;
  std::chrono::milliseconds deadLetterTTL;
  frame::Reporter& reporter;
  std::shared_ptr<MailVerdicts> verdicts;
  Delivery delivery;
  Reminders reminders;
  Gate gate;
};

// The lead worker over `deps`, reporting to `reporter`.
std::shared_ptr<SendToClient> NewSendToClient(DepsSendToClient deps, frame::Reporter& reporter);

// The answers of a lead with their titles, as the mail shows them: the titles
// map by answer id and the answers ordered by their questions' pages, answers
// to "result" questions left out. With `clean` the contents are cleaned first
// (CleanNullContent), as for the owner's mail.
absl::StatusOr<repository::question::MapQuestions> AnswersForMail(const repository::answer::AnswersWithTitles& in,
                                                                 bool clean);

}  // namespace answerwc
