#include "service/frame/consumer.h"

#include "base/ticker.h"

namespace frame {

std::function<void(const base::kafka::LogReplaced&)> ReportLogReplaced(Reporter& reporter,
                                                                       std::string_view consumer) {
  return [&reporter, consumer = std::string(consumer)](const base::kafka::LogReplaced& r) {
    reporter.Warn(r.other_record
                      ? "kafka log replaced: another record before the stored offset, starting afresh"
                      : "kafka log replaced: stored offset past the partition's end, starting afresh",
                  {base::Str("group", r.group), base::Str("topic", r.topic), base::Int("partition", r.partition),
                   base::Int("stored_offset", r.stored), base::Int("end_offset", r.end),
                   base::Int("start_offset", r.start)});
    reporter.metrics().KafkaLogReplaced(consumer);
  };
}

absl::StatusOr<std::unique_ptr<base::kafka::Consumer>> NewConsumer(const ConsumerPlan& plan,
                                                                   repository::offsets::OffsetRepository& offsets,
                                                                   Reporter& reporter) {
  return base::kafka::Consumer::New(
      {.brokers = plan.brokers,
       .group = plan.group,
       .topic = plan.topic,
       .settings = plan.settings,
       .stored_offsets = [&offsets](const base::Context& ctx, const std::string& group, const std::string& topic)
           -> absl::StatusOr<std::map<int32_t, base::kafka::StoredOffset>> {
         auto stored = offsets.StoredWithMarks(ctx, group, topic);
         if (!stored.ok()) return stored.status();
         std::map<int32_t, base::kafka::StoredOffset> out;
         for (auto& [partition, s] : *stored) {
           out[partition].next = s.Next;
           if (s.LastTimestamp && s.LastDigest) {
             out[partition].last = base::kafka::RecordMark{.timestamp_ms = *s.LastTimestamp, .digest = *s.LastDigest};
           }
         }
         return out;
       },
       .store_offset =
           [&offsets](const base::Context& ctx, const std::string& group, const std::string& topic,
                      int32_t partition, std::optional<int64_t> expected, int64_t next) {
             return offsets.Store(ctx, group, topic, partition, expected, next);
           },
       .log_replaced = ReportLogReplaced(reporter, plan.name)});
}

void ConsumerLoop::Start(const base::Context& ctx) {
  if (period_ > std::chrono::nanoseconds::zero()) {
    base::Ticker ticker(period_);
    for (;;) {
      handler_.BeforeWait();
      if (!ticker.Wait(ctx)) break;
      handler_.Ticked();
      PollOnce(ctx);
    }
  } else {
    handler_.BeforeWait();
    while (!ctx.Done()) {
      const auto began = base::Clock::now();
      bool records = false;
      if (!pollWithin(ctx, kContinuousPollWait, records)) continue;
      handler_.BeforeWait();
      // Errors end a poll's wait at once: while they last (a broker out of
      // reach), polls and their lines come at most one a wait apart.
      if (!records) ctx.WaitUntil(began + kContinuousPollWait);
    }
  }
  handler_.Stopping();
  if (absl::Status st = consumer_->Close(); !st.ok()) handler_.ConsumerFailed(ConsumerStep::kClose, st);
  handler_.Stopped();
}

void ConsumerLoop::PollOnce(const base::Context& ctx) {
  base::kafka::PollResult res = consumer_->Poll(ctx);
  handler_.Polled(res);
  handle(ctx, res);
}

bool ConsumerLoop::pollWithin(const base::Context& ctx, std::chrono::milliseconds max_wait, bool& records) {
  base::kafka::PollResult res = consumer_->Poll(ctx, max_wait);
  records = !res.records.empty();
  if (!records && res.errors.empty() && res.more_errors == 0) return false;
  handler_.Ticked();
  handler_.Polled(res);
  handle(ctx, res);
  return true;
}

void ConsumerLoop::handle(const base::Context& ctx, const base::kafka::PollResult& res) {
  for (const base::kafka::Record& rec : res.records) {
    if (consumer_->Rewound(rec)) continue;
    if (ctx.Done()) {
      // Not reached: its partition goes back to it, for a later poll of this
      // consumer (a caller that polls under a deadline) or the next start.
      if (absl::Status st = consumer_->Rewind(rec); !st.ok()) handler_.ConsumerFailed(ConsumerStep::kRewind, st);
      continue;
    }
    if (handler_.Handle(ctx, rec) == RecordOutcome::kRetryLater) {
      handler_.Retrying(rec);
      if (absl::Status st = consumer_->Rewind(rec); !st.ok()) handler_.ConsumerFailed(ConsumerStep::kRewind, st);
      continue;
    }
    if (absl::Status st = consumer_->MarkHandled(rec); !st.ok()) handler_.ConsumerFailed(ConsumerStep::kStore, st);
  }
}

}  // namespace frame
