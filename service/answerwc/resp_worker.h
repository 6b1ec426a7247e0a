// The respondent mail worker: mails respondents a copy of their own answers.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/redis.h"
#include "common/model/model.h"
#include "common/repository/answer/answer.h"
#include "common/repository/quiz/quiz.h"
#include "service/answerwc/claim.h"
#include "service/answerwc/instance.h"
#include "service/answerwc/mailrules.h"
#include "service/answerwc/queue.h"
#include "service/frame/reporter.h"
#include "service/senders/lead_sender.h"

namespace answerwc {

struct DepsRespWorker {
  base::Redis& Redis;
  // This process on the shared queue: its claims and heartbeat.
  answerwc::Instance& Instance;
  repository::quiz::QuizRepository& QuizRepo;
  repository::answer::WorkerAnswerRepository& WorkerAnsRepo;
  senders::MailLeadSender& MailClient;
  // Entries handled side by side; 1 handles them one after another.
  int InFlight = kDefaultInFlight;
  // How long dropped copies are kept as dead letters; zero keeps none.
  std::chrono::milliseconds DeadLetterTTL{0};
  // The mail API's recent verdicts, shared with the lead worker (mailrules.h);
  // one of its own when null.
  std::shared_ptr<MailVerdicts> Verdicts;
  // The retries of a copy whose mail had an unknown outcome.
  UnknownRetry MailRetry;
};

class RespWorker {
 public:
  RespWorker(DepsRespWorker deps, frame::Reporter& reporter);

  // One scan of the "toRespondent:" entries: the step of the respondent
  // worker's periodic job (frame::PeriodicJob).
  void processPendingAnswer(const base::Context& ctx);
  // The respondent queue's part in one walk (ScanQueues, QueueWalks).
  ScannedQueue scanned();
  // Takes the "toRespondent:" entries under `keys` at once, as the scan would
  // (TakeQueued): keys Redis said were just written.
  void takeNotified(const base::Context& ctx, const std::vector<std::string>& keys, const MoreKeys& more = {});

 private:
  Disposition processEntry(const EntryContext& ctx, Claim& claim);
  // Mails the copy through the mail API (the product's name for the step
  // predates the API: no SMTP is spoken).
  absl::Status processMessageToSMTP(const base::Context& ctx, const model::ResultInfo& quizConfig,
                                    const std::map<uint64_t, std::string>& questionsMap,
                                    const std::vector<model::ResultAnswer>& allAnswers,
                                    const model::ResultContent& answerContent, const model::Time& answerTime);


  DepsRespWorker deps;
  frame::Reporter& reporter;
  std::shared_ptr<MailVerdicts> verdicts;
};


}  // namespace answerwc
