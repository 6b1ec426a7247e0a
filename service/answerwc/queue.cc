#include "service/answerwc/queue.h"

#include "common/model/parked.h"

#include <cctype>
#include <exception>
#include <optional>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/status/statusor.h"
#include "base/diag.h"
#include "base/diag_lines.h"
#include "service/answerwc/claim.h"
#include "service/answerwc/lanes.h"

namespace answerwc {

namespace {

// Runs `f`; the text of a fault escaping it, empty when none did.
std::string CatchFault(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
  return std::string();
}

// SCAN failed; nothing is said when the scan was stopped.
void ReportKeysFailed(const base::Context& ctx, frame::Reporter& reporter, const ScanMessages& msgs,
                      const absl::Status& err) {
  if (ctx.Done()) return;  // stopped: the keys wait for the next run
  if (msgs.keysLineOnly) {
    reporter.Report(err, frame::What::SaysOnly(msgs.keysFailed));
  } else {
    reporter.Report(err, frame::What::Says(msgs.keysFailed));
  }
}

// The metrics' outcome of a disposition; none for kDone.
std::optional<frame::EntryOutcome> OutcomeOf(Disposition d) {
  switch (d) {
    case Disposition::kDelivered: return frame::EntryOutcome::kDelivered;
    case Disposition::kParked: return frame::EntryOutcome::kParked;
    case Disposition::kKeep: return frame::EntryOutcome::kKept;
    case Disposition::kDrop: return frame::EntryOutcome::kDropped;
    case Disposition::kDone: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string QueueLabel(std::string_view prefix) {
  if (prefix.ends_with(':')) prefix.remove_suffix(1);
  return std::string(prefix);
}

void HandleEntry(const EntryContext& ctx, Claims& claims, frame::Reporter& reporter, const EntryHandler& handle,
                 Entry e) {
  // The value's bytes go back to the budget once the entry is settled and its value gone.
  absl::Cleanup giveBack = [&budget = claims.instance().budget(), bytes = e.value.size()] { budget.Give(bytes); };
  Claim claim(claims, std::move(e));
  Disposition d = Disposition::kDone;
  const std::string fault = CatchFault([&] { d = handle(ctx, claim); });
  if (!fault.empty()) {
    base::Print(base::diag::kQueueFault, fault);
    claim.Settle(Disposition::kKeep, nullptr);
    reporter.metrics().QueueEntry(claims.queue(), frame::EntryOutcome::kKept);
    return;
  }
  claim.Settle(d, &reporter);
  if (auto outcome = OutcomeOf(d)) reporter.metrics().QueueEntry(claims.queue(), *outcome);
  if (d == Disposition::kDelivered && claim.createdAt()) {
    reporter.metrics().LeadWaited(claims.queue(), *claim.createdAt());
  }
}

namespace {

// The claims and lanes of one run over the queue `prefix`, under the hold
// `instance` gave it: `feed` claims entries (passing each to the `take` it
// gets), and the entries are handled on the lanes and settled before this
// returns.
void RunQueue(const base::Context& ctx, base::Redis& redis, Instance& instance, frame::Reporter& reporter,
              const ScanMessages& msgs, const std::string& queue, int inFlight,
              std::chrono::milliseconds deadLetterTTL, const EntryHandler& handle,
              const std::function<void(Claims& claims, Lanes& lanes, const std::function<void(Entry e)>& take)>& feed) {
  // Declared before the lanes, so the claims released by the lanes are
  // deleted (Flush) after the last lane ended, and the heartbeat lives until then.
  Claims claims(redis, instance, reporter, msgs.getDelFailed, queue, deadLetterTTL, msgs.progress);
  // An entry handed over but never handled: back to its queue key, and its
  // value's bytes to the budget.
  auto putBack = [&](const Entry& e) {
    claims.PutBack(instance.ClaimKey(e.key, e.charged), e).IgnoreError();
    instance.budget().Give(e.value.size());
  };
  Lanes lanes(
      ctx, inFlight,
      [&](const base::Context& work, const Entry& e) {
        HandleEntry(EntryContext{.work = work, .scan = ctx}, claims, reporter, handle, e);
      },
      putBack, /*waiting=*/kClaimBatch - 1);
  // An entry claimed after the stop goes back at once, without a report.
  auto take = [&](Entry e) {
    if (!lanes.Submit(e)) putBack(e);
  };
  feed(claims, lanes, take);
  lanes.Finish();
  claims.Flush();
}

// Claims the entries under `keys`, as many at once as the lanes start at once
// or soon. False when it stopped before the last: the run stopped, the
// heartbeat may have lapsed, or the claim connection failed.
bool ClaimKeys(const base::Context& ctx, Claims& claims, Lanes& lanes, const Instance& instance,
               const std::vector<std::string>& keys, const std::function<void(Entry e)>& take) {
  for (size_t i = 0; i < keys.size();) {
    // Only what the lanes start at once or soon is claimed, and only while
    // the heartbeat surely lives (else the claims could be recovered under
    // the lanes' hands).
    const size_t room = lanes.Room(std::min(kClaimBatch, keys.size() - i));
    if (room == 0 || !instance.Alive()) return false;
    const size_t n = std::min(room, keys.size() - i);
    std::vector<std::string> chunk(keys.begin() + static_cast<ptrdiff_t>(i),
                                   keys.begin() + static_cast<ptrdiff_t>(i + n));
    i += n;
    if (!claims.Take(ctx, chunk, take)) return false;
  }
  return true;
}

}  // namespace

void ScanQueue(const base::Context& ctx, base::Redis& redis, Instance& instance, frame::Reporter& reporter,
               const ScanMessages& msgs, int inFlight, std::chrono::milliseconds deadLetterTTL,
               const EntryHandler& handle) {
  const std::string prefix = msgs.pattern.substr(0, msgs.pattern.find('*'));
  const std::string queue = QueueLabel(prefix);
  const auto started = base::Clock::now();
  auto hold = instance.Start(prefix);
  if (!hold.ok()) {
    ReportKeysFailed(ctx, reporter, msgs, hold.status());
    return;
  }
  // The keys the walk saw; counted only once it saw them all.
  size_t queued = 0, parked = 0;
  bool walked = false;
  RunQueue(ctx, redis, instance, reporter, msgs, queue, inFlight, deadLetterTTL, handle,
           [&](Claims& claims, Lanes& lanes, const std::function<void(Entry e)>& take) {
             if (absl::Status st = claims.Recover(ctx, prefix, take); !st.ok()) {
               ReportKeysFailed(ctx, reporter, msgs, st);
               return;
             }
             // SCAN visits every key whatever it matches: a wider match finds the
             // parked keys in the same walk, and they are sorted out here.
             const std::string match = msgs.countsParked ? "*" + msgs.pattern : msgs.pattern;
             auto walkedAll = redis.ScanEach(ctx, match, kScanCount, [&](std::vector<std::string>& keys) {
               if (msgs.countsParked) {
                 std::erase_if(keys, [&](const std::string& k) {
                   if (k.starts_with(prefix)) return false;
                   if (model::IsParkedKey(k, prefix)) parked++;
                   return true;
                 });
               }
               queued += keys.size();
               return ClaimKeys(ctx, claims, lanes, instance, keys, take);
             });
             if (!walkedAll.ok()) {
               ReportKeysFailed(ctx, reporter, msgs, walkedAll.status());
             } else {
               walked = *walkedAll;
             }
           });
  reporter.metrics().Scanned(queue, base::Clock::now() - started);
  if (walked) {
    reporter.metrics().QueueDepth(queue, queued);
    if (msgs.countsParked) reporter.metrics().QueueDepth(frame::kParkedQueue, parked);
  }
}

void TakeQueued(const base::Context& ctx, base::Redis& redis, Instance& instance, frame::Reporter& reporter,
                const ScanMessages& msgs, int inFlight, std::chrono::milliseconds deadLetterTTL,
                const EntryHandler& handle, const std::vector<std::string>& keys) {
  const std::string prefix = msgs.pattern.substr(0, msgs.pattern.find('*'));
  std::vector<std::string> mine;
  for (const auto& k : keys) {
    if (k.starts_with(prefix)) mine.push_back(k);
  }
  if (mine.empty() || ctx.Done()) return;
  // Taking turns with the scans of the queue: a scan's recovery of this
  // instance's claims never meets one in hand here.
  auto hold = instance.Start(prefix);
  if (!hold.ok()) return;  // the next scan meets the same failure and reports it
  RunQueue(ctx, redis, instance, reporter, msgs, QueueLabel(prefix), inFlight, deadLetterTTL, handle,
           [&](Claims& claims, Lanes& lanes, const std::function<void(Entry e)>& take) {
             ClaimKeys(ctx, claims, lanes, instance, mine, take);
           });
}

bool SafetyScan::Due(bool notificationsLive, base::Clock::time_point now) {
  if (notificationsLive && last_ && now - *last_ < period_) return false;
  last_ = now;
  return true;
}

}  // namespace answerwc
