// The one way a worker reports what went wrong.
//
// Every worker is handed the one Reporter of the assembly. It writes the
// worker's diagnostic line and hands the error to the assembly's error queue,
// whose reader (Drain) logs it at error level as "Ошибка при работе воркера".
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/logger.h"

namespace frame {

class Reporter {
 public:
  // `logger` takes the structured records (Log) and the drained errors; it
  // may be null in tests that only read the queue.
  Reporter(base::ErrorQueue& queue, std::shared_ptr<base::Logger> logger)
      : queue_(queue), logger_(std::move(logger)) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // The line "<message>: <error text>" on standard output (kept to one line
  // however many lines the error text has), then the error on the queue.
  // Nothing for an OK status; gives up on the queue when `ctx` is done.
  void Report(const base::Context& ctx, const absl::Status& err, std::string_view message);
  // The line "<message>" alone, then the error on the queue.
  void ReportMessageOnly(const base::Context& ctx, const absl::Status& err, std::string_view message);
  // The error on the queue without a line.
  void Queue(const base::Context& ctx, const absl::Status& err);
  // The diagnostic line "<message> <error text>" only (nothing queued).
  void Line(std::string_view message, const absl::Status& err);
  // A structured error record with the error in the field "error".
  void Log(std::string_view message, const absl::Status& err, std::vector<base::Field> fields = {});

  // A structured warning record.
  void Warn(std::string_view message, std::vector<base::Field> fields = {});

  // Takes each queued error and logs it until `ctx` is done (the assembly's reporting task).
  void Drain(const base::Context& ctx);

 private:
  base::ErrorQueue& queue_;
  std::shared_ptr<base::Logger> logger_;
};

}  // namespace frame
