#include "service/answerwc/queue.h"

#include <exception>
#include <utility>

#include "absl/status/statusor.h"
#include "base/diag.h"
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
    reporter.ReportMessageOnly(ctx, err, msgs.keysFailed);
  } else {
    reporter.Report(ctx, err, msgs.keysFailed);
  }
}

}  // namespace

void HandleEntry(const EntryContext& ctx, Claims& claims, frame::Reporter& reporter, const EntryHandler& handle,
                 Entry e) {
  Claim claim(claims, std::move(e));
  Disposition d = Disposition::kDone;
  const std::string fault = CatchFault([&] { d = handle(ctx, claim); });
  if (!fault.empty()) {
    base::WriteStdoutLine("recovering from panic or error setting redis value " + fault + "\n");
    claim.Settle(Disposition::kKeep, nullptr, nullptr);
    return;
  }
  claim.Settle(d, &ctx.scan, &reporter);
}

void ScanQueue(const base::Context& ctx, base::Redis& redis, Instance& instance, frame::Reporter& reporter,
               const ScanMessages& msgs, int inFlight, const EntryHandler& handle) {
  const std::string prefix = msgs.pattern.substr(0, msgs.pattern.find('*'));
  auto hold = instance.Start(prefix);
  if (!hold.ok()) {
    ReportKeysFailed(ctx, reporter, msgs, hold.status());
    return;
  }
  // Declared before the lanes, so the claims released by the lanes are
  // deleted (Flush) after the last lane ended, and the heartbeat lives until then.
  Claims claims(redis, instance, reporter, msgs.getDelFailed);
  auto putBack = [&](const Entry& e) { claims.PutBack(instance.ClaimKey(e.key, e.charged), e).IgnoreError(); };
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

  if (absl::Status st = claims.Recover(ctx, prefix, take); !st.ok()) {
    ReportKeysFailed(ctx, reporter, msgs, st);
  } else {
    std::string cursor = "0";
    for (bool more = true; more && !ctx.Done();) {
      auto page = redis.Scan(ctx, cursor, msgs.pattern, kScanCount);
      if (!page.ok()) {
        ReportKeysFailed(ctx, reporter, msgs, page.status());
        break;
      }
      const std::vector<std::string>& keys = page->keys;
      for (size_t i = 0; more && i < keys.size();) {
        // Only what the lanes start at once or soon is claimed, and only
        // while the heartbeat surely lives (else the claims could be
        // recovered under the lanes' hands).
        const size_t room = lanes.Room(std::min(kClaimBatch, keys.size() - i));
        if (room == 0 || !instance.Alive()) {
          more = false;
          break;
        }
        const size_t n = std::min(room, keys.size() - i);
        std::vector<std::string> chunk(keys.begin() + static_cast<ptrdiff_t>(i),
                                       keys.begin() + static_cast<ptrdiff_t>(i + n));
        i += n;
        more = claims.Take(ctx, chunk, take);
      }
      cursor = page->cursor;
      if (cursor == "0") break;
    }
  }
  lanes.Finish();
  claims.Flush();
}

}  // namespace answerwc
