#include "service/answerwc/queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "base/diag.h"
#include "base/strings.h"
#include "common/dal/pg.h"

namespace answerwc {

namespace {

constexpr auto kWriteBackTimeout = std::chrono::seconds(5);

struct Entry {
  std::string key;
  std::string value;
};

// The reply GETDEL gives for a key that holds a hash, a list or a set.
bool IsWrongType(const absl::Status& st) {
  return absl::IsFailedPrecondition(st) && absl::StartsWith(st.message(), "WRONGTYPE");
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

void ScanQueue(const base::Context& ctx, base::Redis& redis, base::ErrorQueue& errChan,
               const ScanMessages& msgs, int inFlight, const EntryHandler& handle) {
  const size_t lanes = static_cast<size_t>(std::max(inFlight, 1));
  // Entries taken per GETDEL pipeline: enough to keep every lane busy while
  // the next ones are fetched, few enough that a stop has little to put back.
  const size_t batch = std::min<size_t>(2 * lanes, 256);

  auto [work, cancelWork] = base::WithCancel(base::Context::Background());
  const EntryContext ectx{work, ctx};

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Entry> queue;  // taken, waiting for a lane
  size_t busy = 0;          // entries being handled
  bool closing = false;
  std::optional<base::Clock::time_point> stopAt;
  std::vector<std::thread> threads;

  auto run = [&](const Entry& e) {
    Disposition d = Disposition::kDone;
    std::string fault;
    try {
      d = handle(ectx, e.key, e.value);
    } catch (const std::exception& ex) {
      fault = ex.what();
    } catch (...) {
      fault = "unknown fault";
    }
    if (!fault.empty()) {
      base::WriteStdoutLine("recovering from panic or error setting redis value " + fault + "\n");
      WriteBack(redis, e.key, e.value).IgnoreError();
      return;
    }
    if (d == Disposition::kKeep) {
      reportError(ctx, errChan, WriteBack(redis, e.key, e.value), "Error setting redis value");
    }
  };
  auto lane = [&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !queue.empty() || closing; });
      if (queue.empty()) return;
      Entry e = std::move(queue.front());
      queue.pop_front();
      busy++;
      lk.unlock();
      if (ctx.Done()) {
        WriteBack(redis, e.key, e.value).IgnoreError();  // taken, never started
      } else {
        run(e);
      }
      lk.lock();
      busy--;
      cv.notify_all();
    }
  };
  // Hands an entry to a lane once one is free; false when the scan stopped first.
  auto submit = [&](Entry& e) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return queue.size() + busy < lanes || ctx.Done(); });
    if (ctx.Done()) return false;
    queue.push_back(std::move(e));
    if (threads.size() < lanes && threads.size() < queue.size() + busy) threads.emplace_back(lane);
    cv.notify_all();
    return true;
  };
  std::stop_callback onStop(ctx.StopToken(), [&] {
    std::lock_guard lk(mu);
    if (!stopAt) stopAt = base::Clock::now();
    cv.notify_all();
  });

  std::string cursor = "0";
  bool failed = false;
  while (!failed && !ctx.Done()) {
    auto page = redis.Scan(ctx, cursor, msgs.pattern, kScanCount);
    if (!page.ok()) {
      if (ctx.Done()) break;  // stopped: the keys wait for the next run
      if (msgs.keysLineOnly) {
        base::WriteStdoutLine(msgs.keysFailed + "\n");
        errChan.Send(ctx, page.status());
      } else {
        reportError(ctx, errChan, page.status(), msgs.keysFailed);
      }
      break;
    }
    const std::vector<std::string>& keys = page->keys;
    for (size_t i = 0; i < keys.size() && !failed && !ctx.Done(); i += batch) {
      std::vector<std::string> chunk(keys.begin() + i, keys.begin() + std::min(keys.size(), i + batch));
      auto values = redis.GetDelMany(ctx, chunk);
      bool stopped = false;
      for (size_t j = 0; j < chunk.size(); j++) {
        auto& v = values[j];
        if (!v.ok()) {
          if (IsWrongType(v.status())) {
            // Not a queued entry at all: no later scan can take it either.
            reportError(ctx, errChan, v.status(), msgs.getDelFailed);
            auto [dctx, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
            redis.Do(dctx, {"DEL", chunk[j]}).IgnoreError();
            cancel();
          } else if (absl::IsFailedPrecondition(v.status())) {
            reportError(ctx, errChan, v.status(), msgs.getDelFailed);
          } else if (!failed) {
            // The connection failed: the rest waits for the next scan. The
            // entries whose reply never came may have been taken all the
            // same: they are named, so that none goes missing unnoticed.
            failed = true;
            // Stopped before the batch went out: nothing was taken, nothing to say.
            if (ctx.Done() && base::IsContextError(v.status())) continue;
            std::string unread;
            for (size_t k = j; k < chunk.size(); k++) {
              if (!values[k].ok() && !IsWrongType(values[k].status()) &&
                  !absl::IsFailedPrecondition(values[k].status())) {
                unread += (unread.empty() ? "" : ", ") + chunk[k];
              }
            }
            reportError(ctx, errChan,
                        absl::Status(v.status().code(),
                                     std::string(v.status().message()) + "; no reply read for " + unread),
                        msgs.getDelFailed);
          }
          continue;
        }
        if (!v->has_value()) continue;  // taken by someone else meanwhile
        Entry e{chunk[j], std::move(**v)};
        if (stopped || !submit(e)) {
          stopped = true;
          WriteBack(redis, chunk[j], e.value).IgnoreError();
        }
      }
    }
    cursor = page->cursor;
    if (cursor == "0") break;
  }

  {
    std::unique_lock lk(mu);
    auto idle = [&] { return queue.empty() && busy == 0; };
    while (!idle()) {
      if (!stopAt) {
        cv.wait(lk, [&] { return idle() || stopAt.has_value(); });
        continue;
      }
      // Stopped: the entries in hand get the grace, then their calls are cut.
      if (!cv.wait_until(lk, *stopAt + kStopGrace, idle)) {
        lk.unlock();
        cancelWork();
        lk.lock();
        cv.wait(lk, idle);
      }
    }
    closing = true;
    cv.notify_all();
  }
  for (auto& t : threads) t.join();
  cancelWork();
}

}  // namespace answerwc
