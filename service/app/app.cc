#include "service/app/app.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "base/diag.h"
#include "base/diag_lines.h"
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
  if (st.ok()) st = a->startComponents();
  if (!st.ok()) {
    a->stop_();
    auto [sctx, scancel] = base::WithTimeout(base::Context::Background(), kShutdownBudget);
    absl::Status stopped = a->components_.Stop(sctx);
    scancel();
    a->reporter_->Flush();
    if (frame::Overran(stopped)) {
      // A task still uses the App: it is left alive, and the error says so.
      stopped.ForEachPayload([&st](absl::string_view key, const absl::Cord& value) { st.SetPayload(key, value); });
      a.release();
    }
    return st;
  }
  return a;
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

// A component that runs `step` once per period of its slot; a failed run is
// reported as `failed`.
App::Built Every(const App::Slot& s, frame::PeriodicJob::Step step, frame::What failed = frame::What::Queued()) {
  return Runs(s, std::make_shared<frame::PeriodicJob>(s.period, std::move(step), s.reporter, std::move(failed)));
}

// A queue scan, which reports its failures itself: each entry's where the
// entry's outcome is decided (with that failure's line and dead-letter
// reason), and a failed SCAN with the queue's own line (answerwc/queue.cc).
template <class F>
frame::PeriodicJob::Step ScanStep(F step) {
  return [step = std::move(step)](const base::Context& ctx) {
    step(ctx);
    return absl::OkStatus();
  };
}

// GigaChat's HTTP client: its chat requests are timed (the token requests are not).
std::shared_ptr<base::HttpClient> ChatHttpClient(const initialize::Config& cfg, frame::Metrics& metrics) {
  return std::make_shared<base::HttpClient>(base::HttpClientOptions{
      .ca_file = cfg.GigaChatCAFile,
      .observer = metrics.ObserveHttp(frame::kChatApi, [](const base::HttpRequest& req) {
        return req.url.ends_with("/chat/completions");
      })});
}

}  // namespace

