#include "service/answerwc/queue.h"

#include "common/model/parked.h"

#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <set>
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

// The claims and lanes of one run over the queue `msgs.pattern`, under the
// hold `instance` gave it: the entries its claims give (Claim, or `take`
// passed to Claims) are handled on the lanes, and settled before Close (or
// the destructor) returns.
class QueueRun {
 public:
  QueueRun(const base::Context& ctx, base::Redis& redis, Instance& instance, frame::Reporter& reporter,
           const ScanMessages& msgs, int inFlight, std::chrono::milliseconds deadLetterTTL,
           const EntryHandler& handle)
      : instance_(instance),
        claims_(redis, instance, reporter, msgs.getDelFailed,
                QueueLabel(msgs.pattern.substr(0, msgs.pattern.find('*'))), deadLetterTTL, msgs.progress),
        lanes_(
            ctx, inFlight,
            [this, ctx, &reporter, &handle](const base::Context& work, const Entry& e) {
              HandleEntry(EntryContext{.work = work, .scan = ctx}, claims_, reporter, handle, e);
            },
            [this](const Entry& e) { putBack(e); }, /*waiting=*/kClaimBatch - 1),
        take_([this](Entry e) {
          // An entry claimed after the stop goes back at once, without a report.
          if (!lanes_.Submit(e)) putBack(e);
        }) {}
  QueueRun(const QueueRun&) = delete;
  QueueRun& operator=(const QueueRun&) = delete;

  Claims& claims() { return claims_; }
  const std::function<void(Entry e)>& take() const { return take_; }

  // Claims the entries under `keys`, as many at once as the lanes start at
  // once or soon. False when it stopped before the last: the run stopped, the
  // heartbeat may have lapsed, or the claim connection failed.
  bool Claim(const base::Context& ctx, const std::vector<std::string>& keys) {
    for (size_t i = 0; i < keys.size();) {
      // Only what the lanes start at once or soon is claimed, and only while
      // the heartbeat surely lives (else the claims could be recovered under
      // the lanes' hands).
      const size_t room = lanes_.Room(std::min(kClaimBatch, keys.size() - i));
      if (room == 0 || !instance_.Alive()) return false;
      const size_t n = std::min(room, keys.size() - i);
      std::vector<std::string> chunk(keys.begin() + static_cast<ptrdiff_t>(i),
                                     keys.begin() + static_cast<ptrdiff_t>(i + n));
      i += n;
      if (!claims_.Take(ctx, chunk, take_)) return false;
    }
    return true;
  }

  // Waits until every entry taken is handled and settled, and deletes the
  // claims released (after the last lane ended, so the heartbeat lives until then).
  void Close() {
    lanes_.Finish();
    claims_.Flush();
  }

 private:
  // An entry handed over but never handled: back to its queue key, and its
  // value's bytes to the budget.
  void putBack(const Entry& e) {
    claims_.PutBack(instance_.ClaimKey(e.key, e.charged), e).IgnoreError();
    instance_.budget().Give(e.value.size());
  }

  Instance& instance_;
  // Before the lanes, so the lanes end (their destructor finishes them) before it flushes.
  Claims claims_;
  Lanes lanes_;
  const std::function<void(Entry e)> take_;
};

// A glob that matches `c` alone.
std::string GlobChar(char c) {
  if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '^' || c == '-') return std::string{'\\', c};
  return std::string(1, c);
}

// One queue's share of a walk.
struct Walked {
  const ScannedQueue* q = nullptr;
  std::string prefix;  // "answer:"
  std::string label;   // "answer"
  std::unique_ptr<Instance::Hold> hold;
  std::unique_ptr<QueueRun> run;
  bool claiming = false;  // its scan goes on
  size_t queued = 0, parked = 0;
};

}  // namespace

std::string WalkPattern(const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return "*";
  size_t n = prefixes[0].size();
  for (const auto& p : prefixes) n = std::min(n, p.size());
  std::string glob = "*";
  for (size_t i = 0; i < n; i++) {
    std::set<char> chars;
    for (const auto& p : prefixes) chars.insert(p[p.size() - n + i]);
    if (chars.size() == 1) {
      glob += GlobChar(*chars.begin());
      continue;
    }
    glob += '[';
    for (char c : chars) glob += GlobChar(c);
    glob += ']';
  }
  return glob + "*";
}

