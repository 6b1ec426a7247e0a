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
#include "service/frame/reporter.h"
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

  // Starts the operator's endpoints (METRICS_ADDR, see ops.h), then builds
  // the service's components from the table in app.cc, each in turn and in
  // the order they depend on each other, and starts each once it is built;
  // every worker runs until `root` is cancelled. A failure is logged; the
  // components already started are stopped before it is returned.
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
  // loop's period and its reporter, all registered once under that name.
  struct Slot {
    std::string_view name;
    std::chrono::nanoseconds period;
    frame::Reporter& reporter;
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
  absl::Status startOps();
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

  // The shared parts, built by the table's first rows and used by the later ones.
  std::shared_ptr<base::Redis> redis_;
  std::shared_ptr<storage::MinioClient> minio_;
  initialize::Clients clients_;
  std::shared_ptr<senders::MailLeadSender> mailSender_;
  std::unique_ptr<dal::DAL> dal_;
  // This process's name and heartbeat on the lead and respondent queues.
  std::unique_ptr<answerwc::Instance> queueInstance_;
  // The queues that keyspace notifications wake, with their workers' take.
  std::vector<answerwc::NotifiedQueue> notifiedQueues_;
  // The mail API's recent verdicts, one for both queues.
  std::shared_ptr<answerwc::MailVerdicts> mailVerdicts_ = std::make_shared<answerwc::MailVerdicts>();
  std::shared_ptr<gigachat::GigaChatClient> gigaChat_;

  // After what it reads, so that it stops before they go.
  std::unique_ptr<OpsServer> ops_;

  // Last, so that it is destroyed first: the components (the workers with
  // their tasks) go before anything they use.
  frame::Components components_;
};

// True for the error of App::Shutdown that left worker tasks running.
bool TasksStillRunning(const absl::Status& st);

}  // namespace app

HLOG_EVENT(app::InfoSvcStarted, "/internal/app");
HLOG_EVENT(app::InfoSvcReady, "/internal/app");
