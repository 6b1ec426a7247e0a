#include "service/answerwc/queue.h"

#include <exception>
#include <utility>

#include "absl/status/statusor.h"
#include "base/diag.h"
#include "base/strings.h"
#include "common/dal/pg.h"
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
void ReportKeysFailed(const base::Context& ctx, base::ErrorQueue& errChan, const ScanMessages& msgs,
                      const absl::Status& err) {
  if (ctx.Done()) return;  // stopped: the keys wait for the next run
  if (msgs.keysLineOnly) {
    base::WriteStdoutLine(msgs.keysFailed + "\n");
    errChan.Send(ctx, err);
  } else {
    reportError(ctx, errChan, err, msgs.keysFailed);
  }
}

}  // namespace

absl::Status WriteBack(base::Redis& redis, const std::string& key, const std::string& value) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  absl::Status st = redis.Set(ctx, key, value);
  cancel();
  return st;
}

void reportError(const base::Context& ctx, base::ErrorQueue& errChan, const absl::Status& err,
                 std::string_view message) {
  if (err.ok()) return;
  // The driver's texts may run over several lines; the report stays one line.
  std::string line = std::string(message) + ":";
  const std::string text = base::ErrText(err);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view part = base::Trim(rest.substr(0, nl));
    if (!part.empty()) (line += ' ') += part;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  base::WriteStdoutLine(line + "\n");
  errChan.Send(ctx, err);
}

bool IsOutage(const absl::Status& st) {
  if (st.ok()) return false;
  if (dal::IsNoRows(st) || dal::IsNotFound(st)) return false;
  if (absl::IsInvalidArgument(st)) return false;  // undecodable or unreadable data
  return true;
}

bool IsMailOutage(const absl::Status& st) {
  return absl::IsUnavailable(st) || absl::IsResourceExhausted(st) || absl::IsDeadlineExceeded(st) ||
         absl::IsCancelled(st);
}

void HandleEntry(const EntryContext& ctx, base::Redis& redis, base::ErrorQueue& errChan,
                 const EntryHandler& handle, const Entry& e) {
  Disposition d = Disposition::kDone;
  const std::string fault = CatchFault([&] { d = handle(ctx, e.key, e.value); });
  if (!fault.empty()) {
    base::WriteStdoutLine("recovering from panic or error setting redis value " + fault + "\n");
    WriteBack(redis, e.key, e.value).IgnoreError();
    return;
  }
  if (d == Disposition::kKeep) {
    reportError(ctx.scan, errChan, WriteBack(redis, e.key, e.value), "Error setting redis value");
  }
}

void ScanQueue(const base::Context& ctx, base::Redis& redis, base::ErrorQueue& errChan,
               const ScanMessages& msgs, int inFlight, const EntryHandler& handle) {
  auto putBack = [&](const Entry& e) { WriteBack(redis, e.key, e.value).IgnoreError(); };
  Lanes lanes(
      ctx, inFlight,
      [&](const base::Context& work, const Entry& e) {
        HandleEntry(EntryContext{.work = work, .scan = ctx}, redis, errChan, handle, e);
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
      ReportKeysFailed(ctx, errChan, msgs, page.status());
      break;
    }
    if (!ClaimPage(ctx, redis, errChan, msgs.getDelFailed, page->keys, batch, take)) break;
    cursor = page->cursor;
    if (cursor == "0") break;
  }
  lanes.Finish();
}

}  // namespace answerwc
