// The respondent mail worker: mails respondents a copy of their own answers.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/redis.h"
#include "common/dal/dal.h"
#include "common/model/model.h"
#include "service/answerwc/queue.h"
#include "service/senders/lead_sender.h"

namespace answerwc {

inline constexpr std::chrono::seconds kRespWorkerPeriod{30};

struct DepsRespWorker {
  std::shared_ptr<base::Redis> Redis;
  std::shared_ptr<dal::DAL> Dal;
  std::shared_ptr<senders::MailLeadSender> MailClient;
};

class RespWorker {
 public:
  RespWorker(DepsRespWorker deps, base::ErrorQueue& errChan) : deps(std::move(deps)), errChan(errChan) {}

  // Scans the queue every 30 s until `ctx` is cancelled.
  void Start(const base::Context& ctx);
  // One scan of the "toRespondent:" entries.
  void processPendingAnswer(const base::Context& ctx);

  absl::Status processMessageToSMTP(const base::Context& ctx, const model::ResultInfo& quizConfig,
                                    const std::map<uint64_t, std::string>& questionsMap,
                                    const std::vector<model::ResultAnswer>& allAnswers,
                                    const model::ResultContent& answerContent, const model::Time& answerTime);

 private:
  Disposition processEntry(const base::Context& ctx, const std::string& value);

  DepsRespWorker deps;
  base::ErrorQueue& errChan;
};

std::shared_ptr<RespWorker> NewRespWorker(DepsRespWorker deps, base::ErrorQueue& errChan);

// True for a mail API failure that a later try may get past: no answer, a
// transport error, 5xx or 429.
bool IsMailOutage(const absl::Status& st);

}  // namespace answerwc
