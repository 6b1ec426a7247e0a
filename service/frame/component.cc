/*
 * Implements the component lifecycle. LoopTask runs its loop on a thread that shares a State with
 * it, so the thread can clear `running` even after it has been detached. Overran recognises the
 * error of a stop that overran its deadline by a status payload. Components stops its entries from
 * the back and halts at the first overrun.
 */
#include "service/frame/component.h"

#include <stop_token>

#include "absl/strings/cord.h"
#include "fmt/format.h"

namespace frame {

namespace {

// Only the payload's presence under this key marks an overrun; its value is not read.
constexpr char kOverranPayload[] = "zarvo-worker/task-overran";

}  // namespace

bool Overran(const absl::Status& st) { return st.GetPayload(kOverranPayload).has_value(); }

LoopTask::~LoopTask() {
  if (thread_.joinable()) {
    // Reached only when Stop never ran, since Stop either joins or detaches the thread.
    cancel_();
    thread_.join();
  }
}

absl::Status LoopTask::Start(const base::Context& ctx) {
  auto [run, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  {
    // Set before the thread exists, so a Stop right after Start waits instead of finding the loop
    // already ended.
    absl::MutexLock lk(&state_->mu);
    state_->running = true;
  }
  // The thread holds shared copies rather than `this`, so once detached it never touches a
  // destroyed component.
  thread_ = std::thread([state = state_, loop = run_, run = run] {
    (*loop)(run);
    absl::MutexLock lk(&state->mu);
    state->running = false;
  });
  return absl::OkStatus();
}

absl::Status LoopTask::Stop(const base::Context& ctx) {
  if (!thread_.joinable()) return absl::OkStatus();
  cancel_();
  State& state = *state_;
  // The end of `ctx` releases the lock once, which makes the wait look again.
  std::stop_callback wake(ctx.StopToken(), [&state] { absl::MutexLock lk(&state.mu); });
  bool ended;
  {
    absl::MutexLock lk(&state.mu);
    auto over = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) { return !state.running || ctx.Done(); };
    state.mu.Await(absl::Condition(&over));
    // When the loop ended and `ctx` is done at the same time, the end of the loop wins and the
    // thread is joined.
    ended = !state.running;
  }
  if (ended) {
    thread_.join();
    return absl::OkStatus();
  }
  // It may hold what the components started before it use: those stay as
  // they are, and the process ends without waiting for it.
  thread_.detach();
  absl::Status st =
      absl::DeadlineExceededError(fmt::format("{} did not stop before the shutdown deadline", name()));
  st.SetPayload(kOverranPayload, absl::Cord("1"));
  return st;
}

Components::~Components() {
  while (!started_.empty()) started_.pop_back();
}

absl::Status Components::Start(const base::Context& ctx, std::unique_ptr<Component> c) {
  if (absl::Status st = c->Start(ctx); !st.ok()) return st;
  started_.push_back(std::move(c));
  return absl::OkStatus();
}

absl::Status Components::Stop(const base::Context& ctx) {
  absl::Status first;
  while (!started_.empty()) {
    absl::Status st = started_.back()->Stop(ctx);
    // Returns without popping, so the overrun component and everything started before it stay
    // kept.
    if (Overran(st)) return st;
    // A failure that is not an overrun is remembered, and the remaining components are still
    // stopped.
    if (first.ok() && !st.ok()) first = st;
    started_.pop_back();
  }
  return first;
}

}  // namespace frame
