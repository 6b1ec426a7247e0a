#include "service/gigachatwc/gigachatwc.h"

#include <algorithm>

#include "base/diag.h"
#include "base/diag_lines.h"
#include "base/strings.h"
#include "base/errors.h"
#include "fmt/format.h"
#include "service/frame/apply_once.h"

namespace gigachatwc {

namespace {

using namespace std::chrono_literals;
using repository::offsets::Position;

// Copies made for a task are stored even when the service is asked to stop
// meanwhile: once GigaChat has answered for every question, the task is
// finished rather than handled again after a restart.
constexpr auto kStoreBudget = 5s;

// A failure that a later try may get past, or the service stopping. Anything
// else concerns the data and is not mended by trying again.
bool OutOfReach(const base::Context& ctx, const absl::Status& st) { return ctx.Done() || base::RetryLater(st); }

// The wait after a 429 that gave `st`.
std::chrono::milliseconds Backoff(const absl::Status& st) {
  auto asked = base::RetryAfterOf(st);
  if (!asked) return kDefaultBackoff;
  return std::min<std::chrono::milliseconds>(*asked, kMaxBackoff);
}

}  // namespace

void GigaChatTaskScheduler::BeforeWait() {
  // A partition taken away from this member: its task is another's now.
  if (loop_.hasConsumer()) {
    const std::vector<int32_t> assigned = loop_.consumer().Assignment();
    std::erase_if(inProgress_, [&](const auto& p) {
      return std::find(assigned.begin(), assigned.end(), p.first.second) == assigned.end();
    });
  }
  showOldestFailing();
}

void GigaChatTaskScheduler::Ticked() { base::Print(base::diag::kRewritingPolled); }

void GigaChatTaskScheduler::Polled(const base::kafka::PollResult& batch) {
  base::Print(base::diag::kRewritingBatch, batch.String());
  backoffsLeft_ = kMaxBackoffsPerPoll;
}

void GigaChatTaskScheduler::Stopping() { base::Print(base::diag::kRewritingStopped); }

void GigaChatTaskScheduler::ConsumerFailed(frame::ConsumerStep step, const absl::Status& st) {
  switch (step) {
    case frame::ConsumerStep::kStore: return deps_.Reporter.Report(st, frame::What::Logs("failed to mark kafka message handled"));
    case frame::ConsumerStep::kRewind: return deps_.Reporter.Report(st, frame::What::Logs("failed to rewind kafka message"));
    case frame::ConsumerStep::kClose: return deps_.Reporter.Report(st, frame::What::Logs("failed to close kafka consumer"));
  }
}

frame::RecordOutcome GigaChatTaskScheduler::Handle(const base::Context& ctx, const base::kafka::Record& r) {
  auto task = model::Decode<model::MessageGigaChat>(r.value);
  if (!task.ok()) {
    deps_.Reporter.Report(task.status(), frame::What::Logs("failed to unmarshal kafka message", {base::Str("value", r.value)}));
    deps_.Reporter.metrics().RewritingTask(frame::TaskOutcome::kInvalid);
    return frame::RecordOutcome::kSkip;
  }
  base::Print(base::diag::kRewritingTask, fmt::format("{{{} {} {} {} {}}}", task->ID, task->QuizID, task->Sex, task->Age,
                                         task->AccountID));
  // Without a quiz the question list would hold every quiz's questions; a
  // negative id names none.
  if (task->QuizID <= 0) {
    deps_.Reporter.Report(absl::OkStatus(), frame::What::Logs("invalid gigachat task: quiz_id is required", {base::Str("value", r.value)}));
    deps_.Reporter.metrics().RewritingTask(frame::TaskOutcome::kInvalid);
    return frame::RecordOutcome::kSkip;
  }
  // The id becomes the audience of the copies. Audience 0 is the quiz's own
  // questions, so copies stored under it would show every question twice; a
  // negative id names no audience. A missing or null id reads as 0.
  if (task->ID <= 0) {
    deps_.Reporter.Report(absl::OkStatus(), frame::What::Logs("invalid gigachat task: id is required", {base::Str("value", r.value)}));
    deps_.Reporter.metrics().RewritingTask(frame::TaskOutcome::kInvalid);
    return frame::RecordOutcome::kSkip;
  }
  message_ = r.value;
  recordMs_ = r.timestamp_ms;
  return handleMessage(ctx, *task, frame::PositionOf(kGroup, r));
}

GigaChatTaskScheduler::Progress& GigaChatTaskScheduler::progressOf(const Position& from) {
  Progress& p = inProgress_[{from.Topic, from.Partition}];
  if (p.Offset != from.Offset) p = Progress{.Offset = from.Offset};
  return p;
}

void GigaChatTaskScheduler::forget(const Position& from) {
  auto it = inProgress_.find({from.Topic, from.Partition});
  if (it != inProgress_.end() && it->second.Offset == from.Offset) inProgress_.erase(it);
  showOldestFailing();
}

void GigaChatTaskScheduler::showOldestFailing() {
  std::optional<base::Clock::time_point> oldest;
  for (const auto& [partition, p] : inProgress_) {
    if (p.FailingSince && (!oldest || *p.FailingSince < *oldest)) oldest = p.FailingSince;
  }
  deps_.Reporter.metrics().OldestFailingTask(oldest);
}

bool GigaChatTaskScheduler::failedTry(const base::Context& ctx, const Position& from, const absl::Status& why,
                                      Progress& progress, frame::TaskOutcome& finished) {
  const std::string lastError = base::ErrText(why);
  auto failing = deps_.SetAside.Failed(ctx, from, message_, lastError);
  if (!failing.ok()) {
    // The database is out of reach too: the task is tried again, and counted
    // from its first failure recorded.
    deps_.Reporter.Report(failing.status(), frame::What::Logs("failed to record a failed rewriting task"));
    return false;
  }
  progress.FailingSince = base::Clock::now() - *failing;
  showOldestFailing();
  if (*failing < deps_.TaskDeadline) return false;
  // Set aside with the claim of its record: the partition goes on past it,
  // and it stays where an operator finds it (zarvo-worker set-aside list).
  std::optional<int64_t> id;
  auto [storeCtx, cancel] = base::WithTimeout(base::Context::Background(), kStoreBudget);
  auto stored = frame::ApplyOnce(storeCtx, deps_.Questions, from,
                                 {.apply = [&](repository::question::QuestionRepository& tx) -> absl::Status {
                                   auto setAside = tx.SetAsideTask(storeCtx, from);
                                   if (!setAside.ok()) return setAside.status();
                                   id = *setAside;
                                   return absl::OkStatus();
                                 }});
  cancel();
  if (!stored.ok()) {
    deps_.Reporter.Report(stored.status(), frame::What::Logs("failed to set a rewriting task aside"));
    return false;
  }
  if (*stored == frame::Applied::kBefore) {
    base::Print(base::diag::kRewritingAlreadyApplied, from.Partition, "offset", from.Offset);
    finished = frame::TaskOutcome::kAlreadyApplied;
    return true;
  }
  deps_.Reporter.Report(absl::OkStatus(), frame::What::Warns("rewriting task set aside: it kept failing past its deadline",
                      {base::Int("set_aside_id", id.value_or(0)), base::Str("topic", from.Topic),
                       base::Int("partition", from.Partition), base::Int("offset", from.Offset),
                       base::Dur("failing", *failing), base::Str("last_error", lastError)}));
  base::Print(base::diag::kRewritingSetAside, from.Partition, "offset", from.Offset, "id", id.value_or(0));
  finished = frame::TaskOutcome::kSetAside;
  return true;
}

frame::RecordOutcome GigaChatTaskScheduler::handleMessage(const base::Context& ctx,
                                                          const model::MessageGigaChat& task,
                                                          const std::optional<Position>& from) {
  Progress once;
  Progress& progress = from ? progressOf(*from) : once;
  frame::Metrics& metrics = deps_.Reporter.metrics();
  frame::TaskOutcome finished = frame::TaskOutcome::kDone;
  const absl::Status waits = attempt(ctx, task, from, progress, finished);
  if (waits.ok()) {
    if (from) forget(*from);
    metrics.RewritingTask(finished);
    if (finished == frame::TaskOutcome::kDone) metrics.RewritingTaskWaited(recordMs_);
    return frame::RecordOutcome::kDone;
  }
  // Only data that no retry mends drops a task, and such a try finishes it
  // (above). Whatever it waits on now passes by itself (GigaChat, Redis or
  // the database out of reach, failing on their side, answering read-only or
  // asking to slow down; a stop; a COMMIT whose reply was lost): the task
  // waits for it, and the tasks behind it in its partition with it, until
  // its deadline; then it is set aside and they go on.
  if (from && !ctx.Done() && failedTry(ctx, *from, waits, progress, finished)) {
    forget(*from);
    metrics.RewritingTask(finished);
    return frame::RecordOutcome::kDone;
  }
  metrics.RewritingTask(frame::TaskOutcome::kRetried);
  return frame::RecordOutcome::kRetryLater;
}

absl::Status GigaChatTaskScheduler::attempt(const base::Context& ctx, const model::MessageGigaChat& task,
                                            const std::optional<Position>& from, Progress& progress,
                                            frame::TaskOutcome& finished) {
  // What an OK return means; the store below sets kDone.
  finished = frame::TaskOutcome::kDropped;
  // A task met again (its offset was not committed at the broker before a
  // stop) asks GigaChat nothing: its copies are stored already.
  if (from) {
    auto applied = deps_.Offsets.Applied(ctx, *from);
    if (!applied.ok()) {
      deps_.Reporter.Report(applied.status(), frame::What::Logs("failed to read consumer offsets"));
      return OutOfReach(ctx, applied.status()) ? applied.status() : absl::OkStatus();
    }
    if (*applied) {
      base::Print(base::diag::kRewritingAlreadyApplied, from->Partition, "offset", from->Offset);
      finished = frame::TaskOutcome::kAlreadyApplied;
      return absl::OkStatus();
    }
  }

  // A positive quiz id, checked when the task was read.
  const model::QuizId quiz(static_cast<uint64_t>(task.QuizID));
  auto list = deps_.Questions.GetQuestionList(ctx, {.Limit = 100000, .QuizId = quiz, .Deleted = false, .Auditory = 0});
  if (!list.ok()) {
    deps_.Reporter.Report(list.status(), frame::What::Logs("failed to get question list"));
    return OutOfReach(ctx, list.status()) ? list.status() : absl::OkStatus();
  }
  const model::GigaChatAudience audience{
      .ID = task.ID, .QuizID = quiz, .Sex = task.Sex, .Age = task.Age, .Deleted = false, .CreatedAt = 0};

  // All answers first, then the copies: a task cut short stores nothing, and
  // its next try asks only for the questions GigaChat has not answered yet.
  std::vector<model::Question> copies;
  copies.reserve(list->Questions.size());
  for (const model::Question& q : list->Questions) {
    auto done = progress.Done.find(q.Id);
    if (done == progress.Done.end() || done->second.FromTitle != q.Title ||
        done->second.FromDescription != q.Description) {
      auto texts = rewrite(ctx, audience, q);
      if (!texts.ok()) return texts.status();
      done = progress.Done.insert_or_assign(q.Id, Rewritten{q.Title, q.Description, *std::move(texts)}).first;
    }
    model::Question copy = q;
    copy.Title = done->second.Texts.Title;
    copy.Description = done->second.Texts.Description;
    copy.Auditory = task.ID;
    copies.push_back(std::move(copy));
  }

  // The copies of a task are stored together, with the claim of its record: a
  // database that fails midway leaves none of them, and the task is handled
  // again at a later poll; a record applied meanwhile stores nothing.
  // A retried set-aside task is taken out of its table in the same
  // transaction, and one that failed before has its failures forgotten.
  bool retriedMeanwhile = false;
  auto [storeCtx, cancel] = base::WithTimeout(base::Context::Background(), kStoreBudget);
  auto stored = frame::ApplyOnce(storeCtx, deps_.Questions, from,
                                 {.apply = [&](repository::question::QuestionRepository& tx) -> absl::Status {
                                   if (retrying_) {
                                     auto took = tx.TakeSetAsideTask(storeCtx, *retrying_);
                                     if (!took.ok()) return took.status();
                                     if (!*took) {
                                       retriedMeanwhile = true;
                                       return absl::AbortedError("set-aside task retried meanwhile");
                                     }
                                   }
                                   if (absl::Status st = tx.CreateQuestions(storeCtx, copies); !st.ok()) return st;
                                   return from ? tx.ForgetTaskFailures(storeCtx, *from) : absl::OkStatus();
                                 }});
  cancel();
  if (retriedMeanwhile) {
    finished = frame::TaskOutcome::kAlreadyApplied;
    return absl::OkStatus();
  }
  if (!stored.ok()) {
    deps_.Reporter.Report(stored.status(), frame::What::Logs("failed to create updated question"));
    // A COMMIT without an answer may have stored the copies: the record's
    // claim tells at the next try.
    return OutOfReach(ctx, stored.status()) ? stored.status() : absl::OkStatus();
  }
  if (*stored == frame::Applied::kBefore) {
    base::Print(base::diag::kRewritingAlreadyApplied, from->Partition, "offset", from->Offset);
    finished = frame::TaskOutcome::kAlreadyApplied;
    return absl::OkStatus();
  }
  finished = frame::TaskOutcome::kDone;
  deps_.Reporter.metrics().QuestionsRewritten(static_cast<int>(copies.size()));
  return absl::OkStatus();
}

absl::StatusOr<model::UpdJsonQuestionData> GigaChatTaskScheduler::rewrite(const base::Context& ctx,
                                                                          const model::GigaChatAudience& audience,
                                                                          const model::Question& question) {
  // What the copy keeps when GigaChat gives nothing usable.
  const model::UpdJsonQuestionData unchanged{.Title = question.Title, .Description = question.Description};
  for (int empties = 0; empties < kMaxAttempts;) {
    deps_.Reporter.metrics().ChatAttempt();
    // A loop that works on a task is alive, whatever GigaChat answers: each
    // request is bounded, and so is each wait below.
    deps_.Reporter.Ticked();
    auto reply = deps_.GigaChatClient.SendMsg(ctx, audience, question);
    deps_.Reporter.Ticked();
    base::Print(base::diag::kRewritingReply, reply.ok() ? *reply : std::string(),
                    reply.ok() ? std::string("<nil>") : base::ErrText(reply.status()));
    absl::Status st = reply.status();
    if (reply.ok()) {
      auto upd = model::Decode<model::UpdJsonQuestionData>(*reply);
      if (upd.ok()) return *std::move(upd);
      st = upd.status();
    }
    if (!gigachat::IsEmptyResponse(st)) {
      deps_.Reporter.Report(st, frame::What::Logs("failed to send message to GigaChat"));
      // Asked to slow down: wait as asked, then ask the same question again,
      // a bounded number of times per poll.
      if (base::KindOf(st) == base::ErrorKind::kRateLimited && !ctx.Done() && backoffsLeft_ > 0) {
        backoffsLeft_--;
        const std::chrono::milliseconds wait = Backoff(st);
        deps_.Reporter.Report(absl::OkStatus(), frame::What::Warns("GigaChat asks to slow down, waiting...",
                            {base::Dur("wait", wait), base::Uint("question_id", question.Id)}));
        if (ctx.WaitFor(wait)) return ctx.Err();
        deps_.Reporter.Ticked();
        continue;
      }
      if (OutOfReach(ctx, st)) return st;
      return unchanged;  // a reply no retry mends: the question keeps its texts
    }
    empties++;
    deps_.Reporter.Report(absl::OkStatus(), frame::What::Warns("empty response from GigaChat, retrying...",
                        {base::Int("attempt", empties), base::Uint("question_id", question.Id)}));
  }
  return unchanged;
}

absl::Status GigaChatTaskScheduler::retrySetAside(const base::Context& ctx, const repository::setaside::Task& task,
                                                  frame::TaskOutcome& finished) {
  finished = frame::TaskOutcome::kDropped;
  auto decoded = model::Decode<model::MessageGigaChat>(task.Message);
  if (!decoded.ok()) return base::WithKind(decoded.status(), base::ErrorKind::kBadData);
  if (decoded->QuizID <= 0 || decoded->ID <= 0) {
    return base::WithKind(absl::InvalidArgumentError("invalid gigachat task: id and quiz_id are required"),
                          base::ErrorKind::kBadData);
  }
  Progress once;
  retrying_ = task.ID;
  backoffsLeft_ = kMaxBackoffsPerPoll;
  absl::Status st = attempt(ctx, *decoded, std::nullopt, once, finished);
  retrying_.reset();
  if (st.ok()) return st;
  finished = frame::TaskOutcome::kRetried;
  if (absl::Status kept = deps_.SetAside.FailedAgain(ctx, task.ID, base::ErrText(st)); !kept.ok()) {
    deps_.Reporter.Report(kept, frame::What::Logs("failed to record a failed rewriting task"));
  }
  return st;
}

absl::StatusOr<std::unique_ptr<GigaChatTaskScheduler>> NewGigaChatTaskScheduler(Deps deps) {
  base::Print(base::diag::kRewritingConsumer, deps.KafkaBrokers, deps.KafkaTopic);
  // A batch is handled between two polls and may take long (every question
  // waits for GigaChat): the group keeps this member meanwhile.
  std::vector<std::pair<std::string, std::string>> settings = {{"max.poll.interval.ms", "86400000"}};
  settings.insert(settings.end(), deps.KafkaSettings.begin(), deps.KafkaSettings.end());
  auto consumer = frame::NewConsumer({.brokers = deps.KafkaBrokers,
                                      .group = kGroup,
                                      .topic = deps.KafkaTopic,
                                      .settings = std::move(settings),
                                      .name = frame::kRewritingConsumer},
                                     deps.Offsets, deps.Reporter);
  if (!consumer.ok()) {
    base::Print(base::diag::kRewritingConsumerFailed, base::ErrText(consumer.status()));
    return consumer.status();
  }
  return std::make_unique<GigaChatTaskScheduler>(std::move(deps), std::move(*consumer));
}

}  // namespace gigachatwc
