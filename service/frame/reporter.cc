/*
 * Carries out each report a worker makes: counts a failure, logs the record it carries, writes the
 * chosen standard output line, then queues the error or writes a log record at once. Queued errors
 * reach the logger only through Drain or Flush, and every reporter made by For shares the same
 * queue.
 */
#include "service/frame/reporter.h"

#include <string>

#include "base/diag.h"
#include "base/errors.h"
#include "base/strings.h"

namespace frame {

namespace {

// "<message>: <text>" with the lines of `text` joined by blanks, so a driver's
// multi-line text stays one diagnostic line.
std::string OneLine(std::string_view message, const std::string& text) {
  std::string line = std::string(message) + ":";
  std::string_view rest = text;
  // Example: message "m" and text "a\n\n b" give "m: a b", since trimmed blank lines are skipped;
  // an empty text gives just "m:".
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view part = base::Trim(rest.substr(0, nl));
    if (!part.empty()) (line += ' ') += part;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return line;
}

}  // namespace

// Without metrics a set of its own is made; own_ is declared before metrics_, so it is already set
// when metrics_ reads it.
Reporter::Reporter(base::ErrorQueue& queue, std::shared_ptr<base::Logger> logger, Metrics* metrics,
                   std::string worker)
    : queue_(queue),
      logger_(std::move(logger)),
      own_(metrics == nullptr ? std::make_unique<Metrics>() : nullptr),
      metrics_(metrics == nullptr ? own_.get() : metrics),
      worker_(std::move(worker)) {}

// The child shares the queue and the metrics pointer, which may be this reporter's own set, so
// this reporter must outlive its children.
std::unique_ptr<Reporter> Reporter::For(std::string worker) const {
  return std::make_unique<Reporter>(queue_, logger_, metrics_, std::move(worker));
}

void Reporter::Report(const absl::Status& st, const What& what) {
  // Logs and Warns write their record even for an OK status; every other kind stays silent on OK.
  const bool ownRecord = what.record_ == What::Record::kError || what.record_ == What::Record::kWarning;
  if (st.ok() && !ownRecord) return;
  if (!st.ok()) {
    if (what.counted_) metrics_->Error(worker_, st);
    logCarried(st);
  }
  switch (what.line_) {
    case What::Line::kNone: break;
    case What::Line::kColonError: base::WriteStdoutLine(OneLine(what.text_, base::ErrText(st)) + "\n"); break;
    case What::Line::kAlone: base::WriteStdoutLine(what.text_ + "\n"); break;
    case What::Line::kBlankError: base::PrintLine(what.text_, base::ErrText(st)); break;
  }
  switch (what.record_) {
    case What::Record::kCarriedOnly: break;
    case What::Record::kQueued: enqueue(st); break;
    case What::Record::kError:
    case What::Record::kWarning: {
      // A null logger drops only the record; the count and line are already done.
      if (logger_ == nullptr) break;
      std::vector<base::Field> fields = what.fields_;
      if (what.record_ == What::Record::kWarning) {
        logger_->Warn(what.message_, std::move(fields));
        break;
      }
      if (!st.ok()) fields.push_back(base::Err(st));
      logger_->Error(what.message_, std::move(fields));
      break;
    }
  }
}

void Reporter::logCarried(const absl::Status& err) {
  if (logger_ == nullptr) return;
  auto record = base::RecordOf(err);
  if (!record) return;
  std::vector<base::Field> fields;
  if (record->withError) fields.push_back(base::Err(err));
  for (auto& [key, value] : record->fields) fields.push_back(base::Str(std::move(key), value));
  logger_->Error(record->message, std::move(fields));
}

void Reporter::enqueue(const absl::Status& err) {
  // A refused add is counted as dropped instead of waited on.
  if (!queue_.Add(err)) metrics_->ReportDropped();
}

void Reporter::logQueued(const absl::Status& err) {
  if (logger_ != nullptr) logger_->Error("Ошибка при работе воркера", {base::Err(err)});
}

// The loop ends when Receive gives nothing; Flush then logs what was queued since, without
// waiting.
void Reporter::Drain(const base::Context& ctx) {
  while (auto err = queue_.Receive(ctx)) logQueued(*err);
  Flush();
}

void Reporter::Flush() {
  while (auto err = queue_.TryReceive()) logQueued(*err);
}

}  // namespace frame
