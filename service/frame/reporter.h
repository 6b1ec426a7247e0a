// The one way a worker reports what went wrong, and what it did.
//
// Every worker is handed a Reporter of the assembly, named after it (For),
// and reports through its one call, Report(status, what). Each error is
// counted in the metrics under the worker's name and the error's kind; the
// record a failure carries from its client (base::RecordOf) is logged; then
// the outputs `what` names follow: its diagnostic line, its structured record,
// or the error on the assembly's error queue, whose one reader (Drain) logs it
// at error level as "Ошибка при работе воркера". No report waits: the queue is bounded, and an error that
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
#include "base/diag_lines.h"
#include "base/error_queue.h"
#include "base/logger.h"
#include "service/frame/metrics.h"

namespace frame {

// What a report shows besides its count: the diagnostic line on standard
// output (its text from base/diag_lines.h) and the log record. Each worker's
// reports keep the outputs the service has always had for them.
class What {
 public:
  enum class Line {
    kNone,
    kColonError,  // "<text>: <error text>", the error's lines joined into one
    kAlone,       // "<text>"
    kBlankError,  // "<text> <error text>"
  };
  enum class Record {
    kCarriedOnly,  // only the record the error carries
    kQueued,       // the error on the assembly's queue, logged by its reader as "Ошибка при работе воркера"
    kError,        // an error record `message` with `fields` and the error in "error"
    kWarning,      // a warning record `message` with `fields`
  };

  // "<text>: <error text>", then the error on the queue.
  static What Says(std::string_view text) { return What(Line::kColonError, text, Record::kQueued); }
  static What Says(const base::DiagEvent& e) { return Says(e.text); }
  // "<text>" alone, then the error on the queue.
  static What SaysOnly(std::string_view text) { return What(Line::kAlone, text, Record::kQueued); }
  // The error on the queue, no line.
  static What Queued() { return What(Line::kNone, {}, Record::kQueued); }
  // "<text> <error text>" and no record of its own (the tariff consumer's way).
  static What Prints(const base::DiagEvent& e) { return What(Line::kBlankError, e.text, Record::kCarriedOnly); }
  // A structured error record, written at once.
  static What Logs(std::string_view message, std::vector<base::Field> fields = {}) {
    What w(Line::kNone, {}, Record::kError);
    w.message_ = std::string(message);
    w.fields_ = std::move(fields);
    return w;
  }
  // A structured warning record, written at once.
  static What Warns(std::string_view message, std::vector<base::Field> fields = {}) {
    What w = Logs(message, std::move(fields));
    w.record_ = Record::kWarning;
    return w;
  }
  // A try that is made again before its outcome is reported: only the record
  // it carries is logged, and it is not counted (the later try's outcome is).
  static What Retried() {
    What w(Line::kNone, {}, Record::kCarriedOnly);
    w.counted_ = false;
    return w;
  }

 private:
  friend class Reporter;
  What(Line line, std::string_view text, Record record) : line_(line), text_(text), record_(record) {}
  Line line_;
  std::string text_;
  Record record_;
  bool counted_ = true;
  std::string message_;
  std::vector<base::Field> fields_;
};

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

  // Reports `st` as `what`: a failure is counted under the worker's name and
  // its kind, and the record it carries from its client (base::RecordOf) is
  // logged; then the diagnostic line and the log record of `what` follow (see
  // What). The one way a worker reports; nothing for an OK status unless
  // `what` is a record of its own (What::Logs, What::Warns).
  void Report(const absl::Status& st, const What& what);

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

  // Logs the record `err` carries from its client, if any.
  void logCarried(const absl::Status& err);
  void enqueue(const absl::Status& err);
  void logQueued(const absl::Status& err);
};

}  // namespace frame