absl::Status App::startComponents() {
  using Built = absl::StatusOr<App::Built>;
  using frame::Gives;
  using frame::Needs;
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
  // metrics; its period (zero for a part without a loop) is its loop's. A row
  // declares the parts it needs from earlier rows and those it gives to later
  // ones (frame/parts.h): it reaches nothing else another row built.
  struct Row {
    std::string_view name;
    std::chrono::nanoseconds period;
    std::vector<frame::PartType> needs;
    std::vector<frame::PartType> gives;
    std::function<Built(const Slot&)> build;
  };
  const Row table[] = {
      // The operator's endpoints, first so that they answer while the rest
      // starts ("starting") and are released last. The readiness pings reach
      // the database and Redis only while running, when every row was built.
      {"ops", {}, {}, cfg.MetricsAddr.empty() ? Gives::Of<>() : Gives::Of<OpsServer>(),
       [&](const Slot& s) -> Built {
         if (cfg.MetricsAddr.empty()) return App::Built{};
         auto ops = OpsServer::Start(
             cfg.MetricsAddr, *metrics_,
             OpsChecks{.phase = [this] { return phase_.load(); },
                       .pingPostgres = [this](const base::Context& ctx) { return parts_.Find<dal::DAL>()->Conn().Ping(ctx); },
                       .pingRedis = [this](const base::Context& ctx) { return parts_.Find<base::Redis>()->Ping(ctx); }},
             logger_);
         if (!ops.ok()) return fail("failed init metrics server", ops.status());
         std::shared_ptr<OpsServer> server = *std::move(ops);
         logger_->Info("Metrics server listening", {base::Str("addr", server->address())});
         s.gives.Give(server);
         return App::Built{.component = std::make_unique<frame::Resource>(std::string(s.name), [server](const base::Context&) {
           server->Stop();
           return absl::OkStatus();
         })};
       }},
      {"redis", {}, {}, Gives::Of<base::Redis>(), [&](const Slot& s) -> Built {
         auto redis = initialize::Redis(run_, cfg);
         if (!redis.ok()) return fail("failed init redis", redis.status());
         s.gives.Give(*redis);
         return App::Built{};
       }},
      {"minio", {}, {}, Gives::Of<storage::MinioClient>(), [&](const Slot& s) -> Built {
         auto minio = initialize::NewMinio(cfg);
         if (!minio.ok()) return fail("failed init minio", minio.status());
         s.gives.Give(*minio);
         return App::Built{};
       }},
      // The mail and customer clients; the one mail sender, shared by the lead
      // and respondent workers, with the mail API's recent verdicts.
      {"clients", {}, {}, Gives::Of<initialize::Clients, senders::MailLeadSender, answerwc::MailVerdicts>(),
       [&](const Slot& s) -> Built {
         auto clients = std::make_shared<initialize::Clients>(
             initialize::NewClients(cfg, metrics_->ObserveHttp(frame::kMailApi)));
         s.gives.Give(senders::NewMailLeadSender(clients->MailClient));
         s.gives.Give(clients);
         s.gives.Give(std::make_shared<answerwc::MailVerdicts>());
         return App::Built{};
       }},
      {"postgres", {}, Needs::Of<storage::MinioClient>(), Gives::Of<dal::DAL>(), [&](const Slot& s) -> Built {
         static_assert(initialize::kDefaultPostgresMaxConns == dal::kDefaultMaxConns);
         auto database = dal::New(run_, cfg.PostgresURL, s.needs.Shared<storage::MinioClient>(),
                                  dal::PoolOptions{.max_conns = cfg.PostgresMaxConns, .lock_timeout = cfg.DbLockTimeout});
         if (!database.ok()) return fail("failed init postgres", database.status());
         std::shared_ptr<dal::DAL> db = *std::move(database);
         s.gives.Give(db);
         // Closed once every component started after it has stopped.
         return App::Built{.component = std::make_unique<frame::Resource>(
                               std::string(s.name), [db](const base::Context& ctx) { return db->Close(ctx); })};
       }},
      // What the service needs of the database before any worker starts: the
      // tables of its own, found or created, and the schema's indexes, named
      // when missing.
      {"schema", {}, Needs::Of<dal::DAL>(), {}, [&](const Slot& s) -> Built {
         dal::DAL& db = s.needs.Get<dal::DAL>();
         // The Kafka consumers keep their applied offsets in the database (see
         // repository/offsets): without that table no purchase or task is applied.
         if (absl::Status st = atStart("failed init consumer offsets",
                                       [&db](const base::Context& ctx) { return db.Offsets().EnsureTable(ctx); });
             !st.ok()) {
           return st;
         }
         // The service still runs without the schema's indexes, but slowly: each
         // missing one is named.
         {
           auto [ictx, cancel] = base::WithTimeout(run_, kOffsetsTableBound);
           auto missing = db.Queries().MissingIndexes(ictx);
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
                                       [&db](const base::Context& ctx) { return db.Charges().EnsureTable(ctx); });
             !st.ok()) {
           return st;
         }
         // A purchase records there that the buyer's parked leads are owed back
         // (see repository/requeue): without that table no purchase is applied.
         if (absl::Status st = atStart("failed init parked lead requeues",
                                       [&db](const base::Context& ctx) { return db.Requeues().EnsureTable(ctx); });
             !st.ok()) {
           return st;
         }
         // A purchase whose buyer has no account yet waits there for it (see
         // repository/pending): without that table such a purchase is not kept.
         if (absl::Status st = atStart("failed init pending purchases",
                                       [&db](const base::Context& ctx) { return db.PendingPurchases().EnsureTable(ctx); });
             !st.ok()) {
           return st;
         }
         // A rewriting task set aside past its deadline goes there (see
         // repository/setaside).
         if (absl::Status st = atStart("failed init set-aside tasks",
                                       [&db](const base::Context& ctx) { return db.SetAside().EnsureTable(ctx); });
             !st.ok()) {
           return st;
         }
         return App::Built{};
       }},
      // The job that moves the buyers' parked leads back, the tariff consumer
      // (which wakes the job after each purchase), and the expiry worker.
      {"requeue", privilegewc::kRequeuePeriod, Needs::Of<base::Redis, dal::DAL>(),
       Gives::Of<privilegewc::RequeueWorker>(), [&](const Slot& s) -> Built {
         auto requeue = std::make_shared<privilegewc::RequeueWorker>(
             privilegewc::RequeueDeps{.Redis = s.needs.Get<base::Redis>(), .Requeues = s.needs.Get<dal::DAL>().Requeues(), .Period = s.period}, s.reporter);
         s.gives.Give(requeue);
         return Runs(s, requeue);
       }},
      // Polls continuously; the period is that of its liveness on /healthz.
      {frame::kTariffConsumer, std::chrono::seconds(10), Needs::Of<dal::DAL, privilegewc::RequeueWorker>(), {},
       [&](const Slot& s) -> Built {
         dal::DAL& db = s.needs.Get<dal::DAL>();
         auto tariffs = privilegewc::NewKafkaConsumerWorker(
             privilegewc::Config{.KafkaBroker = cfg.KafkaBrokers,
                                 .KafkaTopic = cfg.KafkaTopicTariff,
                                 .ServiceKey = cfg.ServiceName,
                                 .TickerInterval = std::chrono::nanoseconds::zero(),
                                 .Granted = [&requeue = s.needs.Get<privilegewc::RequeueWorker>()] { requeue.Wake(); }},
             db.Accounts(), db.Offsets(), s.reporter);
         if (!tariffs.ok()) return fail("Failed start privilege worker", tariffs.status());
         std::shared_ptr<privilegewc::KafkaConsumerWorker> w = *std::move(tariffs);
         return Runs(s, w, &w->client());
       }},
      {"pending_purchases", cfg.Periods.PendingPurchases, Needs::Of<dal::DAL>(), {}, [&](const Slot& s) -> Built {
         dal::DAL& db = s.needs.Get<dal::DAL>();
         return Runs(s, std::make_shared<privilegewc::PendingPurchaseWorker>(
                            privilegewc::PendingPurchaseDeps{.Accounts = db.Accounts(),
                                                             .Pending = db.PendingPurchases(),
                                                             .Period = s.period},
                            s.reporter));
       }},
      {"expiry", cfg.Periods.Expiry, Needs::Of<dal::DAL, initialize::Clients>(), {}, [&](const Slot& s) -> Built {
         return Runs(s, std::make_shared<privilegewc::CheckWorker>(
                            privilegewc::Deps{.PrivilegeDAL = s.needs.Get<dal::DAL>().Accounts(),
                                              .TickerInterval = s.period,
                                              .PrivilegeIDsDays = model::DayPrivilegeIDs(),
                                              .PrivilegeIDsCount = model::CountPrivilegeIDs(),
                                              .CustomerClient = *s.needs.Get<initialize::Clients>().CustomerClient},
                            s.reporter));
       }},
      // This process's name and heartbeat on the lead and respondent queues.
      {"instance", {}, Needs::Of<base::Redis>(), Gives::Of<answerwc::Instance>(), [&](const Slot& s) -> Built {
         s.gives.Give(std::make_shared<answerwc::Instance>(s.needs.Get<base::Redis>(), "", answerwc::HeartbeatTimes{},
                                                           cfg.QueueValueLimit));
         return App::Built{};
       }},
      // Lead notification and respondent mail workers, one instance of the
      // service on the shared queues.
      {"leads", cfg.Periods.LeadScan,
       Needs::Of<base::Redis, answerwc::Instance, dal::DAL, senders::MailLeadSender, initialize::Clients,
                 answerwc::MailVerdicts>(),
       Gives::Of<answerwc::SendToClient>(), [&](const Slot& s) -> Built {
         dal::DAL& db = s.needs.Get<dal::DAL>();
         auto w = answerwc::NewSendToClient(
             answerwc::DepsSendToClient{.Redis = s.needs.Get<base::Redis>(),
                                        .Instance = s.needs.Get<answerwc::Instance>(),
                                        .AccountRepo = db.Accounts(),
                                        .Charges = db.Charges(),
                                        .WorkerAnsRepo = db.Answers(),
                                        .LeadSenders = {&s.needs.Get<senders::MailLeadSender>()},
                                        .CustomerService = *s.needs.Get<initialize::Clients>().CustomerClient,
                                        .InFlight = cfg.LeadsInFlight,
                                        .DeadLetterTTL = cfg.DeadLetterTTL,
                                        .Verdicts = s.needs.Shared<answerwc::MailVerdicts>(),
                                        .MailRetry = {.limit = cfg.MailUnknownLimit,
                                                      .base = std::chrono::ceil<std::chrono::milliseconds>(
                                                          cfg.Periods.LeadScan)}},
             s.reporter);
         s.gives.Give(w);
         // Walks of its own: a walk that served both queues would run on one
         // job, and a slow mail API for one queue would hold up the other.
         auto walks = std::make_shared<answerwc::QueueWalks>(s.needs.Get<base::Redis>(),
                                                             s.needs.Get<answerwc::Instance>(), cfg.QueueSafetyScan);
         const size_t queue = walks->Add(s.period, [w] { return w->scanned(); });
         return Every(s, ScanStep([walks, queue, &metrics = s.reporter.metrics()](const base::Context& ctx) {
           walks->Tick(ctx, queue, metrics.QueueNotificationsLive());
         }));
       }},
      {"respondents", cfg.Periods.RespondentScan,
       Needs::Of<base::Redis, answerwc::Instance, dal::DAL, senders::MailLeadSender, answerwc::MailVerdicts>(),
       Gives::Of<answerwc::RespWorker>(), [&](const Slot& s) -> Built {
         dal::DAL& db = s.needs.Get<dal::DAL>();
         auto w = std::make_shared<answerwc::RespWorker>(
             answerwc::DepsRespWorker{.Redis = s.needs.Get<base::Redis>(),
                                      .Instance = s.needs.Get<answerwc::Instance>(),
                                      .QuizRepo = db.Quizzes(),
                                      .WorkerAnsRepo = db.Answers(),
                                      .MailClient = s.needs.Get<senders::MailLeadSender>(),
                                      .InFlight = cfg.LeadsInFlight,
                                      .DeadLetterTTL = cfg.DeadLetterTTL,
                                      .Verdicts = s.needs.Shared<answerwc::MailVerdicts>(),
                                      .MailRetry = {.limit = cfg.MailUnknownLimit,
                                                    .base = std::chrono::ceil<std::chrono::milliseconds>(
                                                        cfg.Periods.RespondentScan)}},
             s.reporter);
         s.gives.Give(w);
         // Walks of its own, like the lead queue's.
         auto walks = std::make_shared<answerwc::QueueWalks>(s.needs.Get<base::Redis>(),
                                                             s.needs.Get<answerwc::Instance>(), cfg.QueueSafetyScan);
         const size_t queue = walks->Add(s.period, [w] { return w->scanned(); });
         return Every(s, ScanStep([walks, queue, &metrics = s.reporter.metrics()](const base::Context& ctx) {
           walks->Tick(ctx, queue, metrics.QueueNotificationsLive());
         }));
       }},
      // Leads and copies taken as soon as Redis says they were written; the
      // scans above stay as the safety net.
      {"notify", {}, Needs::Of<base::Redis, answerwc::SendToClient, answerwc::RespWorker>(), {},
       [&](const Slot& s) -> Built {
         if (!cfg.QueueNotifications) return App::Built{};
         auto& leads = s.needs.Get<answerwc::SendToClient>();
         auto& respondents = s.needs.Get<answerwc::RespWorker>();
         std::vector<answerwc::NotifiedQueue> queues;
         queues.push_back(answerwc::NotifiedQueue{
             .prefix = "answer:",
             .parked = true,
             .take = [&leads](const base::Context& ctx, const std::vector<std::string>& keys,
                             const answerwc::MoreKeys& more) { leads.takeNotified(ctx, keys, more); }});
         queues.push_back(answerwc::NotifiedQueue{
             .prefix = "toRespondent:",
             .take = [&respondents](const base::Context& ctx, const std::vector<std::string>& keys,
                                   const answerwc::MoreKeys& more) {
               respondents.takeNotified(ctx, keys, more);
             }});
         auto n = std::make_shared<answerwc::QueueNotifications>(s.needs.Get<base::Redis>(), cfg.RedisDB, s.reporter,
                                                                 std::move(queues));
         return Runs(s, n);
       }},
      // GigaChat client with its token refresher, then the rewriting consumer.
      {"token", gigachat::kRefreshPeriod, Needs::Of<base::Redis>(), Gives::Of<gigachat::GigaChatClient>(),
       [&](const Slot& s) -> Built {
         auto gigaChat = gigachat::NewGigaChatClient(run_, gigachat::Deps{.Logger = logger_,
                                                                          .Client = ChatHttpClient(cfg, *metrics_),
                                                                          .BaseURL = cfg.GigaChatApiBaseURL,
                                                                          .AuthKey = cfg.GigaChatApiAuthKey,
                                                                          .RedisClient = s.needs.Shared<base::Redis>(),
                                                                          .OAuthURL = cfg.GigaChatOAuthURL});
         if (!gigaChat.ok()) return fail("failed init giga chat client", gigaChat.status());
         std::shared_ptr<gigachat::GigaChatClient> c = *gigaChat;
         s.gives.Give(c);
         return Every(s, [c](const base::Context& ctx) { return c->checkToken(ctx); },
                      frame::What::Logs("failed to update GigaChat token"));
       }},
      // Polling as tasks come (no period), its liveness is checked against
      // gigachatwc::kLivenessPeriod; a task set aside past its deadline goes
      // to a table of the service's own (schema).
      {frame::kRewritingConsumer,
       cfg.Periods.Rewriting > std::chrono::nanoseconds::zero() ? cfg.Periods.Rewriting
                                                                : std::chrono::nanoseconds(gigachatwc::kLivenessPeriod),
       Needs::Of<dal::DAL, gigachat::GigaChatClient>(), {}, [&](const Slot& s) -> Built {
         base::Print(base::diag::kRewritingInit, cfg.KafkaTopicGigaChat);
         dal::DAL& db = s.needs.Get<dal::DAL>();
         auto rewriting = gigachatwc::NewGigaChatTaskScheduler(gigachatwc::Deps{.KafkaBrokers = cfg.KafkaBrokers,
                                                                                .KafkaTopic = cfg.KafkaTopicGigaChat,
                                                                                .GigaChatClient = s.needs.Get<gigachat::GigaChatClient>(),
                                                                                .Reporter = s.reporter,
                                                                                .Questions = db.Questions(),
                                                                                .Offsets = db.Offsets(),
                                                                                .SetAside = db.SetAside(),
                                                                                .Period = cfg.Periods.Rewriting,
                                                                                .TaskDeadline = cfg.RewritingTaskDeadline});
         if (!rewriting.ok()) return fail("failed init giga chat task worker", rewriting.status());
         std::shared_ptr<gigachatwc::GigaChatTaskScheduler> w = *std::move(rewriting);
         return Runs(s, w, &w->kafkaClient());
       }},
      // Maintenance jobs.
      {"timeout", cfg.Periods.Deadline, Needs::Of<dal::DAL>(), {}, [&](const Slot& s) -> Built {
         return Every(s, [&jobs = s.needs.Get<dal::DAL>().Workers()](const base::Context& ctx) {
           return workers::Timeout(jobs, ctx);
         });
       }},
      {"shortstat", cfg.Periods.Statistics, Needs::Of<dal::DAL>(), {}, [&](const Slot& s) -> Built {
         return Every(s, [&jobs = s.needs.Get<dal::DAL>().Workers()](const base::Context& ctx) {
           return workers::ShortStat(jobs, ctx);
         });
       }},
      // The records of charged leads are kept for the retention, then forgotten.
      {"charges", workers::kLeadChargesPeriod, Needs::Of<dal::DAL>(), {}, [&](const Slot& s) -> Built {
         return Every(s, [&charges = s.needs.Get<dal::DAL>().Charges(), keep = cfg.LeadChargeRetention](
                             const base::Context& ctx) { return charges.Purge(ctx, keep).status(); });
       }},
  };

  for (const Row& row : table) {
    const frame::Needs needs(row.name, parts_, row.needs);
    if (absl::Status st = needs.Missing(); !st.ok()) return fail("failed init components", st);
    frame::Gives gives(row.name, parts_, row.gives);
    const Slot slot{.name = row.name,
                    .period = row.period,
                    .reporter = reporterFor(std::string(row.name)),
                    .needs = needs,
                    .gives = gives};
    Built built = row.build(slot);
    if (!built.ok()) return built.status();
    if (absl::Status st = gives.Missing(); !st.ok()) return fail("failed init components", st);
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
  // While the workers finish what they have in hand: the endpoints close at
  // once (their component's stop, last, then finds them closed).
  if (OpsServer* ops = parts_.Find<OpsServer>()) ops->Stop();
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
