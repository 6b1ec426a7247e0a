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
#include "common/repository/offsets/offsets.h"
#include "common/repository/question/question.h"
#include "service/frame/consumer.h"
#include "service/frame/reporter.h"
#include "common/clients/gigachat.h"

namespace gigachatwc {

inline constexpr char kGroup[] = "gigachat1";
inline constexpr std::chrono::seconds kPeriod{180};
// GigaChat is asked this often per question while it answers empty.
inline constexpr int kMaxAttempts = 10;

struct Deps {
  std::string KafkaBrokers;
  std::string KafkaTopic;
  gigachat::GigaChatClient& GigaChatClient;
  // Takes the worker's error records.
  frame::Reporter& Reporter;
  repository::question::QuestionRepository& Questions;
  // How far the group applied each partition: the copies of a task are stored
  // together with its record's offset, so a task met again stores nothing.
  repository::offsets::OffsetRepository& Offsets;
  // Further librdkafka settings (tests shorten the group's session).
  std::vector<std::pair<std::string, std::string>> KafkaSettings;
};

// What becomes of one task.
enum class Outcome {
  kDone,        // every question has its copy (or the task was invalid, or applied before):
                // the record is consumed
  kRetryLater,  // GigaChat, Redis or the database is out of reach, or the service stops:
                // nothing was stored and the record is fetched again; or the COMMIT of the
                // copies went unanswered, and the record's claim tells at the next try
};

class GigaChatTaskScheduler final : public frame::RecordHandler {
 public:
  GigaChatTaskScheduler(Deps deps, std::unique_ptr<base::kafka::Consumer> consumer)
      : deps_(std::move(deps)), loop_(std::move(consumer), kPeriod, *this) {}

  // Handles the tasks at hand every 180 s until `ctx` is cancelled; then
  // commits what was handled and leaves the group.
  void Start(const base::Context& ctx) { loop_.Start(ctx); }
  // One poll: waits for tasks, then handles each in turn.
  void fetchMessages(const base::Context& ctx) { loop_.PollOnce(ctx); }
  // With `from` (the record the task was read from), the copies are stored in
  // one transaction with the record's claim, and not at all when the record
  // was applied before.
  Outcome handleMessage(const base::Context& ctx, const model::MessageGigaChat& task,
                        const std::optional<repository::offsets::Position>& from = std::nullopt);

  base::kafka::Consumer& kafkaClient() { return loop_.consumer(); }

  // The loop's hooks: a task's decoding and handling, and the consumer's lines.
  frame::RecordOutcome Handle(const base::Context& ctx, const base::kafka::Record& r) override;
  void ConsumerFailed(frame::ConsumerStep step, const absl::Status& st) override;
  void Ticked() override;
  void Polled(const base::kafka::PollResult& batch) override;
  void Stopping() override;

 private:
  // The question as the copy for `audience`: rewritten, or as it was when
  // GigaChat gave nothing usable. nullopt when the task must wait.
  std::optional<model::Question> rewrite(const base::Context& ctx, const model::GigaChatAudience& audience,
                                         const model::Question& question);

  Deps deps_;
  frame::ConsumerLoop loop_;
};

absl::StatusOr<std::unique_ptr<GigaChatTaskScheduler>> NewGigaChatTaskScheduler(Deps deps);

}  // namespace gigachatwc
