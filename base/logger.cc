/*
 * Formats log records and writes them to one file descriptor, either as JSON lines (production) or
 * as tab-separated text with the fields as JSON. Loggers made by With share one Core, which holds
 * the options, the per-second sampler and the write mutex; each logger adds its own context
 * fields. Log checks the level and then sampling, and only after that builds the caller and, for
 * errors, the stack trace. The finished line is written whole under the mutex, so lines from
 * different threads do not interleave.
 */
#include "base/logger.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "base/strings.h"

namespace base {

namespace {

// With both at 100, a message logged 250 times in one second is written at counts 1 to 100 and at
// 200, 101 lines in all.
constexpr int kSampleFirst = 100;
constexpr int kSampleThereafter = 100;

std::string JsonText(const nlohmann::json& j) {
  // The output is compact, and invalid UTF-8 is replaced instead of throwing, so formatting a
  // record never throws.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StackTrace() {
  void* frames[64];
  // Frames deeper than 64 are lost.
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  // Skip the frames of the logger itself.
  for (int i = 3; i < n; i++) {
    std::string line = syms ? syms[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the symbol part.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // Requiring plus > open + 1 skips frames with no symbol name, such as "bin(+0x12)".
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) {
        // "app(_ZN4base3FooEv+0x12) [0x40]" becomes "base::Foo()", then a tab-indented line with
        // "app+0x12) [0x40]".
        line = std::string(dem) + "\n\t" + line.substr(0, open) + line.substr(plus);
        std::free(dem);
      }
    }
    if (!out.empty()) out += '\n';
    out += line;
  }
  // The strings live in the one block that backtrace_symbols returns.
  std::free(syms);
  return out;
}

}  // namespace

struct Logger::Core {
  LoggerOptions opts;
  std::mutex write_mu;
  std::mutex sample_mu;
  int64_t sample_window = -1;
  std::map<std::pair<int, std::string>, int64_t, std::less<>> counts;

  // Production sampling: per second, per level and message, the first 100 then every 100th.
  bool Sample(Level l, std::string_view msg, SystemTime now) {
    if (!opts.production) return true;
    int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::lock_guard lk(sample_mu);
    // Each new second clears all counts, so sampling restarts and the map holds only one second's
    // distinct messages.
    if (sec != sample_window) {
      sample_window = sec;
      counts.clear();
    }
    auto key = std::make_pair(static_cast<int>(l), std::string(msg));
    int64_t n = ++counts[key];
    return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
  }

  std::string Value(const Field::Value& v) const {
    return std::visit(
        [&](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return "null";
          } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
            // Production writes durations as seconds and times as epoch seconds; development
            // writes readable text.
            if (opts.production) return JsonText(std::chrono::duration<double>(x).count());
            return JsonText(FormatDuration(x));
          } else if constexpr (std::is_same_v<T, SystemTime>) {
            if (opts.production) return JsonText(EpochSeconds(x));
            return JsonText(FormatISO8601Millis(x));
          } else {
            return JsonText(nlohmann::json(x));
          }
        },
        v);
  }

  void AppendFields(std::string& out, const std::vector<Field>& a, const std::vector<Field>& b,
                    bool& first) const {
    for (const auto* list : {&a, &b}) {
      for (const auto& f : *list) {
        // `first` comes in from the caller and carries across both lists, so commas fall only
        // between fields.
        if (!first) out += ',';
        first = false;
        out += JsonText(f.key);
        out += ':';
        out += Value(f.value);
      }
    }
  }

  void Write(const std::string& line) {
    std::lock_guard lk(write_mu);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t w = ::write(opts.fd, p, left);
      // A partial write loops for the rest; EINTR retries, and any other error drops the rest of
      // the line.
      if (w < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
};

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "unknown";
}

std::string ShortCaller(std::string_view file, unsigned line) {
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    auto prev = file.rfind('/', slash - 1);
    if (prev != std::string_view::npos) file = file.substr(prev + 1);
  }
  return std::string(file) + ":" + std::to_string(line);
}

absl::StatusOr<std::shared_ptr<Logger>> Logger::New(const LoggerOptions& opts) {
  if (opts.fd < 0) return absl::InvalidArgumentError("logger: invalid output descriptor");
  auto core = std::make_shared<Core>();
  core->opts = opts;
  return std::make_shared<Logger>(std::move(core), std::vector<Field>{});
}

std::shared_ptr<Logger> Logger::With(std::vector<Field> fields) const {
  // The new logger shares core_, so it shares sampling and the write lock with its parent.
  std::vector<Field> ctx = ctx_;
  for (auto& f : fields) ctx.push_back(std::move(f));
  return std::make_shared<Logger>(core_, std::move(ctx));
}

bool Logger::Enabled(Level l) const {
  return core_->opts.production ? l >= Level::kInfo : l >= Level::kDebug;
}

void Logger::Log(Level l, std::string_view msg, std::vector<Field> fields,
                 std::source_location loc) {
  if (!Enabled(l)) return;
  SystemTime now = core_->opts.now();
  // Sampling before formatting means a dropped record costs no stack trace.
  if (!core_->Sample(l, msg, now)) return;
  std::string caller = ShortCaller(loc.file_name(), loc.line());
  std::string stack = l >= Level::kError ? StackTrace() : std::string();
  std::string out;
  out.reserve(256);
  bool first = true;
  if (core_->opts.production) {
    out += "{\"level\":";
    out += JsonText(std::string(LevelName(l)));
    out += ",\"ts\":";
    out += JsonText(EpochSeconds(now));
    out += ",\"caller\":";
    out += JsonText(caller);
    out += ",\"msg\":";
    out += JsonText(std::string(msg));
    if (!stack.empty()) {
      out += ",\"stacktrace\":";
      out += JsonText(stack);
    }
    // The header members are already written, so the first field needs a leading comma.
    first = false;
    core_->AppendFields(out, ctx_, fields, first);
    out += "}\n";
  } else {
    std::string level(LevelName(l));
    for (auto& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += FormatISO8601Millis(now);
    out += '\t';
    out += level;
    out += '\t';
    out += caller;
    out += '\t';
    AppendEscapingControls(out, msg);  // one record, one line; the fields are JSON
    // The brace block appears only when there is at least one field.
    if (!ctx_.empty() || !fields.empty()) {
      out += "\t{";
      core_->AppendFields(out, ctx_, fields, first);
      out += '}';
    }
    out += '\n';
    if (!stack.empty()) {
      out += stack;
      out += '\n';
    }
  }
  core_->Write(out);
}

}  // namespace base
