// Assembly of the service: the one owner of the shared clients, the access
// layer and every worker, built as components in dependency order and stopped
// in reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/kafka.h"
#include "base/logger.h"
#include "base/redis.h"
#include "common/clients/gigachat.h"
#include "common/dal/dal.h"
#include "hlog/hlog.h"
#include "service/answerwc/instance.h"
#include "service/answerwc/notify.h"
#include "service/answerwc/mailrules.h"
#include "service/app/ops.h"
#include "service/frame/component.h"
#include "service/frame/metrics.h"
#include "service/frame/parts.h"
#include "service/frame/reporter.h"
#include "service/initialize/clients.h"
#include "service/initialize/config.h"
#include "service/senders/lead_sender.h"

namespace app {

struct InfoSvcStarted {};
struct InfoSvcReady {};

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Stops what still runs (after a failed start, already stopped).
  ~App() = default;

  // Builds the service's components from the table in app.cc (the
  // operator's endpoints on METRICS_ADDR first, see ops.h), each in turn and
  // in the order they depend on each other, and starts each once it is built;
  // every worker runs until `root` is cancelled. A failure is logged; the
  // components already started are stopped, within the shutdown budget,
  // before it is returned (TasksStillRunning when one overran it: the process
  // must end without returning from main).
  static absl::StatusOr<std::unique_ptr<App>> Start(const base::Context& root, const initialize::Build& build,
                                                    initialize::Config cfg);
  // Emits InfoSvcReady (from then on /readyz may answer 200) and waits until
  // `root` is cancelled.
  void Wait(const base::Context& root);
  // Stops the endpoints, then every component in the reverse order of their
  // start (the workers, then the access layer, the reporter last), all within
  // the 10 s shutdown budget, and logs the outcome. When a component overran
  // the budget the error says so (TasksStillRunning) and this App must be left
  // alive: its task still uses it, so the process ends without destroying it.
  absl::Status Shutdown();

  // What a row of the table is given to build its component: its name, its
  // loop's period and its reporter, all registered once under that name; the
  // parts it declared it needs, and the way to give those it declared it gives
  // (frame/parts.h).
  struct Slot {
    std::string_view name;
    std::chrono::nanoseconds period;
    frame::Reporter& reporter;
    frame::Needs needs;
    frame::Gives& gives;
  };
  // What a row builds.
  struct Built {
    // Null for a part with nothing to start or stop.
    std::unique_ptr<frame::Component> component;
    // A consumer loop's consumer: its polls count as the loop's ticks, and its
    // lag and assignment are in the metrics under the row's name.
    const base::kafka::Consumer* consumer = nullptr;
  };

 private:
  App() = default;
  absl::Status startComponents();
  absl::Status fail(std::string_view msg, absl::Status st);
  // The reporter of `worker`, kept for as long as the App lives.
  frame::Reporter& reporterFor(std::string worker);

  initialize::Config cfg_;
  std::unique_ptr<frame::Metrics> metrics_;
  std::shared_ptr<base::Logger> logger_;
  std::unique_ptr<hlog::Logger> events_;
  base::ErrorQueue errq_;
  std::unique_ptr<frame::Reporter> reporter_;
  std::vector<std::unique_ptr<frame::Reporter>> workerReporters_;
  std::atomic<Phase> phase_{Phase::kStarting};
  // Every component runs under `run_`: the root context, or cancelled early when start-up fails.
  base::Context run_ = base::Context::Background();
  base::CancelFunc stop_;

  // What the table's rows built for each other (the shared clients, the
  // access layer, the workers other rows wire up), released last given first.
  frame::Parts parts_;

  // Last, so that it is destroyed first: the components (the workers with
  // their tasks) go before anything they use.
  frame::Components components_;
};

// True for the error of App::Shutdown, or of a failed App::Start, that left
// worker tasks running.
bool TasksStillRunning(const absl::Status& st);

}  // namespace app

HLOG_EVENT(app::InfoSvcStarted, "/internal/app");
HLOG_EVENT(app::InfoSvcReady, "/internal/app");
