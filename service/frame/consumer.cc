/*
 * Wires Kafka consumers to stored offsets and drives their polling. NewConsumer gives the consumer
 * a StartPosition over the offset repository, and its log-replaced notices become a warning and a
 * metric through ReportLogReplaced. ConsumerLoop::Start either polls without pause or once per
 * ticker period. settle passes each record to the handler, then marks it handled or rewinds it.
 * The handler's hooks are called around these steps, and the consumer is closed when the context
 * ends.
 */
#include "service/frame/consumer.h"

#include <algorithm>

#include "base/ticker.h"

namespace frame {

std::function<void(const LogReplaced&)> ReportLogReplaced(Reporter& reporter, std::string_view consumer) {
  // The reporter must outlive the callback; the name is copied because the view may not.
  return [&reporter, consumer = std::string(consumer)](const LogReplaced& r) {
    // Reported with an ok status, as a warning; `other_record` picks which of the two causes the
    // text names.
    reporter.Report(absl::OkStatus(), frame::What::Warns(r.other_record
                      ? "kafka log replaced: another record before the stored offset, starting afresh"
                      : "kafka log replaced: stored offset past the partition's end, starting afresh",
                  {base::Str("group", r.group), base::Str("topic", r.topic), base::Int("partition", r.partition),
                   base::Int("stored_offset", r.stored), base::Int("end_offset", r.end),
                   base::Int("start_offset", r.start)}));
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
       .start = std::make_shared<StartPosition>(plan.group, plan.topic, offsets,
                                                ReportLogReplaced(reporter, plan.name))});
}

void ConsumerLoop::Start(const base::Context& ctx) {
  // A period of zero or less selects continuous polling.
  if (period_ <= std::chrono::nanoseconds::zero()) {
    continuous(ctx);
  } else {
    base::Ticker ticker(period_);
    for (;;) {
      handler_.BeforeWait();
      // The loop ends when the ticker's wait ends with the context.
      if (!ticker.Wait(ctx)) break;
      handler_.Ticked();
      PollOnce(ctx);
    }
  }
  handler_.Stopping();
  // A close failure goes to the handler; Stopped is called either way.
  if (absl::Status st = consumer_->Close(); !st.ok()) handler_.ConsumerFailed(ConsumerStep::kClose, st);
  handler_.Stopped();
}

void ConsumerLoop::continuous(const base::Context& ctx) {
  std::chrono::nanoseconds pause{0};
  // The hooks around a tick are called for the polls that brought records or
  // errors only (BeforeWait also once at the start): an idle loop says nothing.
  handler_.BeforeWait();
  while (!ctx.Done()) {
    // Breaks when the context ends during the pause.
    if (pause > std::chrono::nanoseconds::zero() && ctx.WaitFor(pause)) break;
    // Only the wait for records is bounded: the records it brings are
    // handled under `ctx`, however long they take.
    auto [pollCtx, cancel] = base::WithTimeout(ctx, consumer_->Held().empty() ? kPollWait : kHeldPollWait);
    base::kafka::PollResult res = consumer_->Poll(pollCtx);
    cancel();
    // Failing means a poll that brought errors and no records; records alongside errors count as
    // progress.
    const bool failing = res.records.empty() && (!res.errors.empty() || res.more_errors > 0);
    // An empty, error-free poll clears the backoff and skips the hooks.
    if (res.records.empty() && !failing) {
      pause = std::chrono::nanoseconds::zero();
      continue;
    }
    handler_.Ticked();
    const bool rewound = settle(ctx, res);
    handler_.BeforeWait();
    if (!rewound && !failing) {
      pause = std::chrono::nanoseconds::zero();
    } else {
      // Backoff for rewinds or failing polls: kRetryPause first, then 2×, 4× and so on, capped at
      // kMaxRetryPause; any clean poll resets it to zero.
      pause = pause == std::chrono::nanoseconds::zero()
                  ? std::chrono::nanoseconds(kRetryPause)
                  : std::min<std::chrono::nanoseconds>(pause * 2, kMaxRetryPause);
    }
  }
}

bool ConsumerLoop::settle(const base::Context& ctx, const base::kafka::PollResult& res) {
  handler_.Polled(res);
  bool rewound = false;
  for (const base::kafka::Record& rec : res.records) {
    // Skipped so that no later record of a rewound partition is handled or marked ahead of the one
    // rewound.
    if (consumer_->Rewound(rec)) continue;
    if (ctx.Done()) {
      // Not reached: its partition goes back to it, for a later poll of this
      // consumer (a caller that polls under a deadline) or the next start.
      if (absl::Status st = consumer_->Rewind(rec); !st.ok()) handler_.ConsumerFailed(ConsumerStep::kRewind, st);
      continue;
    }
    // A rewind here sets `rewound`, which makes the caller back off before the next poll.
    if (handler_.Handle(ctx, rec) == RecordOutcome::kRetryLater) {
      rewound = true;
      handler_.Retrying(rec);
      if (absl::Status st = consumer_->Rewind(rec); !st.ok()) handler_.ConsumerFailed(ConsumerStep::kRewind, st);
      continue;
    }
    // A failed mark is reported and the loop goes on with the next record.
    if (absl::Status st = consumer_->MarkHandled(rec); !st.ok()) handler_.ConsumerFailed(ConsumerStep::kStore, st);
  }
  return rewound;
}

}  // namespace frame
