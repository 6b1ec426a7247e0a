// A rendezvous queue of errors: a sender waits until the receiver has taken its error.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "absl/status/status.h"
#include "base/context.h"

namespace base {

class ErrorQueue {
 public:
  // Hands `err` to a receiver. Waits until one takes it; gives up (returns false)
  // when `ctx` is done first, so no sender hangs while the service stops.
  bool Send(const Context& ctx, absl::Status err) {
    std::stop_callback wake(ctx.StopToken(), [this] { Wake(); });
    std::unique_lock lk(mu_);
    // One offer at a time.
    cv_.wait(lk, [&] { return !offered_ || ctx.Done(); });
    if (ctx.Done()) return false;
    offered_ = true;
    slot_ = std::move(err);
    taken_ = false;
    cv_.notify_all();
    cv_.wait(lk, [&] { return taken_ || ctx.Done(); });
    if (!taken_) {  // withdrawn: nobody took it in time
      offered_ = false;
      slot_.reset();
      cv_.notify_all();
      return false;
    }
    taken_ = false;
    offered_ = false;
    cv_.notify_all();
    return true;
  }

  // Takes the next error, waiting for a sender. nullopt when `ctx` is done first.
  std::optional<absl::Status> Receive(const Context& ctx) {
    std::stop_callback wake(ctx.StopToken(), [this] { Wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return (offered_ && slot_.has_value()) || ctx.Done(); });
    if (ctx.Done() || !slot_) return std::nullopt;
    auto err = std::move(*slot_);
    slot_.reset();
    taken_ = true;
    cv_.notify_all();
    return err;
  }

 private:
  void Wake() {
    std::lock_guard g(mu_);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool offered_ = false;
  bool taken_ = false;
  std::optional<absl::Status> slot_;
};

}  // namespace base
