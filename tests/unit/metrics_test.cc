/*
 * Checks how a metrics registry renders counters, histograms, gauges and computed gauges as text,
 * and how frame::Metrics reports worker loops and waits. Each case builds a fresh registry and
 * compares the whole rendering or searches it for expected lines. The rendering gives each family
 * a HELP and TYPE header, escapes help text and label values, and orders series by their label
 * values. The later tests drive frame::Metrics through its own calls (AddLoop, Ticked, the Waited
 * methods) and then read Loops() or Render().
 */
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "base/metrics.h"
#include "gtest/gtest.h"
#include "service/frame/metrics.h"

namespace {

using namespace std::chrono_literals;
using base::metrics::Registry;
using base::metrics::Sample;

// Each case holds a name for the failure message, a function that fills an empty registry, and the
// exact text the registry must render.
TEST(Exposition, TextFormat) {
  struct Case {
    const char* name;
    std::function<void(Registry&)> fill;
    const char* want;
  } cases[] = {
      {"counter without labels",
       [](Registry& r) { r.AddCounter("jobs_total", "Jobs run.").With().Inc(3); },
       "# HELP jobs_total Jobs run.\n"
       "# TYPE jobs_total counter\n"
       "jobs_total 3\n"},
      {"labelled counter, values and help escaped, series ordered",
       [](Registry& r) {
         // Help text escapes backslash and newline but keeps double quotes; label values escape
         // all three, so a"b\c plus newline plus d renders as a\"b\\c\nd.
         auto& f = r.AddCounter("sent_total", "Sent\\by \"api\"\nper line.", {"api", "path"});
         f.With({"mail", "a\"b\\c\nd"}).Inc();
         // Added after "mail" but rendered first, because series sort by label value. Inc() with
         // no argument adds 1, and Inc(0.5) shows a counter takes fractions.
         f.With({"chat", "/"}).Inc(0.5);
       },
       "# HELP sent_total Sent\\\\by \"api\"\\nper line.\n"
       "# TYPE sent_total counter\n"
       "sent_total{api=\"chat\",path=\"/\"} 0.5\n"
       "sent_total{api=\"mail\",path=\"a\\\"b\\\\c\\nd\"} 1\n"},
      {"labelled family without series",
       [](Registry& r) { r.AddCounter("errors_total", "Errors.", {"kind"}); },
       "# HELP errors_total Errors.\n"
       "# TYPE errors_total counter\n"},
      {"histogram: cumulative buckets with an inclusive upper bound, +Inf, sum and count",
       [](Registry& r) {
         // Bounds are given unsorted but render ascending. With 0.5, 0.1, 2.0 and 7.0: le 0.1
         // holds 1 (the bound is inclusive), le 1 holds 2, le 2.5 holds 3, +Inf holds 4, and the
         // sum is 9.6.
         auto& h = r.AddHistogram("took_seconds", "Time taken.", {"api"}, {1, 0.1, 2.5}).With({"mail"});
         for (double v : {0.5, 0.1, 2.0, 7.0}) h.Observe(v);
       },
       "# HELP took_seconds Time taken.\n"
       "# TYPE took_seconds histogram\n"
       "took_seconds_bucket{api=\"mail\",le=\"0.1\"} 1\n"
       "took_seconds_bucket{api=\"mail\",le=\"1\"} 2\n"
       "took_seconds_bucket{api=\"mail\",le=\"2.5\"} 3\n"
       "took_seconds_bucket{api=\"mail\",le=\"+Inf\"} 4\n"
       "took_seconds_sum{api=\"mail\"} 9.6\n"
       "took_seconds_count{api=\"mail\"} 4\n"},
      {"gauges computed at scrape time, special values",
       [](Registry& r) {
         r.AddGauge("depth", "Keys.", {"queue"}).With({"answer"}).Set(-2);
         // The callback runs at render time. Its samples come back as 1, 0, 2 but render sorted,
         // with infinity as +Inf and NaN as NaN.
         r.AddGaugeFunc("lag", "Lag.", {"partition"}, [] {
           return std::vector<Sample>{{{"1"}, std::numeric_limits<double>::infinity()},
                                      {{"0"}, 0.25},
                                      {{"2"}, std::nan("")}};
         });
       },
       "# HELP depth Keys.\n"
       "# TYPE depth gauge\n"
       "depth{queue=\"answer\"} -2\n"
       "# HELP lag Lag.\n"
       "# TYPE lag gauge\n"
       "lag{partition=\"0\"} 0.25\n"
       "lag{partition=\"1\"} +Inf\n"
       "lag{partition=\"2\"} NaN\n"},
  };
  for (const auto& c : cases) {
    // A new registry for each case, so families from one case never show up in another.
    Registry r;
    c.fill(r);
    EXPECT_EQ(r.Render(), c.want) << c.name;
  }
}

// A loop counts as stalled once it has not ticked for three of its periods;
// activity it shows of its own (a consumer waiting in its poll) counts as a tick.
TEST(WorkerLoops, StalledAfterThreePeriodsWithoutATick) {
  frame::Metrics m;
  m.AddLoop("quiet", 10ms);
  // The callback reports the loop's own latest activity, here "now", so this loop counts as fresh
  // without ever ticking.
  m.AddLoop("polling", 10ms, [] { return base::Clock::now(); });
  m.AddLoop("ticking", 1h);
  // 100 ms is more than three 10 ms periods, so "quiet", which never ticks, must count as stalled.
  // The one-hour loop is far from stale, and it also ticks below.
  std::this_thread::sleep_for(100ms);
  m.Ticked("ticking");
  std::map<std::string, bool> stalled;
  for (const auto& l : m.Loops()) stalled[l.worker] = l.stalled;
  EXPECT_EQ(stalled, (std::map<std::string, bool>{{"polling", false}, {"quiet", true}, {"ticking", false}}));
  const std::string text = m.Render();
  // The period is exported in seconds: 10 ms renders as 0.01.
  EXPECT_NE(text.find("zarvo_worker_period_seconds{worker=\"quiet\"} 0.01\n"), std::string::npos) << text;
  EXPECT_NE(text.find("zarvo_worker_last_tick_timestamp_seconds{worker=\"ticking\"} "), std::string::npos);
}

// The waits are exported at zero from the start; a wait is counted from a
// time in the past, and a missing or future time counts none.
TEST(Waits, CountedFromAPastTimeOnly) {
  frame::Metrics m;
  for (const char* zero : {"zarvo_lead_wait_seconds_count{queue=\"answer\"} 0\n",
                           "zarvo_lead_wait_seconds_count{queue=\"toRespondent\"} 0\n",
                           "zarvo_purchase_wait_seconds_count 0\n", "zarvo_rewriting_task_wait_seconds_count 0\n"}) {
    // Each of the four wait series must already be present with a count of zero before any wait is
    // recorded.
    EXPECT_NE(m.Render().find(zero), std::string::npos) << zero;
  }
  const auto now = std::chrono::system_clock::now();
  // Purchase and rewriting waits take milliseconds since the epoch, while lead waits take a time
  // point.
  const auto ms = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  // A 3 s wait falls above the 2.5 bound and inside the 5 bound, which the expected bucket lines
  // check.
  m.LeadWaited(frame::kLeadQueue, now - 3s);
  m.LeadWaited(frame::kLeadQueue, now + 1h);
  m.PurchaseWaited(ms(now - 200ms));
  // Of the three purchase and rewriting calls, only the one 200 ms in the past is counted, so
  // purchases end at 1 and rewriting tasks stay at 0.
  m.PurchaseWaited(0);
  m.RewritingTaskWaited(ms(now + 1h));
  const std::string text = m.Render();
  // These lines also show that kLeadQueue renders as queue "answer", since "toRespondent" stays at
  // zero.
  for (const char* want : {"zarvo_lead_wait_seconds_bucket{queue=\"answer\",le=\"2.5\"} 0\n",
                           "zarvo_lead_wait_seconds_bucket{queue=\"answer\",le=\"5\"} 1\n",
                           "zarvo_lead_wait_seconds_count{queue=\"answer\"} 1\n",
                           "zarvo_lead_wait_seconds_count{queue=\"toRespondent\"} 0\n",
                           "zarvo_purchase_wait_seconds_count 1\n", "zarvo_rewriting_task_wait_seconds_count 0\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

}  // namespace