void ScanQueues(const base::Context& ctx, base::Redis& redis, Instance& instance,
                const std::vector<ScannedQueue>& queues) {
  const auto started = base::Clock::now();
  std::vector<Walked> walked(queues.size());
  std::vector<std::string> prefixes;
  for (size_t i = 0; i < queues.size(); i++) {
    Walked& w = walked[i];
    w.q = &queues[i];
    w.prefix = w.q->msgs.pattern.substr(0, w.q->msgs.pattern.find('*'));
    w.label = QueueLabel(w.prefix);
    auto hold = instance.Start(w.prefix);
    if (!hold.ok()) {
      ReportKeysFailed(ctx, *w.q->reporter, w.q->msgs, hold.status());
      continue;
    }
    w.hold = *std::move(hold);
    w.run = std::make_unique<QueueRun>(ctx, redis, instance, *w.q->reporter, w.q->msgs, w.q->inFlight,
                                       w.q->deadLetterTTL, w.q->handle);
    w.claiming = true;
    prefixes.push_back(w.prefix);
  }
  if (prefixes.empty()) return;

  // Whose heartbeat is gone, asked once per walk.
  Claims::GoneInstances gone;
  // SCAN visits every key whatever it matches: one pattern that every key of
  // the queues matches finds, in the same walk, their queued, parked and
  // claimed keys, which are sorted out here.
  auto walkedAll = redis.ScanEach(ctx, WalkPattern(prefixes), kScanCount, [&](std::vector<std::string>& keys) {
    std::vector<std::vector<std::string>> queued(walked.size()), leftovers(walked.size());
    std::vector<std::vector<std::pair<std::string, Instance::ClaimOf>>> others(walked.size());
    for (auto& k : keys) {
      auto claim = Instance::ParseClaimKey(k);
      for (size_t i = 0; i < walked.size(); i++) {
        Walked& w = walked[i];
        if (!w.claiming) continue;
        if (claim) {
          if (!claim->queueKey.starts_with(w.prefix)) continue;
          if (claim->instance != instance.id()) {
            others[i].emplace_back(std::move(k), *std::move(claim));
          } else if (!w.run->claims().Claimed(claim->queueKey)) {
            // Not of this run, which takes turns with every other of this
            // instance on the queue: left by an earlier one.
            leftovers[i].push_back(std::move(k));
          }
        } else if (k.starts_with(w.prefix)) {
          queued[i].push_back(std::move(k));
        } else if (w.q->msgs.countsParked && model::IsParkedKey(k, w.prefix)) {
          w.parked++;
        } else {
          continue;
        }
        break;
      }
    }
    bool claiming = false;
    for (size_t i = 0; i < walked.size(); i++) {
      Walked& w = walked[i];
      if (!w.claiming) continue;
      Claims& claims = w.run->claims();
      if (!leftovers[i].empty()) claims.RecoverOwn(ctx, leftovers[i], w.run->take());
      if (!others[i].empty()) {
        for (auto& k : claims.RecoverGone(ctx, others[i], gone)) queued[i].push_back(std::move(k));
      }
      w.queued += queued[i].size();
      w.claiming = w.run->Claim(ctx, queued[i]);
      claiming = claiming || w.claiming;
    }
    return claiming;
  });
  for (Walked& w : walked) {
    if (!w.run) continue;
    if (!walkedAll.ok()) {
      if (w.claiming) ReportKeysFailed(ctx, *w.q->reporter, w.q->msgs, walkedAll.status());
      w.claiming = false;
    }
    w.run->Close();
    w.run.reset();
    w.hold.reset();
    w.q->reporter->metrics().Scanned(w.label, base::Clock::now() - started);
    if (w.claiming && *walkedAll) {
      w.q->reporter->metrics().QueueDepth(w.label, w.queued);
      if (w.q->msgs.countsParked) w.q->reporter->metrics().QueueDepth(frame::kParkedQueue, w.parked);
    }
  }
}

void TakeQueued(const base::Context& ctx, base::Redis& redis, Instance& instance, frame::Reporter& reporter,
                const ScanMessages& msgs, int inFlight, std::chrono::milliseconds deadLetterTTL,
                const EntryHandler& handle, const std::vector<std::string>& keys, const MoreKeys& more) {
  const std::string prefix = msgs.pattern.substr(0, msgs.pattern.find('*'));
  auto mineOf = [&prefix](const std::vector<std::string>& all) {
    std::vector<std::string> mine;
    for (const auto& k : all) {
      if (k.starts_with(prefix)) mine.push_back(k);
    }
    return mine;
  };
  std::vector<std::string> mine = mineOf(keys);
  if (mine.empty() || ctx.Done()) return;
  // Taking turns with the scans of the queue: a scan's recovery of this
  // instance's claims never meets one in hand here.
  auto hold = instance.Start(prefix);
  if (!hold.ok()) return;  // the next scan meets the same failure and reports it
  QueueRun run(ctx, redis, instance, reporter, msgs, inFlight, deadLetterTTL, handle);
  const auto until = base::Clock::now() + kNotifiedRun;
  while (run.Claim(ctx, mine) && more && !ctx.Done() && base::Clock::now() < until) {
    mine = mineOf(more());
    if (mine.empty()) break;
  }
  run.Close();
}

}  // namespace answerwc
