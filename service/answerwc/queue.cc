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

absl::Status WriteBack(base::Redis& redis, const std::string& key, const std::string& value) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  absl::Status st = redis.Set(ctx, key, value);
  cancel();
  return st;
}

void HandleEntry(const EntryContext& ctx, base::Redis& redis, frame::Reporter& reporter,
                 const EntryHandler& handle, const Entry& e) {
  Disposition d = Disposition::kDone;
  const std::string fault = CatchFault([&] { d = handle(ctx, e.key, e.value); });
  if (!fault.empty()) {
    base::WriteStdoutLine("recovering from panic or error setting redis value " + fault + "\n");
    WriteBack(redis, e.key, e.value).IgnoreError();
    return;
  }
  if (d == Disposition::kKeep) {
    reporter.Report(ctx.scan, WriteBack(redis, e.key, e.value), "Error setting redis value");
  }
}

void ScanQueue(const base::Context& ctx, base::Redis& redis, frame::Reporter& reporter,
               const ScanMessages& msgs, int inFlight, const EntryHandler& handle) {
  auto putBack = [&](const Entry& e) { WriteBack(redis, e.key, e.value).IgnoreError(); };
  Lanes lanes(
      ctx, inFlight,
      [&](const base::Context& work, const Entry& e) {
        HandleEntry(EntryContext{.work = work, .scan = ctx}, redis, reporter, handle, e);
      },
      putBack);
  // An entry taken after the stop goes back at once, without a report.
  auto take = [&](Entry e) {
    if (!lanes.Submit(e)) putBack(e);
  };
  const size_t batch = ClaimBatch(lanes.count());

  std::string cursor = "0";
  while (!ctx.Done()) {
    auto page = redis.Scan(ctx, cursor, msgs.pattern, kScanCount);
    if (!page.ok()) {
      ReportKeysFailed(ctx, reporter, msgs, page.status());
      break;
    }
    if (!ClaimPage(ctx, redis, reporter, msgs.getDelFailed, page->keys, batch, take)) break;
    cursor = page->cursor;
    if (cursor == "0") break;
  }
  lanes.Finish();
}

}  // namespace answerwc
