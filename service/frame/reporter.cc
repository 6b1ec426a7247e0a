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
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view part = base::Trim(rest.substr(0, nl));
    if (!part.empty()) (line += ' ') += part;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return line;
}

}  // namespace

Reporter::Reporter(base::ErrorQueue& queue, std::shared_ptr<base::Logger> logger, Metrics* metrics,
                   std::string worker)
    : queue_(queue),
      logger_(std::move(logger)),
      own_(metrics == nullptr ? std::make_unique<Metrics>() : nullptr),
      metrics_(metrics == nullptr ? own_.get() : metrics),
      worker_(std::move(worker)) {}

std::unique_ptr<Reporter> Reporter::For(std::string worker) const {
  return std::make_unique<Reporter>(queue_, logger_, metrics_, std::move(worker));
}

void Reporter::counted(const absl::Status& err) {
  metrics_->Error(worker_, err);
  LogRecord(err);
}

void Reporter::enqueue(const absl::Status& err) {
  if (!queue_.Add(err)) metrics_->ReportDropped();
}

void Reporter::logQueued(const absl::Status& err) {
  if (logger_ != nullptr) logger_->Error("Ошибка при работе воркера", {base::Err(err)});
}

void Reporter::Report(const absl::Status& err, std::string_view message) {
  if (err.ok()) return;
  counted(err);
  base::WriteStdoutLine(OneLine(message, base::ErrText(err)) + "\n");
  enqueue(err);
}

void Reporter::ReportMessageOnly(const absl::Status& err, std::string_view message) {
  if (err.ok()) return;
  counted(err);
  base::WriteStdoutLine(std::string(message) + "\n");
  enqueue(err);
}

void Reporter::Queue(const absl::Status& err) {
  if (err.ok()) return;
  counted(err);
  enqueue(err);
}

void Reporter::Line(std::string_view message, const absl::Status& err) {
  counted(err);
  base::PrintLine(message, base::ErrText(err));
}

void Reporter::Log(std::string_view message, const absl::Status& err, std::vector<base::Field> fields) {
  counted(err);
  if (logger_ == nullptr) return;
  if (!err.ok()) fields.push_back(base::Err(err));
  logger_->Error(message, std::move(fields));
}

void Reporter::LogRecord(const absl::Status& err) {
  if (logger_ == nullptr) return;
  auto record = base::RecordOf(err);
  if (!record) return;
  std::vector<base::Field> fields;
  if (record->withError) fields.push_back(base::Err(err));
  for (auto& [key, value] : record->fields) fields.push_back(base::Str(std::move(key), value));
  logger_->Error(record->message, std::move(fields));
}

void Reporter::Warn(std::string_view message, std::vector<base::Field> fields) {
  if (logger_ != nullptr) logger_->Warn(message, std::move(fields));
}

void Reporter::Drain(const base::Context& ctx) {
  while (auto err = queue_.Receive(ctx)) logQueued(*err);
  Flush();
}

void Reporter::Flush() {
  while (auto err = queue_.TryReceive()) logQueued(*err);
}

}  // namespace frame
