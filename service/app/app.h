// Assembly of the service: the one owner of the shared clients, the access
// layer and every worker, built in dependency order and torn down in reverse
// once the workers have stopped.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/logger.h"
#include "base/redis.h"
#include "base/tasks.h"
#include "common/dal/dal.h"
#include "hlog/hlog.h"
#include "service/answerwc/resp_worker.h"
#include "service/answerwc/send_to_client.h"
#include "service/app/ops.h"
#include "service/frame/metrics.h"
#include "service/frame/periodic.h"
#include "service/frame/reporter.h"
#include "common/clients/gigachat.h"
#include "service/gigachatwc/gigachatwc.h"
#include "service/initialize/config.h"
#include "service/privilegewc/check_worker.h"
#include "service/privilegewc/kafka_worker.h"
#include "service/privilegewc/requeue.h"
#include "service/senders/lead_sender.h"

namespace app {

struct InfoSvcStarted {};
struct InfoSvcReady {};

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Joins the tasks that are still running (after a failed start, already stopped).
  ~App() = default;

  // Starts the operator's endpoints (METRICS_ADDR, see ops.h), then builds the
  // shared clients, the access layer and each worker in turn, and starts each
  // worker as a task once it is built; every task runs until `root` is
  // cancelled. A failure is logged; the tasks already started are stopped and
  // joined before it is returned.
  static absl::StatusOr<std::unique_ptr<App>> Start(const base::Context& root, const initialize::Build& build,
                                                    initialize::Config cfg);
  // Emits InfoSvcReady (from then on /readyz may answer 200) and waits until
  // `root` is cancelled.
  void Wait(const base::Context& root);
  // Stops every task and the endpoints and closes the access layer within the
  // 10 s shutdown budget, and logs the outcome. When a task overran the budget the error
  // says so (TasksStillRunning) and this App must be left alive: its tasks
  // still use it, so the process ends without destroying it.
  absl::Status Shutdown();

 private:
  App() = default;
  absl::Status startOps();
  absl::Status startWorkers();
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
  // Every task runs under `run_`: the root context, or cancelled early when start-up fails.
  base::Context run_ = base::Context::Background();
  base::CancelFunc stop_;

  std::shared_ptr<base::Redis> redis_;
  std::shared_ptr<storage::MinioClient> minio_;
  initialize::Clients clients_;
  std::shared_ptr<senders::MailLeadSender> mailSender_;
  std::unique_ptr<dal::DAL> dal_;
  // This process's name and heartbeat on the lead and respondent queues.
  std::unique_ptr<answerwc::Instance> queueInstance_;

  std::unique_ptr<privilegewc::KafkaConsumerWorker> tariffs_;
  std::unique_ptr<privilegewc::RequeueWorker> requeue_;
  std::unique_ptr<privilegewc::CheckWorker> expiry_;
  std::unique_ptr<answerwc::SendToClient> leads_;
  std::unique_ptr<answerwc::RespWorker> respondents_;
  std::shared_ptr<gigachat::GigaChatClient> gigaChat_;
  std::unique_ptr<gigachatwc::GigaChatTaskScheduler> rewriting_;
  std::unique_ptr<frame::PeriodicJob> timeoutJob_;
  std::unique_ptr<frame::PeriodicJob> shortStatJob_;
  std::unique_ptr<frame::PeriodicJob> chargesJob_;

  // After what it reads, so that it stops before they go.
  std::unique_ptr<OpsServer> ops_;

  // Last, so that it is destroyed first: its destructor joins the tasks
  // before anything they use goes.
  base::TaskGroup tasks_;
};

// True for the error of App::Shutdown that left worker tasks running.
bool TasksStillRunning(const absl::Status& st);

}  // namespace app

HLOG_EVENT(app::InfoSvcStarted, "/internal/app");
HLOG_EVENT(app::InfoSvcReady, "/internal/app");
