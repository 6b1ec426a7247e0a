#include "service/gigachatwc/gigachatwc.h"

#include "base/diag.h"
#include "base/strings.h"
#include "base/errors.h"
#include "fmt/format.h"

namespace gigachatwc {

namespace {

using namespace std::chrono_literals;

// Copies made for a task are stored even when the service is asked to stop
// meanwhile: once GigaChat has answered for every question, the task is
// finished rather than handled again after a restart.
constexpr auto kStoreBudget = 5s;

// A failure that a later try may get past, or the service stopping. Anything
// else concerns the data and is not mended by trying again.
bool OutOfReach(const base::Context& ctx, const absl::Status& st) { return ctx.Done() || base::RetryLater(st); }

}  // namespace

void GigaChatTaskScheduler::Ticked() { base::PrintLine("FETCHED GGC"); }

void GigaChatTaskScheduler::Polled(const base::kafka::PollResult& batch) { base::PrintLine("GGC CONS", batch.String()); }

void GigaChatTaskScheduler::Stopping() { base::PrintLine("GCC DONE"); }

void GigaChatTaskScheduler::ConsumerFailed(frame::ConsumerStep step, const absl::Status& st) {
  switch (step) {
    case frame::ConsumerStep::kStore: return deps_.Reporter.Log("failed to mark kafka message handled", st);
    case frame::ConsumerStep::kRewind: return deps_.Reporter.Log("failed to rewind kafka message", st);
    case frame::ConsumerStep::kClose: return deps_.Reporter.Log("failed to close kafka consumer", st);
  }
}

frame::RecordOutcome GigaChatTaskScheduler::Handle(const base::Context& ctx, const base::kafka::Record& r) {
  auto task = model::Decode<model::MessageGigaChat>(r.value);
  if (!task.ok()) {
    deps_.Reporter.Log("failed to unmarshal kafka message", task.status(), {base::Str("value", r.value)});
    return frame::RecordOutcome::kSkip;
  }
  base::PrintLine("GGC MES", fmt::format("{{{} {} {} {} {}}}", task->ID, task->QuizID, task->Sex, task->Age,
                                         task->AccountID));
  // Without a quiz the question list would hold every quiz's questions; a
  // negative id names none.
  if (task->QuizID <= 0) {
    deps_.Reporter.Log("invalid gigachat task: quiz_id is required", absl::OkStatus(), {base::Str("value", r.value)});
    return frame::RecordOutcome::kSkip;
  }
  const repository::offsets::Position from{
      .Group = kGroup, .Topic = r.topic, .Partition = r.partition, .Offset = r.offset};
  // A task met again (its offset was not committed at the broker before a
  // stop) asks GigaChat nothing: its copies are stored already.
  auto applied = deps_.Offsets.Applied(ctx, from);
  if (!applied.ok()) {
    deps_.Reporter.Log("failed to read consumer offsets", applied.status());
    return OutOfReach(ctx, applied.status()) ? frame::RecordOutcome::kRetryLater : frame::RecordOutcome::kSkip;
  }
  if (*applied) {
    base::PrintLine("GGC ALREADY APPLIED partition", r.partition, "offset", r.offset);
    return frame::RecordOutcome::kDone;
  }
  return handleMessage(ctx, *task, from) == Outcome::kDone ? frame::RecordOutcome::kDone
                                                           : frame::RecordOutcome::kRetryLater;
}

Outcome GigaChatTaskScheduler::handleMessage(const base::Context& ctx, const model::MessageGigaChat& task,
                                             const std::optional<repository::offsets::Position>& from) {
  auto list = deps_.Questions.GetQuestionList(
      ctx, {.Limit = 100000, .QuizId = static_cast<uint64_t>(task.QuizID), .Deleted = false, .Auditory = 0});
  if (!list.ok()) {
    deps_.Reporter.Log("failed to get question list", list.status());
    return OutOfReach(ctx, list.status()) ? Outcome::kRetryLater : Outcome::kDone;
  }
  const model::GigaChatAudience audience{
      .ID = task.ID, .QuizID = task.QuizID, .Sex = task.Sex, .Age = task.Age, .Deleted = false, .CreatedAt = 0};

  // All answers first, then the copies: a task cut short stores nothing and is
  // handled whole at the next try.
  std::vector<model::Question> copies;
  copies.reserve(list->Questions.size());
  for (const model::Question& q : list->Questions) {
    auto copy = rewrite(ctx, audience, q);
    if (!copy) return Outcome::kRetryLater;
    copy->Auditory = task.ID;
    copies.push_back(std::move(*copy));
  }

  // The copies of a task are stored together, with the claim of its record: a
  // database that fails midway leaves none of them, and the task is handled
  // again at a later poll; a record applied meanwhile stores nothing.
  bool appliedBefore = false;
  auto [storeCtx, cancel] = base::WithTimeout(base::Context::Background(), kStoreBudget);
  absl::Status stored = deps_.Questions.WithTx(storeCtx, [&](repository::question::QuestionRepository& tx) {
    if (from) {
      auto claim = tx.ClaimRecord(storeCtx, *from);
      if (!claim.ok()) return claim.status();
      appliedBefore = *claim == repository::offsets::Claim::kApplied;
      if (appliedBefore) return absl::OkStatus();
    }
    for (model::Question& copy : copies) {
      if (auto id = tx.CreateQuestion(storeCtx, copy); !id.ok()) return id.status();
    }
    return absl::OkStatus();
  });
  cancel();
  if (!stored.ok()) {
    deps_.Reporter.Log("failed to create updated question", stored);
    // A COMMIT without an answer may have stored the copies: the record's
    // claim tells at the next try.
    return OutOfReach(ctx, stored) ? Outcome::kRetryLater : Outcome::kDone;
  }
  if (appliedBefore) base::PrintLine("GGC ALREADY APPLIED partition", from->Partition, "offset", from->Offset);
  return Outcome::kDone;
}

std::optional<model::Question> GigaChatTaskScheduler::rewrite(const base::Context& ctx,
                                                               const model::GigaChatAudience& audience,
                                                               const model::Question& question) {
  model::Question copy = question;
  for (int attempt = 0; attempt < kMaxAttempts;) {
    auto reply = deps_.GigaChatClient.SendMsg(ctx, audience, copy);
    base::PrintLine("GGC ANS", reply.ok() ? *reply : std::string(),
                    reply.ok() ? std::string("<nil>") : base::ErrText(reply.status()));
    absl::Status st = reply.status();
    if (reply.ok()) {
      auto upd = model::Decode<model::UpdJsonQuestionData>(*reply);
      if (upd.ok()) {
        copy.Title = std::move(upd->Title);
        copy.Description = std::move(upd->Description);
        return copy;
      }
      st = upd.status();
    }
    if (!gigachat::IsEmptyResponse(st)) {
      deps_.Reporter.Log("failed to send message to GigaChat", st);
      if (OutOfReach(ctx, st)) return std::nullopt;
      return copy;  // a reply no retry mends: the question keeps its texts
    }
    attempt++;
    deps_.Reporter.Warn("empty response from GigaChat, retrying...",
                       {base::Int("attempt", attempt), base::Uint("question_id", question.Id)});
  }
  return copy;
}

absl::StatusOr<std::unique_ptr<GigaChatTaskScheduler>> NewGigaChatTaskScheduler(Deps deps) {
  base::PrintLine("GGC NEW", deps.KafkaBrokers, deps.KafkaTopic);
  base::kafka::ConsumerOptions opts{
      .brokers = deps.KafkaBrokers,
      .group = kGroup,
      .topic = deps.KafkaTopic,
      .stored_offsets = [&offsets = deps.Offsets](const base::Context& ctx, const std::string& group,
                                                  const std::string& topic) {
        return offsets.Stored(ctx, group, topic);
      }};
  // A batch is handled between two polls and may take long (every question
  // waits for GigaChat): the group keeps this member meanwhile.
  opts.settings.emplace_back("max.poll.interval.ms", "86400000");
  for (const auto& kv : deps.KafkaSettings) opts.settings.push_back(kv);
  auto consumer = base::kafka::Consumer::New(opts);
  if (!consumer.ok()) {
    base::PrintLine("GCCER", base::ErrText(consumer.status()));
    return consumer.status();
  }
  return std::make_unique<GigaChatTaskScheduler>(std::move(deps), std::move(*consumer));
}

}  // namespace gigachatwc
