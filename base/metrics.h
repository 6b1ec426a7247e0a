// A small metrics registry written out in the Prometheus text exposition
// format (version 0.0.4).
//
// A family is one metric name with its help text, type and label names; its
// series are made on first use of their label values and live as long as the
// registry. Label values must come from small fixed sets (an outcome, a queue,
// a worker), never from data (a key, an address, an id).
//
//   Registry r;
//   auto& sent = r.AddCounter("zarvo_mails_total", "Mails sent.", {"api"});
//   sent.With({"mail"}).Inc();
//   r.AddGaugeFunc("zarvo_depth", "Keys.", {}, [] { return std::vector<Sample>{{{}, 3}}; });
//   std::string text = r.Render();
//
// Counters, gauges and histograms are safe for concurrent use; so are
// registration and Render.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace base::metrics {

// The values of a series' labels, in the order of its family's label names.
using LabelValues = std::vector<std::string>;

class Counter {
 public:
  // Adds `by` (not negative).
  void Inc(double by = 1) { v_.fetch_add(by, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double by) { v_.fetch_add(by, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  // `bounds`: the upper bounds of the buckets, ascending; "+Inf" is implied.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  mutable absl::Mutex mu_;
  std::vector<uint64_t> counts_ ABSL_GUARDED_BY(mu_);  // per bucket, the last one above every bound
  double sum_ ABSL_GUARDED_BY(mu_) = 0;
};

// One sample of a family computed at scrape time.
struct Sample {
  LabelValues labels;
  double value = 0;
};

enum class Type { kCounter, kGauge, kHistogram };

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labels)
      : name_(std::move(name)), help_(std::move(help)), type_(type), labels_(std::move(labels)) {}
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& name() const { return name_; }
  // Appends the family's HELP and TYPE lines and its samples to `out`.
  void Render(std::string& out) const;

 protected:
  // Appends the sample lines.
  virtual void renderSamples(std::string& out) const = 0;
  // "name{a="x",b="y"} value\n", with `extra` label (such as le) last when given.
  void line(std::string& out, std::string_view suffix, const LabelValues& values, double value,
            std::string_view extraName = {}, std::string_view extraValue = {}) const;

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labels_;
};

// The series of one family, by label values.
template <class M>
class Family final : public FamilyBase {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> labels,
         std::function<std::unique_ptr<M>()> make)
      : FamilyBase(std::move(name), std::move(help), type, std::move(labels)), make_(std::move(make)) {}

  // The series of `values` (one per label name), made at first use.
  M& With(const LabelValues& values = {}) {
    absl::MutexLock lock(&mu_);
    auto& slot = series_[values];
    if (!slot) slot = make_();
    return *slot;
  }

 private:
  void renderSamples(std::string& out) const override;

  const std::function<std::unique_ptr<M>()> make_;
  mutable absl::Mutex mu_;
  std::map<LabelValues, std::unique_ptr<M>> series_ ABSL_GUARDED_BY(mu_);
};

template <>
void Family<Counter>::renderSamples(std::string& out) const;
template <>
void Family<Gauge>::renderSamples(std::string& out) const;
template <>
void Family<Histogram>::renderSamples(std::string& out) const;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Counter names end in "_total". Families are written in the order of registration.
  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                  std::vector<double> bounds);
  // A family whose samples `collect` gives at each Render; `collect` runs under
  // the registry's lock and must not call into the registry.
  void AddGaugeFunc(std::string name, std::string help, std::vector<std::string> labels,
                    std::function<std::vector<Sample>()> collect);
  void AddCounterFunc(std::string name, std::string help, std::vector<std::string> labels,
                      std::function<std::vector<Sample>()> collect);

  // Every family in the text exposition format.
  std::string Render() const;

 private:
  template <class F>
  F& add(std::unique_ptr<F> f);

  mutable absl::Mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_ ABSL_GUARDED_BY(mu_);
};

// The content type of Render's text.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// A sample value as the format writes it: "1", "0.25", "+Inf", "NaN".
std::string FormatValue(double v);

// The process's own metrics, read from /proc at each Render:
// process_resident_memory_bytes, process_cpu_seconds_total, process_open_fds
// and process_start_time_seconds.
void AddProcessMetrics(Registry& r);

}  // namespace base::metrics
