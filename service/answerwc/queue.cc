#include "service/answerwc/queue.h"

#include <chrono>
#include <exception>

#include "base/diag.h"
#include "base/strings.h"
#include "common/dal/pg.h"

namespace answerwc {

namespace {

// Writing an entry back must work while the service is stopping too, so it
// does not run under the (possibly cancelled) worker context.
constexpr auto kWriteBackTimeout = std::chrono::seconds(5);

absl::Status WriteBack(base::Redis& redis, const std::string& key, const std::string& value) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  absl::Status st = redis.Set(ctx, key, value);
  cancel();
  return st;
}

}  // namespace

void reportError(const base::Context& ctx, base::ErrorQueue& errChan, const absl::Status& err,
                 std::string_view message) {
  if (err.ok()) return;
  base::WriteStdoutLine(std::string(message) + ": " + base::ErrText(err) + "\n");
  errChan.Send(ctx, err);
}

bool IsOutage(const absl::Status& st) {
  if (st.ok()) return false;
  if (dal::IsNoRows(st) || dal::IsNotFound(st)) return false;
  if (absl::IsInvalidArgument(st)) return false;  // undecodable or unreadable data
  return true;
}

void ScanQueue(const base::Context& ctx, base::Redis& redis, base::ErrorQueue& errChan,
               const ScanMessages& msgs, const EntryHandler& handle) {
  auto keys = redis.Keys(ctx, msgs.pattern);
  if (!keys.ok()) {
    if (msgs.keysLineOnly) {
      base::WriteStdoutLine(msgs.keysFailed + "\n");
      errChan.Send(ctx, keys.status());
    } else {
      reportError(ctx, errChan, keys.status(), msgs.keysFailed);
    }
    return;
  }
  for (const std::string& key : *keys) {
    auto value = redis.GetDel(ctx, key);
    if (!value.ok()) {
      reportError(ctx, errChan, value.status(), msgs.getDelFailed);
      continue;
    }
    if (!value->has_value()) continue;  // taken by someone else meanwhile
    const std::string& v = **value;
    Disposition d = Disposition::kDone;
    std::string fault;
    try {
      d = handle(ctx, key, v);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown fault";
    }
    if (!fault.empty()) {
      base::WriteStdoutLine("recovering from panic or error setting redis value " + fault + "\n");
      WriteBack(redis, key, v).IgnoreError();
      continue;
    }
    if (d == Disposition::kKeep) {
      reportError(ctx, errChan, WriteBack(redis, key, v), "Error setting redis value");
    }
  }
}

}  // namespace answerwc
