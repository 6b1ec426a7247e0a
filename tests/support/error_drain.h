// Takes what the workers add to an error queue, as the service's reporting
// task does, and keeps it for the test to read.
#pragma once

#include <vector>

#include "absl/status/status.h"
#include "base/error_queue.h"

namespace testsupport {

class ErrorDrain {
 public:
  explicit ErrorDrain(base::ErrorQueue& queue) : queue_(queue) {}
  ErrorDrain(const ErrorDrain&) = delete;
  ErrorDrain& operator=(const ErrorDrain&) = delete;

  // Every error added so far: a report is on the queue once the call that
  // made it has returned.
  std::vector<absl::Status> Errors() {
    while (auto e = queue_.TryReceive()) errors_.push_back(*std::move(e));
    return errors_;
  }

 private:
  base::ErrorQueue& queue_;
  std::vector<absl::Status> errors_;
};

}  // namespace testsupport
