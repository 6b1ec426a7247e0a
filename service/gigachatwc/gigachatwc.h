// The question rewriting consumer: takes rewriting tasks from Kafka and stores,
// for every question of the task's quiz, a copy rewritten by GigaChat for the
// task's audience.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/kafka.h"
#include "base/logger.h"
#include "common/model/model.h"
#include "common/repository/offsets/offsets.h"
#include "common/repository/question/question.h"
#include "common/repository/setaside/setaside.h"
#include "service/frame/consumer.h"
#include "service/frame/reporter.h"
#include "common/clients/gigachat.h"

namespace gigachatwc {

inline constexpr char kGroup[] = "gigachat1";
// A task that keeps failing with "retry later" this long (by default) is set
// aside, and the tasks behind it in its partition go on.
inline constexpr std::chrono::hours kTaskDeadline{1};
// Polling as tasks come, the loop shows it is alive at least this often: a
// poll, a pause between tries, each GigaChat request (at most
// gigachat::kChatRequestTimeout) or a wait after a 429 (at most kMaxBackoff).
inline constexpr std::chrono::seconds kLivenessPeriod{60};
// GigaChat is asked this often per question while it answers empty.
inline constexpr int kMaxAttempts = 10;
// GigaChat asking to slow down (429) is waited out at most this often in one
// poll; after that the task waits for the next poll rather than hold the loop.
inline constexpr int kMaxBackoffsPerPoll = 10;
// The wait after a 429: what its "Retry-After" asks, at most kMaxBackoff, or
// kDefaultBackoff when it asks nothing.
inline constexpr std::chrono::seconds kMaxBackoff{60};
inline constexpr std::chrono::seconds kDefaultBackoff{2};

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
  // Where the failed tries of a task are counted, and a task that failed past
  // TaskDeadline is set aside.
  repository::setaside::SetAsideRepository& SetAside;
  // Further librdkafka settings (tests shorten the group's session).
  std::vector<std::pair<std::string, std::string>> KafkaSettings;
  // Zero: tasks are taken as they come (polls one after another, each
  // waiting up to a second for records). Otherwise the loop polls once per
  // period, the first time one period after start.
  std::chrono::nanoseconds Period{0};
  // How long a task may keep failing with "retry later" (since its first
  // failed try, whichever instance made it) before it is set aside.
  std::chrono::nanoseconds TaskDeadline{kTaskDeadline};
};

class GigaChatTaskScheduler final : public frame::RecordHandler {
 public:
  // Without a consumer (null) the scheduler only retries set-aside tasks
  // (retrySetAside); it is never started.
  GigaChatTaskScheduler(Deps deps, std::unique_ptr<base::kafka::Consumer> consumer)
      : deps_(std::move(deps)), loop_(std::move(consumer), deps_.Period, *this) {}

  // Handles tasks as they come (or once per period) until `ctx` is
  // cancelled; then commits what was handled and leaves the group.
  void Start(const base::Context& ctx) { loop_.Start(ctx); }
  // One poll: waits for tasks, then handles each in turn.
  void fetchMessages(const base::Context& ctx) { loop_.PollOnce(ctx); }
  // kDone when every question has its copy (or the task was applied before,
  // or dropped on data that no retry mends). kRetryLater when GigaChat, Redis
  // or the database is out of reach, failing on its side, read-only or asking
  // to slow down, or the service stops: nothing was stored and the record is
  // fetched again; or the COMMIT of the copies went unanswered, and the
  // record's claim tells at the next try. A task read from the consumer that
  // has been failing so for longer than Deps::TaskDeadline is set aside
  // instead (kDone): kept in the set-aside table with its message and last
  // error, in the transaction that claims its record.
  //
  // With `from` (the record the task was read from), the copies are stored in
  // one transaction with the record's claim (frame::ApplyOnce), and not at all
  // when the record was applied before; a task that must wait keeps what
  // GigaChat made of its questions for the next try of the same record in
  // this process.
  frame::RecordOutcome handleMessage(const base::Context& ctx, const model::MessageGigaChat& task,
                                     const std::optional<repository::offsets::Position>& from = std::nullopt);

