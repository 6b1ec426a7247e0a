/*
 * Binds the abstract event logger to a shared base::Logger, and gives an error status when a type
 * name picks no level.
 */
#include "hlog/hlog.h"

#include "absl/strings/str_cat.h"

namespace hlog {
namespace {

class logger final : public Logger {
 public:
  explicit logger(std::shared_ptr<base::Logger> log) : log_(std::move(log)) {}

 protected:
  base::Logger& log() override { return *log_; }

 private:
  std::shared_ptr<base::Logger> log_;
};

}  // namespace

absl::StatusOr<base::Level> LevelFor(std::string_view type_name) {
  // For example, "WarnSlowScan" gives kWarn, while "SlowScan" gives an InternalError.
  if (auto l = LevelByName(type_name)) return *l;
  return absl::InternalError("could not determine event level: " + std::string(type_name));
}

std::unique_ptr<Logger> New(std::shared_ptr<base::Logger> log) {
  return std::make_unique<logger>(std::move(log));
}

}  // namespace hlog
