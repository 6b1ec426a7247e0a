/*
 * Implements the metrics registry and writes it in the Prometheus text exposition format, plus a
 * set of process metrics read from /proc. Registry::Render holds the registry lock and walks the
 * families in registration order. For each family, FamilyBase::Render writes the HELP and TYPE
 * lines and then calls the virtual renderSamples. The counter, gauge and histogram specializations
 * lock their own series map and write one line per sample through line(). FuncFamily instead calls
 * its collect callback at every render. AddProcessMetrics registers four such callback families
 * that read /proc and getrusage each time the registry is rendered.
 */
#include "base/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "fmt/format.h"

namespace base::metrics {

namespace {

// An enum value outside the three cases falls through to "untyped".
std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
  }
  return "untyped";
}

// HELP text: backslash and line feed escaped.
void AppendHelp(std::string& out, std::string_view help) {
  // HELP text escapes only backslash and line feed; a double quote passes through unchanged,
  // unlike in label values.
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// A label value: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// A family whose samples are computed at each Render.
class FuncFamily final : public FamilyBase {
 public:
  FuncFamily(std::string name, std::string help, Type type, std::vector<std::string> labels,
             std::function<std::vector<Sample>()> collect)
      : FamilyBase(std::move(name), std::move(help), type, std::move(labels)), collect_(std::move(collect)) {}

 private:
  void renderSamples(std::string& out) const override {
    // Samples are computed afresh on every render, so the callback's cost is paid once per scrape.
    std::vector<Sample> samples = collect_();
    // Sorting by label values keeps the output order stable even when the callback returns samples
    // in a different order each time.
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
    for (const Sample& s : samples) {
      // A sample whose label count differs from the family's label names is dropped rather than
      // written with mismatched labels.
      if (s.labels.size() == labels_.size()) line(out, "", s.labels, s.value);
    }
  }

  std::function<std::vector<Sample>()> collect_;
};

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers as integers, the rest in the shortest form that reads back the same.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

// counts_ has one more slot than there are bounds; the extra slot holds values above the last
// bound.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::Observe(double v) {
  // lower_bound finds the first bound >= v, so a value equal to a bound counts in that bound's
  // bucket; with bounds {0.1, 0.5, 1}, 0.5 goes to index 1 and 2 goes to index 3, the overflow
  // slot. bounds_ is const, so the search runs before the lock is taken.
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  absl::MutexLock lock(&mu_);
  counts_[i]++;
  sum_ += v;
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  absl::MutexLock lock(&mu_);
  // Per-bucket counts become running totals under one lock, so count and sum come from the same
  // state; counts {2,0,1,4} give cumulative {2,2,3,7} and count 7.
  uint64_t running = 0;
  for (uint64_t c : counts_) {
    running += c;
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = sum_;
  return s;
}

void FamilyBase::Render(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  AppendHelp(out, help_);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += TypeName(type_);
  out += '\n';
  renderSamples(out);
}

void FamilyBase::line(std::string& out, std::string_view suffix, const LabelValues& values, double value,
                      std::string_view extraName, std::string_view extraValue) const {
  out += name_;
  out += suffix;
  // Braces are written only when the family has label names or an extra label such as le is given;
  // an unlabelled sample is just "name value".
  if (!labels_.empty() || !extraName.empty()) {
    out += '{';
    bool first = true;
    auto label = [&](std::string_view name, std::string_view v) {
      if (!first) out += ',';
      first = false;
      out += name;
      out += "=\"";
      AppendLabelValue(out, v);
      out += '"';
    };
    // The loop stops at the shorter of names and values, so values missing for trailing names
    // leave those labels out.
    for (size_t i = 0; i < labels_.size() && i < values.size(); i++) label(labels_[i], values[i]);
    if (!extraName.empty()) label(extraName, extraValue);
    out += '}';
  }
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

template <>
void Family<Counter>::renderSamples(std::string& out) const {
  absl::MutexLock lock(&mu_);
  // series_ is a std::map keyed by label values, so series come out sorted by those values. The
  // lock is held while writing, so With on this family waits until rendering finishes.
  for (const auto& [values, c] : series_) line(out, "", values, c->Value());
}

template <>
void Family<Gauge>::renderSamples(std::string& out) const {
  absl::MutexLock lock(&mu_);
  for (const auto& [values, g] : series_) line(out, "", values, g->Value());
}

template <>
void Family<Histogram>::renderSamples(std::string& out) const {
  absl::MutexLock lock(&mu_);
  for (const auto& [values, h] : series_) {
    const Histogram::Snapshot s = h->Read();
    for (size_t i = 0; i < s.bounds.size(); i++) {
      // With bounds {0.1, 1} and cumulative {2, 5, 7}, this writes le="0.1" 2 and le="1" 5,
      // followed by le="+Inf" 7, then _sum and _count 7.
      line(out, "_bucket", values, static_cast<double>(s.cumulative[i]), "le", FormatValue(s.bounds[i]));
    }
    line(out, "_bucket", values, static_cast<double>(s.count), "le", "+Inf");
    line(out, "_sum", values, s.sum);
    line(out, "_count", values, static_cast<double>(s.count));
  }
}

template <class F>
F& Registry::add(std::unique_ptr<F> f) {
  // The reference is taken before the pointer is moved into the vector. The family lives on the
  // heap, so the reference stays valid when the vector reallocates.
  F& ref = *f;
  absl::MutexLock lock(&mu_);
  families_.push_back(std::move(f));
  return ref;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labels) {
  return add(std::make_unique<Family<Counter>>(std::move(name), std::move(help), Type::kCounter, std::move(labels),
                                               [] { return std::make_unique<Counter>(); }));
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labels) {
  return add(std::make_unique<Family<Gauge>>(std::move(name), std::move(help), Type::kGauge, std::move(labels),
                                             [] { return std::make_unique<Gauge>(); }));
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  // Bounds are sorted once here because Observe's lower_bound needs ascending order. Each series'
  // Histogram copies the sorted vector captured by the factory.
  std::sort(bounds.begin(), bounds.end());
  return add(std::make_unique<Family<Histogram>>(
      std::move(name), std::move(help), Type::kHistogram, std::move(labels),
      [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); }));
}

void Registry::AddGaugeFunc(std::string name, std::string help, std::vector<std::string> labels,
                            std::function<std::vector<Sample>()> collect) {
  // Gauge and counter callback families are the same class; only the Type given here differs,
  // which changes the TYPE line.
  add(std::make_unique<FuncFamily>(std::move(name), std::move(help), Type::kGauge, std::move(labels),
                                   std::move(collect)));
}

void Registry::AddCounterFunc(std::string name, std::string help, std::vector<std::string> labels,
                              std::function<std::vector<Sample>()> collect) {
  add(std::make_unique<FuncFamily>(std::move(name), std::move(help), Type::kCounter, std::move(labels),
                                   std::move(collect)));
}

std::string Registry::Render() const {
  std::string out;
  // The lock is held across every family's render, including collect callbacks. absl::Mutex is not
  // reentrant, so a callback that registers or renders would deadlock.
  absl::MutexLock lock(&mu_);
  for (const auto& f : families_) f->Render(out);
  return out;
}

// ---- the process ----

namespace {

// The fields of /proc/self/stat after the command name, from "state" (field 3) on.
std::vector<std::string> StatFields() {
  std::ifstream f("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  // The command name in parentheses can contain spaces or ')', so splitting starts after the last
  // ')'. The first field kept is therefore field 3, the state.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// Field `n` of /proc/self/stat (numbered as in proc(5)) as a number; 0 when absent.
double StatField(const std::vector<std::string>& fields, size_t n) {
  // proc(5) numbers fields from 1 and the vector starts at field 3, so field n is at index n - 3;
  // for example starttime, field 22, is index 19. A missing or non-numeric field gives 0.
  if (n < 3 || n - 3 >= fields.size()) return 0;
  try {
    return std::stod(fields[n - 3]);
  } catch (...) {
    return 0;
  }
}

// The boot time in Unix seconds ("btime" of /proc/stat); 0 when unknown.
double BootTime() {
  std::ifstream f("/proc/stat");
  for (std::string line; std::getline(f, line);) {
    // rfind with position 0 checks only for a prefix, and substr(6) skips "btime ".
    if (line.rfind("btime ", 0) == 0) {
      try {
        return std::stod(line.substr(6));
      } catch (...) {
        return 0;
      }
    }
  }
  return 0;
}

double OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (dirent* e = readdir(d)) {
    // Skipping names that start with '.' leaves out "." and "..".
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  // The DIR opened above holds a descriptor of its own, which appears in the listing, so it is
  // subtracted.
  return n - 1;  // the directory being read
}

}  // namespace

void AddProcessMetrics(Registry& r) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Start time is boot time plus starttime (in clock ticks) divided by ticks per second; for
  // example btime 1000 with starttime 250 at 100 ticks gives 1002.5. It is computed once at
  // registration and captured by value.
  const double start = BootTime() + StatField(StatFields(), 22) / ticks;
  r.AddCounterFunc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}, [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // A timeval is converted to seconds as whole seconds plus microseconds / 1e6. User and system
    // time are then summed.
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return std::vector<Sample>{{{}, secs(ru.ru_utime) + secs(ru.ru_stime)}};
  });
  r.AddGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.", {}, [page] {
    // Field 24, rss, counts pages, so it is multiplied by the page size read at registration.
    return std::vector<Sample>{{{}, StatField(StatFields(), 24) * page}};
  });
  r.AddGaugeFunc("process_open_fds", "Number of open file descriptors.", {},
                 [] { return std::vector<Sample>{{{}, OpenFds()}}; });
  r.AddGaugeFunc("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {},
                 [start] { return std::vector<Sample>{{{}, start}}; });
}

}  // namespace base::metrics
