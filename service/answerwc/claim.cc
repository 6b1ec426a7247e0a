#include "service/answerwc/claim.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/status/statusor.h"

namespace answerwc {

namespace {

constexpr size_t kMaxClaimBatch = 256;

using Reply = absl::StatusOr<std::optional<std::string>>;

// True when no reply was read: the connection failed (error replies come as
// FailedPrecondition).
bool IsUnread(const Reply& r) { return !r.ok() && !absl::IsFailedPrecondition(r.status()); }

// Deletes a key that holds no entry.
void DropKey(base::Redis& redis, const std::string& key) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  redis.Do(ctx, {"DEL", key}).IgnoreError();
  cancel();
}

// Reports the connection failure at `replies[from]` with the keys, from there
// on, whose reply never came.
void ReportUnread(const base::Context& ctx, frame::Reporter& reporter, std::string_view message,
                  const std::vector<std::string>& keys, const std::vector<Reply>& replies,
                  size_t from) {
  const absl::Status& st = replies[from].status();
  // Stopped before the pipeline went out: nothing was taken, nothing to say.
  if (ctx.Done() && base::IsContextError(st)) return;
  std::string unread;
  for (size_t k = from; k < keys.size(); k++) {
    if (IsUnread(replies[k])) unread += (unread.empty() ? "" : ", ") + keys[k];
  }
  reporter.Report(ctx, absl::Status(st.code(), std::string(st.message()) + "; no reply read for " + unread),
              message);
}

// One pipeline; false when its connection failed.
bool ClaimChunk(const base::Context& ctx, base::Redis& redis, frame::Reporter& reporter,
                std::string_view message, const std::vector<std::string>& keys,
                const std::function<void(Entry e)>& take) {
  std::vector<Reply> replies = redis.GetDelMany(ctx, keys);
  bool connected = true;
  for (size_t j = 0; j < keys.size(); j++) {
    Reply& r = replies[j];
    if (r.ok()) {
      if (r->has_value()) take(Entry{keys[j], std::move(**r)});
    } else if (base::IsWrongType(r.status())) {
      reporter.Report(ctx, r.status(), message);
      DropKey(redis, keys[j]);
    } else if (absl::IsFailedPrecondition(r.status())) {
      reporter.Report(ctx, r.status(), message);
    } else if (connected) {
      connected = false;
      ReportUnread(ctx, reporter, message, keys, replies, j);
    }
  }
  return connected;
}

}  // namespace

size_t ClaimBatch(size_t lanes) { return std::min(2 * lanes, kMaxClaimBatch); }

bool ClaimPage(const base::Context& ctx, base::Redis& redis, frame::Reporter& reporter,
               std::string_view message, const std::vector<std::string>& keys, size_t batch,
               const std::function<void(Entry e)>& take) {
  for (size_t i = 0; i < keys.size() && !ctx.Done(); i += batch) {
    std::vector<std::string> chunk(keys.begin() + i,
                                   keys.begin() + std::min(keys.size(), i + batch));
    if (!ClaimChunk(ctx, redis, reporter, message, chunk, take)) return false;
  }
  return true;
}

}  // namespace answerwc
