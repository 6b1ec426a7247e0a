// Takes what the workers hand to an error queue, as the service's error loop
// does, and keeps it for the test to read.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/error_queue.h"

namespace testsupport {

class ErrorDrain {
 public:
  explicit ErrorDrain(base::ErrorQueue& queue) : queue_(queue) {
    thread_ = std::thread([this] {
      while (auto e = queue_.Receive(ctx_)) {
        std::lock_guard lk(mu_);
        errors_.push_back(*std::move(e));
      }
    });
  }
  ~ErrorDrain() {
    stop_();
    thread_.join();
  }
  ErrorDrain(const ErrorDrain&) = delete;
  ErrorDrain& operator=(const ErrorDrain&) = delete;

  // The errors handed over so far, every one of them: the queue passes one
  // error at a time, so a marker sent through it is taken only once the drain
  // has kept everything handed over before.
  std::vector<absl::Status> Errors() {
    queue_.Send(ctx_, absl::Status(absl::StatusCode::kUnknown, kMarker));
    std::lock_guard lk(mu_);
    std::vector<absl::Status> out;
    for (const absl::Status& e : errors_) {
      if (e.message() != kMarker) out.push_back(e);
    }
    return out;
  }

 private:
  static constexpr char kMarker[] = "test error drain marker";

  base::ErrorQueue& queue_;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = run_.first;
  base::CancelFunc stop_ = run_.second;
  std::mutex mu_;
  std::vector<absl::Status> errors_;
  std::thread thread_;
};

}  // namespace testsupport
