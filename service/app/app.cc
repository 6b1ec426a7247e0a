#include "service/app/app.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/gotime.h"
#include "common/model/model.h"
#include "service/answerwc/resp_worker.h"
#include "service/answerwc/send_to_client.h"
#include "service/answerwc/walk.h"
#include "service/frame/periodic.h"
#include "service/gigachatwc/gigachatwc.h"
#include "service/privilegewc/check_worker.h"
#include "service/privilegewc/kafka_worker.h"
#include "service/privilegewc/pending.h"
#include "service/privilegewc/requeue.h"
#include "service/workers/maintenance.h"

namespace app {

using namespace std::chrono_literals;

namespace {

constexpr auto kShutdownBudget = 10s;
// Bound of finding (or creating) each table of the service's own at start.
constexpr auto kOffsetsTableBound = 5s;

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

bool TasksStillRunning(const absl::Status& st) { return frame::Overran(st); }

absl::Status App::fail(std::string_view msg, absl::Status st) {
  logger_->Error(msg, {base::Err(st)});
  return st;
}

frame::Reporter& App::reporterFor(std::string worker) {
  return *workerReporters_.emplace_back(reporter_->For(std::move(worker)));
}

absl::StatusOr<std::unique_ptr<App>> App::Start(const base::Context& root, const initialize::Build& build,
                                                initialize::Config cfg) {
  std::unique_ptr<App> a(new App());
  a->cfg_ = std::move(cfg);
  a->metrics_ = std::make_unique<frame::Metrics>();
  a->metrics_->SetBuild(build.Version, build.Commit);
  auto logger = NewLogger(build, a->cfg_);
  if (!logger.ok()) return logger.status();
  a->logger_ = *logger;
  a->events_ = hlog::New(a->logger_);
  a->events_->Emit(InfoSvcStarted{});
  a->reporter_ = std::make_unique<frame::Reporter>(a->errq_, a->logger_, a->metrics_.get());
  auto [run, stop] = base::WithCancel(root);
  a->run_ = run;
  a->stop_ = stop;
  // The reporting task: started first, so that it is stopped last.
  absl::Status st = a->components_.Start(
      a->run_, std::make_unique<frame::LoopTask>("reporter", [r = a->reporter_.get()](const base::Context& ctx) {
        r->Drain(ctx);
      }));
  if (st.ok()) st = a->startOps();
  if (st.ok()) st = a->startComponents();
  if (!st.ok()) {
    a->stop_();
    a->components_.Stop(base::Context::Background()).IgnoreError();
    a->reporter_->Flush();
    return st;
  }
  return a;
}

absl::Status App::startOps() {
  if (cfg_.MetricsAddr.empty()) return absl::OkStatus();
  // The checks read what start-up builds only once it is running (phase_).
  auto ops = OpsServer::Start(cfg_.MetricsAddr, *metrics_,
                              OpsChecks{.phase = [this] { return phase_.load(); },
                                        .pingPostgres = [this](const base::Context& ctx) { return dal_->Conn().Ping(ctx); },
                                        .pingRedis = [this](const base::Context& ctx) { return redis_->Ping(ctx); }},
                              logger_);
  if (!ops.ok()) return fail("failed init metrics server", ops.status());
  ops_ = *std::move(ops);
  logger_->Info("Metrics server listening", {base::Str("addr", ops_->address())});
  return absl::OkStatus();
}

namespace {

// A component that runs the worker's own loop (its Start) on a task of its
// own; the worker lives as long as the component.
template <class W>
App::Built Runs(const App::Slot& s, std::shared_ptr<W> worker, const base::kafka::Consumer* consumer = nullptr) {
  return App::Built{
      .component = std::make_unique<frame::LoopTask>(std::string(s.name),
                                                     [worker](const base::Context& ctx) { worker->Start(ctx); }),
      .consumer = consumer};
}

// A component that runs `step` once per period of its slot.
App::Built Every(const App::Slot& s, frame::PeriodicJob::Step step) {
  return Runs(s, std::make_shared<frame::PeriodicJob>(s.period, std::move(step), s.reporter));
}

// One step of a periodic job that reports its failures itself.
template <class F>
frame::PeriodicJob::Step ReportsItself(F step) {
  return [step = std::move(step)](const base::Context& ctx) {
    step(ctx);
    return absl::OkStatus();
  };
}

}  // namespace

absl::Status App::startComponents() {
  using Built = absl::StatusOr<App::Built>;
  const initialize::Config& cfg = cfg_;
  // One bounded step of start-up that needs the database: `what` is the log
  // message of its failure.
  auto atStart = [this](std::string_view what, auto check) -> absl::Status {
    auto [ctx, cancel] = base::WithTimeout(run_, kOffsetsTableBound);
    absl::Status st = check(ctx);
    cancel();
    return st.ok() ? st : fail(what, st);
  };

  // The table of the service's parts, in the order they depend on each other:
  // each row's name is that of its reporter, its loop on /healthz and its
  // metrics; its period (zero for a part without a loop) is its loop's.
  struct Row {
    std::string_view name;
    std::chrono::nanoseconds period;
    std::function<Built(const Slot&)> build;
  };
  // Built before the tariff consumer, which wakes it.
  std::shared_ptr<privilegewc::RequeueWorker> requeue;
  const Row table[] = {
      {"redis", {}, [&](const Slot&) -> Built {
         auto redis = initialize::Redis(run_, cfg);
         if (!redis.ok()) return fail("failed init redis", redis.status());
         redis_ = *redis;
         return App::Built{};
       }},
      {"minio", {}, [&](const Slot&) -> Built {
         auto minio = initialize::NewMinio(cfg);
         if (!minio.ok()) return fail("failed init minio", minio.status());
         minio_ = *minio;
         return App::Built{};
       }},
      {"clients", {}, [&](const Slot&) -> Built {
         clients_ = initialize::NewClients(cfg, metrics_->ObserveHttp(frame::kMailApi));
         // The one mail sender, shared by the lead and respondent workers.
         mailSender_ = senders::NewMailLeadSender(clients_.MailClient);
         return App::Built{};
       }},
      {"postgres", {}, [&](const Slot& s) -> Built {
         static_assert(initialize::kDefaultPostgresMaxConns == dal::kDefaultMaxConns);
         auto database = dal::New(run_, cfg.PostgresURL, minio_,
                                  dal::PoolOptions{.max_conns = cfg.PostgresMaxConns, .lock_timeout = cfg.DbLockTimeout});
         if (!database.ok()) return fail("failed init postgres", database.status());
         dal_ = *std::move(database);
         // Closed once every component started after it has stopped.
         App::Built built{.component = std::make_unique<frame::Resource>(
                              std::string(s.name), [this](const base::Context& ctx) { return dal_->Close(ctx); })};
         // The Kafka consumers keep their applied offsets in the database (see
         // repository/offsets): without that table no purchase or task is applied.
         if (absl::Status st = atStart("failed init consumer offsets",
                                       [this](const base::Context& ctx) { return dal_->Offsets().EnsureTable(ctx); });
             !st.ok()) {
           return st;
         }
         // The service still runs without the schema's indexes, but slowly: each
         // missing one is named.
         {
           auto [ictx, cancel] = base::WithTimeout(run_, kOffsetsTableBound);
           auto missing = dal_->Queries().MissingIndexes(ictx);
           cancel();
           if (!missing.ok()) {
             logger_->Warn("cannot check the database's indexes", {base::Err(missing.status())});
           } else {
             for (const auto& m : *missing) {
               logger_->Warn("database index missing: statements read the whole table",
                             {base::Str("table", m.Table), base::Str("column", m.Column),
                              base::Str("statements", m.UsedBy)});
             }
           }
         }
         // Whether a lead was paid for is kept in the database (see repository/charges):
         // without that table no lead is charged.
         if (absl::Status st = atStart("failed init lead charges",
                                       [this](const base::Context& ctx) { return dal_->Charges().EnsureTable(ctx); });
             !st.ok()) {
           return st;
         }
         // A purchase records there that the buyer's parked leads are owed back
         // (see repository/requeue): without that table no purchase is applied.
         if (absl::Status st = atStart("failed init parked lead requeues",
                                       [this](const base::Context& ctx) { return dal_->Requeues().EnsureTable(ctx); });
             !st.ok()) {
           return st;
         }
         // A purchase whose buyer has no account yet waits there for it (see
         // repository/pending): without that table such a purchase is not kept.
         if (absl::Status st = atStart("failed init pending purchases",
                                       [this](const base::Context& ctx) {
                                         return dal_->PendingPurchases().EnsureTable(ctx);
                                       });
             !st.ok()) {
           return st;
         }
         return built;
       }},
      // The job that moves the buyers' parked leads back, the tariff consumer
      // (which wakes the job after each purchase), and the expiry worker.
      {"requeue", privilegewc::kRequeuePeriod, [&](const Slot& s) -> Built {
         requeue = std::make_shared<privilegewc::RequeueWorker>(
             privilegewc::RequeueDeps{.Redis = *redis_, .Requeues = dal_->Requeues(), .Period = s.period}, s.reporter);
         return Runs(s, requeue);
       }},
      // Polls continuously; the period is that of its liveness on /healthz.
      {frame::kTariffConsumer, std::chrono::seconds(10), [&](const Slot& s) -> Built {
         auto tariffs = privilegewc::NewKafkaConsumerWorker(
             privilegewc::Config{.KafkaBroker = cfg.KafkaBrokers,
                                 .KafkaTopic = cfg.KafkaTopicTariff,
                                 .ServiceKey = cfg.ServiceName,
                                 .TickerInterval = std::chrono::nanoseconds::zero(),
                                 .Granted = [requeue] { requeue->Wake(); }},
             dal_->Accounts(), dal_->Offsets(), s.reporter);
         if (!tariffs.ok()) return fail("Failed start privilege worker", tariffs.status());
         std::shared_ptr<privilegewc::KafkaConsumerWorker> w = *std::move(tariffs);
         return Runs(s, w, &w->client());
       }},
      {"pending_purchases", cfg.Periods.PendingPurchases, [&](const Slot& s) -> Built {
         return Runs(s, std::make_shared<privilegewc::PendingPurchaseWorker>(
                            privilegewc::PendingPurchaseDeps{.Accounts = dal_->Accounts(),
                                                             .Pending = dal_->PendingPurchases(),
                                                             .Period = s.period},
                            s.reporter));
       }},
      {"expiry", cfg.Periods.Expiry, [&](const Slot& s) -> Built {
         return Runs(s, std::make_shared<privilegewc::CheckWorker>(
                            privilegewc::Deps{.PrivilegeDAL = dal_->Accounts(),
                                              .TickerInterval = s.period,
                                              .PrivilegeIDsDays = model::DayPrivilegeIDs(),
                                              .PrivilegeIDsCount = model::CountPrivilegeIDs(),
                                              .CustomerClient = *clients_.CustomerClient},
                            s.reporter));
       }},
      // Lead notification and respondent mail workers, one instance of the
      // service on the shared queues.
      {"leads", cfg.Periods.LeadScan, [&](const Slot& s) -> Built {
         queueInstance_ =
             std::make_unique<answerwc::Instance>(*redis_, "", answerwc::HeartbeatTimes{}, cfg.QueueValueLimit);
         auto w = answerwc::NewSendToClient(
             answerwc::DepsSendToClient{.Redis = *redis_,
                                        .Instance = *queueInstance_,
                                        .AccountRepo = dal_->Accounts(),
                                        .Charges = dal_->Charges(),
                                        .WorkerAnsRepo = dal_->Answers(),
                                        .LeadSenders = {mailSender_.get()},
                                        .CustomerService = *clients_.CustomerClient,
                                        .InFlight = cfg.LeadsInFlight,
                                        .DeadLetterTTL = cfg.DeadLetterTTL,
                                        .Verdicts = mailVerdicts_,
                                        .MailRetry = {.limit = cfg.MailUnknownLimit,
                                                      .base = std::chrono::ceil<std::chrono::milliseconds>(
                                                          cfg.Periods.LeadScan)}},
             s.reporter);
         notifiedQueues_.push_back(answerwc::NotifiedQueue{
             .prefix = "answer:",
             .parked = true,
             .take = [w](const base::Context& ctx, const std::vector<std::string>& keys) { w->takeNotified(ctx, keys); }});
         // Walks of its own: a walk that served both queues would run on one
         // job, and a slow mail API for one queue would hold up the other.
         auto walks = std::make_shared<answerwc::QueueWalks>(*redis_, *queueInstance_, cfg.QueueSafetyScan);
         const size_t queue = walks->Add(s.period, [w] { return w->scanned(); });
         return Every(s, ReportsItself([walks, queue, &metrics = s.reporter.metrics()](const base::Context& ctx) {
           walks->Tick(ctx, queue, metrics.QueueNotificationsLive());
         }));
       }},
      {"respondents", cfg.Periods.RespondentScan, [&](const Slot& s) -> Built {
         auto w = std::make_shared<answerwc::RespWorker>(
             answerwc::DepsRespWorker{.Redis = *redis_,
                                      .Instance = *queueInstance_,
                                      .QuizRepo = dal_->Quizzes(),
                                      .WorkerAnsRepo = dal_->Answers(),
                                      .MailClient = *mailSender_,
                                      .InFlight = cfg.LeadsInFlight,
                                      .DeadLetterTTL = cfg.DeadLetterTTL,
                                      .Verdicts = mailVerdicts_,
                                      .MailRetry = {.limit = cfg.MailUnknownLimit,
                                                    .base = std::chrono::ceil<std::chrono::milliseconds>(
                                                        cfg.Periods.RespondentScan)}},
             s.reporter);
         notifiedQueues_.push_back(answerwc::NotifiedQueue{
             .prefix = "toRespondent:",
             .take = [w](const base::Context& ctx, const std::vector<std::string>& keys) { w->takeNotified(ctx, keys); }});
         // Walks of its own, like the lead queue's.
         auto walks = std::make_shared<answerwc::QueueWalks>(*redis_, *queueInstance_, cfg.QueueSafetyScan);
         const size_t queue = walks->Add(s.period, [w] { return w->scanned(); });
         return Every(s, ReportsItself([walks, queue, &metrics = s.reporter.metrics()](const base::Context& ctx) {
           walks->Tick(ctx, queue, metrics.QueueNotificationsLive());
         }));
       }},
      // Leads and copies taken as soon as Redis says they were written; the
      // scans above stay as the safety net.
      {"notify", {}, [&](const Slot& s) -> Built {
         if (!cfg.QueueNotifications) return App::Built{};
         auto n = std::make_shared<answerwc::QueueNotifications>(*redis_, cfg.RedisDB, s.reporter,
                                                                 std::move(notifiedQueues_));
         return Runs(s, n);
       }},
      // GigaChat client with its token refresher, then the rewriting consumer.
      {"token", gigachat::kRefreshPeriod, [&](const Slot& s) -> Built {
         auto gigaChat = gigachat::NewGigaChatClient(
             run_,
             gigachat::Deps{.Logger = logger_,
                            .Client = std::make_shared<base::HttpClient>(base::HttpClientOptions{
                                .ca_file = cfg.GigaChatCAFile,
                                // The chat API's requests; the token requests are not timed.
                                .observer = metrics_->ObserveHttp(frame::kChatApi,
                                                                  [](const base::HttpRequest& req) {
                                                                    return req.url.ends_with("/chat/completions");
                                                                  })}),
                            .BaseURL = cfg.GigaChatApiBaseURL,
                            .AuthKey = cfg.GigaChatApiAuthKey,
                            .RedisClient = redis_,
                            .OAuthURL = cfg.GigaChatOAuthURL});
         if (!gigaChat.ok()) return fail("failed init giga chat client", gigaChat.status());
         gigaChat_ = *gigaChat;
         return Every(s, ReportsItself([c = gigaChat_](const base::Context& ctx) { c->checkToken(ctx); }));
       }},
      // Polling as tasks come (no period), its liveness is checked against
      // gigachatwc::kLivenessPeriod; a task set aside past its deadline goes
      // to a table of the service's own.
      {frame::kRewritingConsumer,
       cfg.Periods.Rewriting > std::chrono::nanoseconds::zero() ? cfg.Periods.Rewriting
                                                                : std::chrono::nanoseconds(gigachatwc::kLivenessPeriod),
       [&](const Slot& s) -> Built {
         base::PrintLine("INIT GGC WORKER", cfg.KafkaTopicGigaChat);
         if (absl::Status st = atStart("failed init set-aside tasks",
                                       [this](const base::Context& ctx) { return dal_->SetAside().EnsureTable(ctx); });
             !st.ok()) {
           return st;
         }
         auto rewriting = gigachatwc::NewGigaChatTaskScheduler(gigachatwc::Deps{.KafkaBrokers = cfg.KafkaBrokers,
                                                                                .KafkaTopic = cfg.KafkaTopicGigaChat,
                                                                                .GigaChatClient = *gigaChat_,
                                                                                .Reporter = s.reporter,
                                                                                .Questions = dal_->Questions(),
                                                                                .Offsets = dal_->Offsets(),
                                                                                .SetAside = dal_->SetAside(),
                                                                                .Period = cfg.Periods.Rewriting,
                                                                                .TaskDeadline = cfg.RewritingTaskDeadline});
         if (!rewriting.ok()) return fail("failed init giga chat task worker", rewriting.status());
         std::shared_ptr<gigachatwc::GigaChatTaskScheduler> w = *std::move(rewriting);
         return Runs(s, w, &w->kafkaClient());
       }},
      // Maintenance jobs.
      {"timeout", cfg.Periods.Deadline, [&](const Slot& s) -> Built {
         return Every(s, [&jobs = dal_->Workers()](const base::Context& ctx) { return workers::Timeout(jobs, ctx); });
       }},
      {"shortstat", cfg.Periods.Statistics, [&](const Slot& s) -> Built {
         return Every(s, [&jobs = dal_->Workers()](const base::Context& ctx) { return workers::ShortStat(jobs, ctx); });
       }},
      // The records of charged leads are kept for the retention, then forgotten.
      {"charges", workers::kLeadChargesPeriod, [&](const Slot& s) -> Built {
         return Every(s, [&charges = dal_->Charges(), keep = cfg.LeadChargeRetention](const base::Context& ctx) {
           return charges.Purge(ctx, keep).status();
         });
       }},
  };

  for (const Row& row : table) {
    const Slot slot{.name = row.name, .period = row.period, .reporter = reporterFor(std::string(row.name))};
    Built built = row.build(slot);
    if (!built.ok()) return built.status();
    if (row.period > std::chrono::nanoseconds::zero()) {
      // A consumer loop waits for records inside its poll: it is alive while
      // it polls or settles records (Consumer::LastActive).
      std::function<base::Clock::time_point()> activity;
      if (const base::kafka::Consumer* c = built->consumer) activity = [c] { return c->LastActive(); };
      metrics_->AddLoop(std::string(row.name), row.period, std::move(activity));
    }
    if (built->consumer != nullptr) metrics_->WatchConsumer(std::string(row.name), *built->consumer);
    if (built->component == nullptr) continue;
    if (absl::Status st = components_.Start(run_, std::move(built->component)); !st.ok()) return st;
  }
  return absl::OkStatus();
}

void App::Wait(const base::Context& root) {
  events_->Emit(InfoSvcReady{});
  phase_ = Phase::kRunning;
  root.Wait();
}

absl::Status App::Shutdown() {
  auto [sctx, scancel] = base::WithTimeout(base::Context::Background(), kShutdownBudget);
  phase_ = Phase::kStopping;
  stop_();
  // While the workers finish what they have in hand.
  if (ops_) ops_->Stop();
  // A component that overran the budget may hold a connection that closing
  // the pool would wait for: the pool and everything started before it stay
  // as they are until the process ends.
  absl::Status st = components_.Stop(sctx);
  // What the workers reported while they stopped, after the reporting task ended.
  reporter_->Flush();
  scancel();
  if (!st.ok()) {
    if (absl::IsDeadlineExceeded(st)) {
      logger_->Error("Shutdown timed out", {base::Err(st)});
    } else {
      logger_->Error("Failed to shutdown services gracefully", {base::Err(st)});
    }
    return st;
  }
  logger_->Info("Application has stopped");
  return absl::OkStatus();
}

}  // namespace app
