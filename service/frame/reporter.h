// The one way a worker reports what went wrong, and what it did.
//
// Every worker is handed a Reporter of the assembly, named after it (For).
// Each error it is given is counted in the metrics under the worker's name and
// the error's kind; the record a failure carries from its client
// (base::RecordOf) is logged; then the worker's own outputs follow: its
// diagnostic line, its structured record, or the error on the assembly's
// error queue, whose one reader (Drain) logs it at error level as "Ошибка при
// работе воркера". No report waits: the queue is bounded, and an error that
// finds it full is dropped and counted (zarvo_reports_dropped_total). The
// worker counts its outcomes through metrics() and marks each tick of its loop
// with Ticked.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/logger.h"
#include "service/frame/metrics.h"

namespace frame {

class Reporter {
 public:
  // `logger` takes the structured records (Log) and the drained errors; it
  // may be null in tests that only read the queue. `metrics` (which must
  // outlive the reporter) takes the counts; without it the reporter keeps a
  // set of its own.
  Reporter(base::ErrorQueue& queue, std::shared_ptr<base::Logger> logger, Metrics* metrics = nullptr,
           std::string worker = "service");
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // A reporter for `worker`, on the same queue, logger and metrics.
  std::unique_ptr<Reporter> For(std::string worker) const;

  const std::string& worker() const { return worker_; }
  Metrics& metrics() const { return *metrics_; }
  // The worker's loop ticked (Metrics::Ticked).
  void Ticked() { metrics_->Ticked(worker_); }

  // The line "<message>: <error text>" on standard output (kept to one line
  // however many lines the error text has), then the error on the queue.
  // Nothing for an OK status.
  void Report(const absl::Status& err, std::string_view message);
  // The line "<message>" alone, then the error on the queue.
  void ReportMessageOnly(const absl::Status& err, std::string_view message);
  // The error on the queue without a line.
  void Queue(const absl::Status& err);
  // The diagnostic line "<message> <error text>" only (nothing queued).
  void Line(std::string_view message, const absl::Status& err);
  // A structured error record with the error in the field "error".
  void Log(std::string_view message, const absl::Status& err, std::vector<base::Field> fields = {});
  // Only the record `err` carries from its client, if any: for a failure
  // that is tried again before its outcome is reported.
  void LogRecord(const absl::Status& err);

  // A structured warning record.
  void Warn(std::string_view message, std::vector<base::Field> fields = {});

  // Takes each queued error and logs it until `ctx` is done, then what is
  // left (the assembly's reporting task).
  void Drain(const base::Context& ctx);
  // Logs what is queued now without waiting: at the stop, once the workers
  // have ended, for what they reported in their last moments.
  void Flush();

 private:
  base::ErrorQueue& queue_;
  std::shared_ptr<base::Logger> logger_;
  std::unique_ptr<Metrics> own_;  // when none was given
  Metrics* metrics_;
  const std::string worker_;

  // Counts `err` and logs the record it carries.
  void counted(const absl::Status& err);
  void enqueue(const absl::Status& err);
  void logQueued(const absl::Status& err);
};

}  // namespace frame
