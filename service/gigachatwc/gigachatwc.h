// The question rewriting consumer: takes rewriting tasks from Kafka and stores,
// for every question of the task's quiz, a copy rewritten by GigaChat for the
// task's audience.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/kafka.h"
#include "base/logger.h"
#include "common/model/model.h"
#include "common/repository/question/question.h"
#include "service/gigachat/gigachat.h"

namespace gigachatwc {

inline constexpr char kGroup[] = "gigachat1";
inline constexpr std::chrono::seconds kPeriod{180};
// GigaChat is asked this often per question while it answers empty.
inline constexpr int kMaxAttempts = 10;

struct Deps {
  std::string KafkaBrokers;
  std::string KafkaTopic;
  std::shared_ptr<gigachat::GigaChatClient> GigaChatClient;
  std::shared_ptr<base::Logger> Logger;
  std::shared_ptr<repository::question::QuestionRepository> Questions;
  // Further librdkafka settings (tests shorten the group's session).
  std::vector<std::pair<std::string, std::string>> KafkaSettings;
};

// What becomes of one task.
enum class Outcome {
  kDone,        // every question has its copy (or the task was invalid): the record is consumed
  kRetryLater,  // GigaChat, Redis or the database is out of reach, or the service stops:
                // nothing was stored and the record is fetched again
};

class GigaChatTaskScheduler {
 public:
  GigaChatTaskScheduler(Deps deps, std::unique_ptr<base::kafka::Consumer> consumer)
      : deps_(std::move(deps)), kafkaClient_(std::move(consumer)) {}

  // Handles the tasks at hand every 180 s until `ctx` is cancelled; then
  // commits what was handled and leaves the group.
  void Start(const base::Context& ctx);
  // One poll: waits for tasks, then handles each in turn.
  void fetchMessages(const base::Context& ctx);
  Outcome handleMessage(const base::Context& ctx, const model::MessageGigaChat& task);

  base::kafka::Consumer& kafkaClient() { return *kafkaClient_; }

 private:
  void handleRecord(const base::Context& ctx, const base::kafka::Record& r);
  // The question as the copy for `audience`: rewritten, or as it was when
  // GigaChat gave nothing usable. nullopt when the task must wait.
  std::optional<model::Question> rewrite(const base::Context& ctx, const model::GigaChatAudience& audience,
                                         const model::Question& question);

  Deps deps_;
  std::unique_ptr<base::kafka::Consumer> kafkaClient_;
};

absl::StatusOr<std::shared_ptr<GigaChatTaskScheduler>> NewGigaChatTaskScheduler(Deps deps);

}  // namespace gigachatwc
