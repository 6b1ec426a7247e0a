// The structured logger: JSON lines (production) or console lines (development) on a file descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/gotime.h"
#include "nlohmann/json.hpp"

namespace base {

// Debug is numbered below info and the other levels rise with severity, so comparing the numbers
// orders levels from least to most severe.
enum class Level { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

std::string_view LevelName(Level l);  // "debug", "info", "warn", "error"

// One key with a value of exactly one of the listed kinds; each helper below fills the alternative
// that matches its parameter type.
struct Field {
  using Value = std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool,
                             std::chrono::nanoseconds, SystemTime, nlohmann::json>;
  std::string key;
  Value value;
};

inline Field Str(std::string key, std::string_view v) { return {std::move(key), std::string(v)}; }
// Signed and unsigned integers are separate alternatives, so a uint64_t above the int64_t maximum
// keeps its value instead of turning negative.
inline Field Int(std::string key, int64_t v) { return {std::move(key), v}; }
inline Field Uint(std::string key, uint64_t v) { return {std::move(key), v}; }
inline Field Float(std::string key, double v) { return {std::move(key), v}; }
inline Field Bool(std::string key, bool v) { return {std::move(key), v}; }
// Coarser durations such as milliseconds or seconds convert implicitly and without loss to
// nanoseconds, so they can be passed here directly.
inline Field Dur(std::string key, std::chrono::nanoseconds v) { return {std::move(key), v}; }
inline Field Time(std::string key, SystemTime v) { return {std::move(key), v}; }
inline Field Json(std::string key, nlohmann::json v) { return {std::move(key), std::move(v)}; }
// Stores the nullptr alternative, so the key is kept with an explicit empty value rather than
// being left out.
inline Field Null(std::string key) { return {std::move(key), nullptr}; }
// The error's text under "error".
inline Field Err(const absl::Status& s) { return {"error", std::string(s.message())}; }

struct LoggerOptions {
  bool production = false;
  int fd = 2;  // standard error
  // Clock of the records; tests fix it.
  SystemTime (*now)() = [] { return std::chrono::system_clock::now(); };
};

class Logger {
 public:
  // Construction can fail, so the logger comes back as a StatusOr; it is held by shared_ptr, and
  // With also returns one.
  static absl::StatusOr<std::shared_ptr<Logger>> New(const LoggerOptions& opts);

  // A logger that adds `fields` to every record, sharing output and sampling.
  std::shared_ptr<Logger> With(std::vector<Field> fields) const;

  bool Enabled(Level l) const;
  // `loc` defaults to the caller's position, so a direct call to Log records the line that made
  // it.
  void Log(Level l, std::string_view msg, std::vector<Field> fields,
           std::source_location loc = std::source_location::current());

  // The wrappers take their own defaulted `loc` and pass it on, so the recorded position is the
  // wrapper's caller rather than this header.
  void Debug(std::string_view msg, std::vector<Field> fields = {},
             std::source_location loc = std::source_location::current()) {
    Log(Level::kDebug, msg, std::move(fields), loc);
  }
  void Info(std::string_view msg, std::vector<Field> fields = {},
            std::source_location loc = std::source_location::current()) {
    Log(Level::kInfo, msg, std::move(fields), loc);
  }
  void Warn(std::string_view msg, std::vector<Field> fields = {},
            std::source_location loc = std::source_location::current()) {
    Log(Level::kWarn, msg, std::move(fields), loc);
  }
  void Error(std::string_view msg, std::vector<Field> fields = {},
             std::source_location loc = std::source_location::current()) {
    Log(Level::kError, msg, std::move(fields), loc);
  }

  struct Core;
  Logger(std::shared_ptr<Core> core, std::vector<Field> ctx)
      : core_(std::move(core)), ctx_(std::move(ctx)) {}

 private:
  // Shared by reference count, so the core outlives any single logger and lasts while any logger
  // holding it exists.
  std::shared_ptr<Core> core_;
  // Fields this logger carries, fixed at construction.
  std::vector<Field> ctx_;
};

// "dir/file.cc:42" from a full source path.
std::string ShortCaller(std::string_view file, unsigned line);

}  // namespace base
