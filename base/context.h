// Cancellation and deadlines shared by every blocking call of the service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "absl/status/status.h"

namespace base {

using Clock = std::chrono::steady_clock;

// A Context carries a cancellation signal and an optional deadline. Copies share
// the same state; children are cancelled with their parent. Cheap to copy.
class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // absl::CancelledError / absl::DeadlineExceededError once done, OkStatus before.
  absl::Status Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without one); never negative.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Blocks until the context is done or `until` is reached. Returns true when done.
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(Clock::now() + d); }
  // Blocks until the context is done.
  void Wait() const;

  // Token that is stop-requested when the context is done (deadline included).
  std::stop_token StopToken() const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

// A child context and the function that cancels it (and its children).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done after `timeout`; the earlier of the parent's and its own deadline holds.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);

// How many deadlines of live contexts wait to fire (for tests and benchmarks).
size_t PendingDeadlines();

// True when `s` is the cancellation or deadline condition of a context.
inline bool IsContextError(const absl::Status& s) {
  return absl::IsCancelled(s) || absl::IsDeadlineExceeded(s);
}

}  // namespace base