  base::kafka::Consumer& kafkaClient() { return loop_.consumer(); }

  // Runs the set-aside task `task` again now, as a poll would: its copies are
  // stored in one transaction that takes it out of the set-aside table. OK
  // when it is finished with (`finished` says how: done, retried by someone
  // else meanwhile, or dropped on data that no retry mends, which leaves it
  // in the table); otherwise what it failed on this time, which the table
  // keeps as its last error.
  absl::Status retrySetAside(const base::Context& ctx, const repository::setaside::Task& task,
                             frame::TaskOutcome& finished);

  // The loop's hooks: a task's decoding and handling, and the consumer's lines.
  frame::RecordOutcome Handle(const base::Context& ctx, const base::kafka::Record& r) override;
  void ConsumerFailed(frame::ConsumerStep step, const absl::Status& st) override;
  void BeforeWait() override;
  void Ticked() override;
  void Polled(const base::kafka::PollResult& batch) override;
  void Stopping() override;

 private:
  // What GigaChat made of a question: the texts its copy takes, and the texts
  // they were made from (a question edited meanwhile is asked again).
  struct Rewritten {
    std::string FromTitle;
    std::string FromDescription;
    model::UpdJsonQuestionData Texts;
  };
  // A task that had to wait: its record's offset and what its questions
  // became so far (by question id).
  struct Progress {
    int64_t Offset = 0;
    std::unordered_map<uint64_t, Rewritten> Done;
    // Since when the task has been failing, as the set-aside table counts.
    std::optional<base::Clock::time_point> FailingSince;
  };

  // The texts of the copy of `question` for `audience`: rewritten, or as they
  // were when GigaChat gave nothing usable. An error when the task must wait.
  absl::StatusOr<model::UpdJsonQuestionData> rewrite(const base::Context& ctx,
                                                     const model::GigaChatAudience& audience,
                                                     const model::Question& question);
  // One try of the task: OK when it is finished with (its copies stored, or
  // applied before, or reported and dropped: `finished` says which);
  // otherwise the failure it waits on.
  absl::Status attempt(const base::Context& ctx, const model::MessageGigaChat& task,
                       const std::optional<repository::offsets::Position>& from, Progress& progress,
                       frame::TaskOutcome& finished);
  // The progress kept for the record at `from`; a fresh one for another record
  // of the partition (the one before is finished with, or was handed to
  // another member of the group).
  Progress& progressOf(const repository::offsets::Position& from);
  void forget(const repository::offsets::Position& from);
  // A try of the task at `from` failed with `why`, a failure that passes by
  // itself: counted in the set-aside table, and past the deadline the task is
  // set aside with its record's claim. True when it was finished with so.
  bool failedTry(const base::Context& ctx, const repository::offsets::Position& from, const absl::Status& why,
                 Progress& progress, frame::TaskOutcome& finished);
  // Since when the oldest task in progress has been failing, to the metrics.
  void showOldestFailing();

  Deps deps_;
  frame::ConsumerLoop loop_;
  // Only the loop's thread touches these. One task per partition at most: the
  // loop goes no further in a partition than its first task that must wait.
  std::map<std::pair<std::string, int32_t>, Progress> inProgress_;
  // 429 waits left in this poll.
  int backoffsLeft_ = kMaxBackoffsPerPoll;
  // The value of the record being handled, kept with the task when it fails.
  std::string message_;
  // Its timestamp (Unix ms; 0: none), where the wait for its copies counts from.
  int64_t recordMs_ = 0;
  // The set-aside task being retried (retrySetAside).
  std::optional<int64_t> retrying_;
};

absl::StatusOr<std::unique_ptr<GigaChatTaskScheduler>> NewGigaChatTaskScheduler(Deps deps);

}  // namespace gigachatwc
