#include "service/app/app.h"

#include <chrono>
#include <memory>
#include <vector>

#include "absl/strings/cord.h"
#include "base/error_queue.h"
#include "base/diag.h"
#include "base/gotime.h"
#include "base/logger.h"
#include "base/tasks.h"
#include "common/dal/dal.h"
#include "service/closer/closer.h"
#include "service/privilegewc/check_worker.h"
#include "service/privilegewc/kafka_worker.h"
#include "service/gigachat/gigachat.h"
#include "service/gigachatwc/gigachatwc.h"
#include "service/answerwc/resp_worker.h"
#include "service/answerwc/send_to_client.h"
#include "service/senders/lead_sender.h"
#include "service/workers/shortstat/shortstat.h"
#include "service/workers/timeout/timeout.h"

namespace app {

using namespace std::chrono_literals;

namespace {

constexpr auto kShutdownBudget = 10s;
constexpr char kTasksOverranPayload[] = "zarvo-worker/tasks-overran";

absl::StatusOr<std::shared_ptr<base::Logger>> NewLogger(const initialize::Build& build,
                                                        const initialize::Config& cfg) {
  auto log = base::Logger::New(base::LoggerOptions{.production = cfg.LoggerProdMode});
  if (!log.ok()) return log.status();
  std::string build_time = base::FormatTimeWithMonotonic(std::chrono::system_clock::now(),
                                                         std::chrono::steady_clock::now());
  return (*log)->With({base::Str("SvcCommit", build.Commit), base::Str("SvcVersion", build.Version),
                       base::Str("SvcBuildTime", build_time)});
}

}  // namespace

bool TasksStillRunning(const absl::Status& st) { return st.GetPayload(kTasksOverranPayload).has_value(); }

absl::Status New(const base::Context& root, const initialize::Build& build, initialize::Config cfg) {
  // The shared error queue; like the task group it is left behind, not freed,
  // when tasks overrun the shutdown budget.
  auto errq_owner = std::make_unique<base::ErrorQueue>();
  base::ErrorQueue& errq = *errq_owner;
  auto logger_or = NewLogger(build, cfg);
  if (!logger_or.ok()) return logger_or.status();
  std::shared_ptr<base::Logger> logger = *logger_or;
  auto events = hlog::New(logger);
  events->Emit(InfoSvcStarted{});

  closer::CloserGroup closers = closer::NewCloserGroup();
  // Tasks are joined at shutdown; if they overrun the budget they are left
  // running (with this group) while the process ends.
  auto tasks = std::make_unique<base::TaskGroup>();

  auto fail = [&](std::string_view msg, absl::Status st) {
    logger->Error(msg, {base::Err(st)});
    return st;
  };
  // Every task runs under `run`: the root context, or cancelled early when start-up fails.
  auto [run, stop] = base::WithCancel(root);
  auto abort_start = [&, stop = stop](absl::Status st) {
    stop();
    tasks->Wait(base::Context::Background());
    return st;
  };

  tasks->Go([&errq, logger, run = run] {
    while (auto err = errq.Receive(run)) {
      logger->Error("Ошибка при работе воркера", {base::Err(*err)});
    }
  });

  auto redis = initialize::Redis(run, cfg);
  if (!redis.ok()) return abort_start(fail("failed init redis", redis.status()));
  auto minio = initialize::NewMinio(cfg);
  if (!minio.ok()) return abort_start(fail("failed init minio", minio.status()));
  initialize::Clients clients = initialize::NewClients(cfg, logger);
  // The one mail sender, shared by the lead and respondent workers.
  std::shared_ptr<senders::MailLeadSender> mail_sender = senders::NewMailLeadSender(clients.MailClient);
  std::vector<std::shared_ptr<senders::LeadSender>> lead_senders{mail_sender};

  auto dal_or = dal::New(run, cfg.PostgresURL, *minio);
  if (!dal_or.ok()) return abort_start(fail("failed init postgres", dal_or.status()));
  std::shared_ptr<dal::DAL> database = *dal_or;

  // Tariff consumer and expiry worker: both built, then both started.
  auto privilegeWorker = privilegewc::NewKafkaConsumerWorker(
      privilegewc::Config{.KafkaBroker = cfg.KafkaBrokers,
                          .KafkaTopic = cfg.KafkaTopicTariff,
                          .ServiceKey = cfg.ServiceName,
                          .TickerInterval = 10s,
                          .ErrChan = &errq},
      *redis, database);
  if (!privilegeWorker.ok()) return abort_start(fail("Failed start privilege worker", privilegeWorker.status()));
  auto checkWorker = privilegewc::NewCheckWorker(
      privilegewc::Deps{.PrivilegeDAL = database,
                        .TickerInterval = 60s,
                        .PrivilegeIDsDays = {"quizUnlimTime", "zarvoHideBadge"},
                        .PrivilegeIDsCount = {"quizCnt", "quizManual", "quizGigaChat"},
                        .CustomerClient = clients.CustomerClient},
      errq);
  tasks->Go([w = *privilegeWorker, run = run] { w->Start(run); });
  tasks->Go([checkWorker, run = run] { checkWorker->Start(run); });

  // Lead notification and respondent mail workers.
  auto sendToClient = answerwc::NewSendToClient(
      answerwc::DepsSendToClient{.Redis = *redis,
                                 .AccountRepo = database->AccountRepo,
                                 .QuizRepo = database->QuizRepo,
                                 .WorkerAnsRepo = database->WorkerAnsRepo,
                                 .LeadSenders = lead_senders,
                                 .CustomerService = clients.CustomerClient,
                                 .InFlight = cfg.LeadsInFlight},
      errq);
  auto respWorker = answerwc::NewRespWorker(answerwc::DepsRespWorker{.Redis = *redis,
                                                                     .QuizRepo = database->QuizRepo,
                                                                     .WorkerAnsRepo = database->WorkerAnsRepo,
                                                                     .MailClient = mail_sender,
                                                                     .InFlight = cfg.LeadsInFlight},
                                            errq);
  tasks->Go([sendToClient, run = run] { sendToClient->Start(run); });
  tasks->Go([respWorker, run = run] { respWorker->Start(run); });

  // GigaChat client with its token refresher, then the rewriting consumer.
  auto gigaChat = gigachat::NewGigaChatClient(
      run, gigachat::Deps{.Logger = logger,
                          .Client = std::make_shared<base::HttpClient>(
                              base::HttpClientOptions{.ca_file = cfg.GigaChatCAFile}),
                          .BaseURL = cfg.GigaChatApiBaseURL,
                          .AuthKey = cfg.GigaChatApiAuthKey,
                          .RedisClient = *redis,
                          .OAuthURL = cfg.GigaChatOAuthURL});
  if (!gigaChat.ok()) return abort_start(fail("failed init giga chat client", gigaChat.status()));
  tasks->Go([client = *gigaChat, run = run] { client->TokenResearch(run); });
  base::PrintLine("INIT GGC WORKER", cfg.KafkaTopicGigaChat);
  auto gigaChatWorker = gigachatwc::NewGigaChatTaskScheduler(gigachatwc::Deps{.KafkaBrokers = cfg.KafkaBrokers,
                                                                              .KafkaTopic = cfg.KafkaTopicGigaChat,
                                                                              .GigaChatClient = *gigaChat,
                                                                              .Logger = logger,
                                                                              .Questions = database->QuestionRepo});
  if (!gigaChatWorker.ok()) return abort_start(fail("failed init giga chat task worker", gigaChatWorker.status()));
  tasks->Go([worker = *gigaChatWorker, run = run] { worker->Start(run); });

  // Maintenance jobs: both built, their drain tasks started, then the jobs.
  std::shared_ptr<timeout::Timeout> timeoutJob = timeout::New(database, 60s);
  std::shared_ptr<shortstat::ShortStat> shortStatJob = shortstat::New(database, 300s);
  timeoutJob->ExposeErr(run, *tasks);
  shortStatJob->ExposeErr(run, *tasks);
  tasks->Go([timeoutJob, run = run] { timeoutJob->Start(run); });
  tasks->Go([shortStatJob, run = run] { shortStatJob->Start(run); });

  events->Emit(InfoSvcReady{});

  closers.Add(std::make_shared<closer::CloserFunc>(
      [database](const base::Context& ctx) { return database->Close(ctx); }));

  root.Wait();

  auto [sctx, scancel] = base::WithTimeout(base::Context::Background(), kShutdownBudget);
  stop();
  absl::Status st;
  if (tasks->Wait(sctx)) {
    st = closers.Call(sctx);
  } else {
    // A task is stuck, maybe holding a connection that closing the pool would
    // wait for: leave the closers, and what the threads still use, to the end
    // of the process.
    st = absl::DeadlineExceededError("workers did not stop before the shutdown deadline");
    st.SetPayload(kTasksOverranPayload, absl::Cord("1"));
    tasks.release();
    errq_owner.release();
  }
  scancel();
  if (!st.ok()) {
    if (absl::IsDeadlineExceeded(st)) {
      logger->Error("Shutdown timed out", {base::Err(st)});
    } else {
      logger->Error("Failed to shutdown services gracefully", {base::Err(st)});
    }
    return st;
  }
  logger->Info("Application has stopped");
  return absl::OkStatus();
}

}  // namespace app
