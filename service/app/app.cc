#include "service/app/app.h"

#include <chrono>
#include <vector>

#include "absl/strings/cord.h"
#include "base/diag.h"
#include "base/gotime.h"
#include "common/model/model.h"
#include "service/workers/maintenance.h"

namespace app {

using namespace std::chrono_literals;

namespace {

constexpr auto kShutdownBudget = 10s;
// Bound of finding (or creating) each table of the service's own at start.
constexpr auto kOffsetsTableBound = 5s;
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
  a->tasks_.Go([r = a->reporter_.get(), run = a->run_] { r->Drain(run); });

  absl::Status st = a->startOps();
  if (st.ok()) st = a->startWorkers();
  if (!st.ok()) {
    a->stop_();
    a->tasks_.Wait(base::Context::Background());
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
                                        .pingRedis = [this](const base::Context& ctx) { return redis_->Ping(ctx); }});
  if (!ops.ok()) return fail("failed init metrics server", ops.status());
  ops_ = *std::move(ops);
  logger_->Info("Metrics server listening", {base::Str("addr", ops_->address())});
  return absl::OkStatus();
}

absl::Status App::startWorkers() {
  const initialize::Config& cfg = cfg_;

  auto redis = initialize::Redis(run_, cfg);
  if (!redis.ok()) return fail("failed init redis", redis.status());
  redis_ = *redis;
  auto minio = initialize::NewMinio(cfg);
  if (!minio.ok()) return fail("failed init minio", minio.status());
  minio_ = *minio;
  clients_ = initialize::NewClients(cfg, metrics_->ObserveHttp(frame::kMailApi));
  // The one mail sender, shared by the lead and respondent workers.
  mailSender_ = senders::NewMailLeadSender(clients_.MailClient);

  static_assert(initialize::kDefaultPostgresMaxConns == dal::kDefaultMaxConns);
  auto database = dal::New(run_, cfg.PostgresURL, minio_, dal::PoolOptions{.max_conns = cfg.PostgresMaxConns});
  if (!database.ok()) return fail("failed init postgres", database.status());
  dal_ = *std::move(database);
  // The Kafka consumers keep their applied offsets in the database (see
  // repository/offsets): without that table no purchase or task is applied.
  {
    auto [octx, cancel] = base::WithTimeout(run_, kOffsetsTableBound);
    absl::Status st = dal_->Offsets().EnsureTable(octx);
    cancel();
    if (!st.ok()) return fail("failed init consumer offsets", st);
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
                      {base::Str("table", m.Table), base::Str("column", m.Column), base::Str("statements", m.UsedBy)});
      }
    }
  }
  // Whether a lead was paid for is kept in the database (see repository/charges):
  // without that table no lead is charged.
  {
    auto [cctx, cancel] = base::WithTimeout(run_, kOffsetsTableBound);
    absl::Status st = dal_->Charges().EnsureTable(cctx);
    cancel();
    if (!st.ok()) return fail("failed init lead charges", st);
  }
  // A purchase records there that the buyer's parked leads are owed back
  // (see repository/requeue): without that table no purchase is applied.
  {
    auto [rctx, cancel] = base::WithTimeout(run_, kOffsetsTableBound);
    absl::Status st = dal_->Requeues().EnsureTable(rctx);
    cancel();
    if (!st.ok()) return fail("failed init parked lead requeues", st);
  }

  // Tariff consumer, the job that moves the buyers' parked leads back, and
  // the expiry worker: all built, then all started.
  auto tariffs = privilegewc::NewKafkaConsumerWorker(
      privilegewc::Config{.KafkaBroker = cfg.KafkaBrokers,
                          .KafkaTopic = cfg.KafkaTopicTariff,
                          .ServiceKey = cfg.ServiceName,
                          .TickerInterval = 10s},
      dal_->Accounts(), dal_->Offsets(), reporterFor("tariffs"));
  if (!tariffs.ok()) return fail("Failed start privilege worker", tariffs.status());
  tariffs_ = *std::move(tariffs);
  requeue_ = std::make_unique<privilegewc::RequeueWorker>(
      privilegewc::RequeueDeps{.Redis = *redis_, .Requeues = dal_->Requeues()}, reporterFor("requeue"));
  expiry_ = std::make_unique<privilegewc::CheckWorker>(
      privilegewc::Deps{.PrivilegeDAL = dal_->Accounts(),
                        .TickerInterval = 60s,
                        .PrivilegeIDsDays = model::DayPrivilegeIDs(),
                        .PrivilegeIDsCount = model::CountPrivilegeIDs(),
                        .CustomerClient = *clients_.CustomerClient},
      reporterFor("expiry"));
  // A consumer loop waits for records inside its poll: it is alive while it
  // polls or settles records (Consumer::LastActive).
  metrics_->AddLoop("tariffs", 10s, [c = &tariffs_->client()] { return c->LastActive(); });
  metrics_->WatchConsumer("tariffs", tariffs_->client());
  metrics_->AddLoop("requeue", privilegewc::kRequeuePeriod);
  metrics_->AddLoop("expiry", 60s);
  tasks_.Go([w = tariffs_.get(), run = run_] { w->Start(run); });
  tasks_.Go([w = requeue_.get(), run = run_] { w->Start(run); });
  tasks_.Go([w = expiry_.get(), run = run_] { w->Start(run); });

  // Lead notification and respondent mail workers, one instance of the
  // service on the shared queues.
  queueInstance_ = std::make_unique<answerwc::Instance>(*redis_, "", answerwc::HeartbeatTimes{}, cfg.QueueValueLimit);
  leads_ = std::make_unique<answerwc::SendToClient>(
      answerwc::DepsSendToClient{.Redis = *redis_,
                                 .Instance = *queueInstance_,
                                 .AccountRepo = dal_->Accounts(),
                                 .Charges = dal_->Charges(),
                                 .WorkerAnsRepo = dal_->Answers(),
                                 .LeadSenders = {mailSender_.get()},
                                 .CustomerService = *clients_.CustomerClient,
                                 .InFlight = cfg.LeadsInFlight,
                                 .DeadLetterTTL = cfg.DeadLetterTTL},
      reporterFor("leads"));
  respondents_ = std::make_unique<answerwc::RespWorker>(
      answerwc::DepsRespWorker{.Redis = *redis_,
                               .Instance = *queueInstance_,
                               .QuizRepo = dal_->Quizzes(),
                               .WorkerAnsRepo = dal_->Answers(),
                               .MailClient = *mailSender_,
                               .InFlight = cfg.LeadsInFlight,
                               .DeadLetterTTL = cfg.DeadLetterTTL},
      reporterFor("respondents"));
  metrics_->AddLoop("leads", answerwc::kSendToClientPeriod);
  metrics_->AddLoop("respondents", answerwc::kRespWorkerPeriod);
  tasks_.Go([w = leads_.get(), run = run_] { w->Start(run); });
  tasks_.Go([w = respondents_.get(), run = run_] { w->Start(run); });

  // GigaChat client with its token refresher, then the rewriting consumer.
  auto gigaChat = gigachat::NewGigaChatClient(
      run_, gigachat::Deps{.Logger = logger_,
                           .Client = std::make_shared<base::HttpClient>(base::HttpClientOptions{
                               .ca_file = cfg.GigaChatCAFile,
                               // The chat API's requests; the token requests are not timed.
                               .observer = metrics_->ObserveHttp(
                                   frame::kChatApi,
                                   [](const base::HttpRequest& req) { return req.url.ends_with("/chat/completions"); })}),
                           .BaseURL = cfg.GigaChatApiBaseURL,
                           .AuthKey = cfg.GigaChatApiAuthKey,
                           .RedisClient = redis_,
                           .OAuthURL = cfg.GigaChatOAuthURL});
  if (!gigaChat.ok()) return fail("failed init giga chat client", gigaChat.status());
  gigaChat_ = *gigaChat;
  tasks_.Go([c = gigaChat_.get(), run = run_] { c->TokenResearch(run); });
  base::PrintLine("INIT GGC WORKER", cfg.KafkaTopicGigaChat);
  auto rewriting = gigachatwc::NewGigaChatTaskScheduler(gigachatwc::Deps{.KafkaBrokers = cfg.KafkaBrokers,
                                                                         .KafkaTopic = cfg.KafkaTopicGigaChat,
                                                                         .GigaChatClient = *gigaChat_,
                                                                         .Reporter = reporterFor("rewriting"),
                                                                         .Questions = dal_->Questions(),
                                                                         .Offsets = dal_->Offsets()});
  if (!rewriting.ok()) return fail("failed init giga chat task worker", rewriting.status());
  rewriting_ = *std::move(rewriting);
  metrics_->AddLoop("rewriting", gigachatwc::kPeriod, [c = &rewriting_->kafkaClient()] { return c->LastActive(); });
  metrics_->WatchConsumer("rewriting", rewriting_->kafkaClient());
  tasks_.Go([w = rewriting_.get(), run = run_] { w->Start(run); });

  // Maintenance jobs.
  repository::workers::WorkerRepository& jobs = dal_->Workers();
  timeoutJob_ = std::make_unique<frame::PeriodicJob>(
      workers::kTimeoutPeriod, [&jobs](const base::Context& ctx) { return workers::Timeout(jobs, ctx); },
      reporterFor("timeout"));
  shortStatJob_ = std::make_unique<frame::PeriodicJob>(
      workers::kShortStatPeriod, [&jobs](const base::Context& ctx) { return workers::ShortStat(jobs, ctx); },
      reporterFor("shortstat"));
  // The records of charged leads are kept for the retention, then forgotten.
  repository::charges::LeadChargeRepository& charges = dal_->Charges();
  chargesJob_ = std::make_unique<frame::PeriodicJob>(
      workers::kLeadChargesPeriod,
      [&charges, keep = cfg.LeadChargeRetention](const base::Context& ctx) { return charges.Purge(ctx, keep).status(); },
      reporterFor("charges"));
  metrics_->AddLoop("timeout", workers::kTimeoutPeriod);
  metrics_->AddLoop("shortstat", workers::kShortStatPeriod);
  metrics_->AddLoop("charges", workers::kLeadChargesPeriod);
  tasks_.Go([j = timeoutJob_.get(), run = run_] { j->Start(run); });
  tasks_.Go([j = shortStatJob_.get(), run = run_] { j->Start(run); });
  tasks_.Go([j = chargesJob_.get(), run = run_] { j->Start(run); });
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
  absl::Status st;
  const bool stopped = tasks_.Wait(sctx);
  // What the workers reported while they stopped, after the reporting task ended.
  reporter_->Flush();
  if (stopped) {
    st = dal_->Close(sctx);
  } else {
    // A task is stuck, maybe holding a connection that closing the pool would
    // wait for: the pool and everything the tasks use stay as they are until
    // the process ends.
    st = absl::DeadlineExceededError("workers did not stop before the shutdown deadline");
    st.SetPayload(kTasksOverranPayload, absl::Cord("1"));
  }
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
