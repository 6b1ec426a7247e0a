#include "service/frame/reporter.h"

#include <string>

#include "base/diag.h"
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

void Reporter::Report(const base::Context& ctx, const absl::Status& err, std::string_view message) {
  if (err.ok()) return;
  metrics_->Error(worker_, err);
  base::WriteStdoutLine(OneLine(message, base::ErrText(err)) + "\n");
  queue_.Send(ctx, err);
}

void Reporter::ReportMessageOnly(const base::Context& ctx, const absl::Status& err, std::string_view message) {
  if (err.ok()) return;
  metrics_->Error(worker_, err);
  base::WriteStdoutLine(std::string(message) + "\n");
  queue_.Send(ctx, err);
}

void Reporter::Queue(const base::Context& ctx, const absl::Status& err) {
  if (err.ok()) return;
  metrics_->Error(worker_, err);
  queue_.Send(ctx, err);
}

void Reporter::Line(std::string_view message, const absl::Status& err) {
  metrics_->Error(worker_, err);
  base::PrintLine(message, base::ErrText(err));
}

void Reporter::Log(std::string_view message, const absl::Status& err, std::vector<base::Field> fields) {
  metrics_->Error(worker_, err);
  if (logger_ == nullptr) return;
  if (!err.ok()) fields.push_back(base::Err(err));
  logger_->Error(message, std::move(fields));
}

void Reporter::Warn(std::string_view message, std::vector<base::Field> fields) {
  if (logger_ != nullptr) logger_->Warn(message, std::move(fields));
}

void Reporter::Drain(const base::Context& ctx) {
  while (auto err = queue_.Receive(ctx)) {
    if (logger_ != nullptr) logger_->Error("Ошибка при работе воркера", {base::Err(*err)});
  }
}

}  // namespace frame
