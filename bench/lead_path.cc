// The lead path under load: queued leads (10 answers each, one mail target)
// taken by one scan of the lead worker against the real PostgreSQL and Redis
// and a local mail API stand-in, with the default number of leads in flight
// and with one, once with an instant mail API and once with one that takes
// 100 ms per request. Two shapes: one owner with a counted privilege who
// receives every lead, and leads spread over a thousand owners and quizzes
// (half of them counted, half unlimited).
//
// For each run it prints leads/s, database round trips and Redis commands per
// lead (those the service sent, and in brackets those Redis ran, the read
// script's own calls included), and the CPU time per lead of this process
// (the service's work), of PostgreSQL, of Redis and of the mail stand-in; for
// the instant, fully
// parallel run of each shape the statements' mean time and shared blocks per
// call (pg_stat_statements, when the server preloads it as `./run bench`'s
// does).
//
// Needs ZARVO_TEST_PG_URL, ZARVO_TEST_REDIS_ADDR and ZARVO_STACK_DIR (a
// throwaway stack, as `./run bench` starts). Usage: lead_path [leads] (default 2000).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error_queue.h"
#include "base/http.h"
#include "base/logger.h"
#include "base/redis.h"
#include "bench/stack.h"
#include "common/clients/smtp.h"
#include "common/dal/dal.h"
#include "customer/customer_clients.h"
#include "fmt/format.h"
#include "service/answerwc/send_to_client.h"
#include "tests/support/env.h"
#include "tests/support/pgdb.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::MailStandIn;
using bench::ProcCPU;
using bench::PidFile;
using bench::PostgresCPU;
using bench::SelfCPU;
using bench::Seed;

constexpr uint64_t kRedisDB = 9;
// Leads of the scan that opens the pool's connections before a shape's runs.
constexpr int kWarmUpLeads = 200;

// A kB figure of /proc/self/status ("RssAnon", "VmHWM").
long StatusKB(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// CPU seconds of each process of the stack.
struct CPU {
  double service = 0, postgres = 0, redis = 0, mail = 0;
};

struct RunResult {
  double seconds = 0;
  long mails = 0;
  double roundTrips = 0;     // database round trips per lead
  double redisCommands = 0;  // Redis commands the service sent per lead
  double redisRun = 0;       // commands Redis ran per lead, its scripts' calls included
  CPU cpuPerLead;            // CPU milliseconds per lead
};

// Total calls of every command since the last CONFIG RESETSTAT.
long RedisCalls(base::Redis& redis) {
  auto r = redis.Do(base::Context::Background(), {"INFO", "commandstats"});
  if (!r.ok()) return -1;
  long total = 0;
  size_t pos = 0;
  while ((pos = r->str.find("calls=", pos)) != std::string::npos) {
    pos += 6;
    total += std::stol(r->str.substr(pos));
  }
  return total;
}

// The statements of the lead path by their share of the database's time: name,
// calls per lead, mean milliseconds and shared blocks per call.
void PrintStatements(testsupport::TestDB& db, int leads) {
  testsupport::Rows rows;
  try {
    rows = db.Exec(
        "SELECT coalesce(substring(query from '-- name: (\\w+)'), left(regexp_replace(query, '\\s+', ' ', 'g'), 40)), "
        "calls, mean_exec_time, (shared_blks_hit + shared_blks_read)::float8 / calls "
        "FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
        "AND query NOT LIKE '%pg_stat_statements%' AND calls >= $1 ORDER BY total_exec_time DESC LIMIT 10",
        {std::to_string(leads / 10)});
  } catch (const std::exception& e) {
    std::printf("  statements: pg_stat_statements is not loaded (%s)\n", e.what());
    return;
  }
  std::printf("  %-28s %10s %10s %14s\n", "statement", "calls/lead", "mean ms", "blocks/call");
  for (const auto& r : rows) {
    std::printf("  %-28s %10.2f %10.3f %14.1f\n", r[0].value_or("?").c_str(), std::stod(r[1].value_or("0")) / leads,
                std::stod(r[2].value_or("0")), std::stod(r[3].value_or("0")));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int leads = argc > 1 ? std::atoi(argv[1]) : 2000;
  MailStandIn mail;  // forked before any thread starts
  auto ctx = base::Context::Background();
  const char* dir = std::getenv("ZARVO_STACK_DIR");
  const std::string stackDir = dir != nullptr ? dir : "";
  const pid_t postmaster = PidFile(stackDir + "/pg/postmaster.pid");
  const pid_t redisPid = PidFile(stackDir + "/redis.pid");
  auto stackCPU = [&] {
    return CPU{.service = SelfCPU(), .postgres = PostgresCPU(postmaster), .redis = redisPid > 0 ? ProcCPU(redisPid) : 0,
               .mail = ProcCPU(mail.pid())};
  };

  auto redis = std::make_shared<base::Redis>(base::RedisOptions{.addr = testsupport::RedisAddr(), .db = kRedisDB});
  if (!redis->Ping(ctx).ok()) {
    std::fprintf(stderr, "redis: not reachable at %s\n", testsupport::RedisAddr().c_str());
    return 1;
  }
  int devnull = open("/dev/null", O_WRONLY);
  auto customers = customer_clients::NewCustomersClient({.CustomerServiceHost = "127.0.0.1:1"});
  // Keeps idle connections for the lanes of both scans, as the service's mail client does.
  auto smtp = clients::NewSmtpClient(clients::Deps{
      .SmtpApiUrl = mail.URL(),
      .SmtpSender = "noreply@bench.test",
      .ApiKey = "bench-key",
      .HttpClient = std::make_shared<base::HttpClient>(
          base::HttpClientOptions{.max_idle = 2 * static_cast<size_t>(answerwc::kDefaultInFlight)})});
  auto sender = senders::NewMailLeadSender(smtp);
  base::ErrorQueue errq;
  frame::Reporter reporter(errq, nullptr);
  auto [drainCtx, stopDrain] = base::WithCancel(ctx);
  std::atomic<long> errors{0};
  std::thread drain([&, c = drainCtx] {
    while (errq.Receive(c)) errors++;
  });
  answerwc::Instance instance(*redis);

  const long idleAnonKB = StatusKB("RssAnon");
  std::atomic<long> peakAnonKB{idleAnonKB};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      long v = StatusKB("RssAnon");
      if (v > peakAnonKB) peakAnonKB = v;
      std::this_thread::sleep_for(5ms);
    }
  });

  // The diagnostic lines of the worker go nowhere while it runs.
  std::fflush(stdout);
  const int out = dup(1);
  std::printf("lead_path: %d leads, 10 answers and one mail target each\n", leads);
  const struct {
    const char* name;
    int owners;
  } shapes[] = {{"one owner, counted", 1}, {"1000 owners, half counted", 1000}};
  for (const auto& shape : shapes) {
    testsupport::TestDB db;
    Seed(db, shape.owners, leads);
    db.Exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    auto dal = dal::New(ctx, db.URL(), nullptr);
    if (!dal.ok()) {
      std::fprintf(stderr, "database: %s\n", std::string(dal.status().message()).c_str());
      return 1;
    }
    if (absl::Status st = (*dal)->Charges().EnsureTable(ctx); !st.ok()) {
      std::fprintf(stderr, "database: %s\n", std::string(st.message()).c_str());
      return 1;
    }
    auto worker = [&](int inFlight) {
      return std::make_unique<answerwc::SendToClient>(answerwc::DepsSendToClient{.Redis = *redis,
                                                                                 .Instance = instance,
                                                                                 .AccountRepo = (*dal)->Accounts(),
                                                                                 .Charges = (*dal)->Charges(),
                                                                                 .WorkerAnsRepo = (*dal)->Answers(),
                                                                                 .LeadSenders = {sender.get()},
                                                                                 .CustomerService = *customers,
                                                                                 .InFlight = inFlight},
                                                      reporter);
    };
    auto run = [&](int inFlight, int n) {
      redis->Do(ctx, {"FLUSHDB"}).IgnoreError();
      // Every run charges the same leads afresh.
      db.Exec("DELETE FROM zarvo_lead_charges");
      db.Exec("VACUUM ANALYZE zarvo_lead_charges");
      std::vector<std::vector<std::string>> sets;
      for (int i = 1; i <= n; i++) {
        sets.push_back({"SET", fmt::format("answer:bench-{}", i),
                        fmt::format(R"({{"Session":"s-{}","QuizId":{},"content":"{{\"name\":\"Анна Смирнова\",)"
                                    R"(\"email\":\"anna@example.com\",\"phone\":\"+7 912 345-67-89\"}}",)"
                                    R"("CreatedAt":"2026-12-15T10:00:00+03:00"}})",
                                    i, (i - 1) % shape.owners + 1)});
      }
      redis->Pipeline(ctx, sets);
      redis->Do(ctx, {"CONFIG", "RESETSTAT"}).IgnoreError();
      try {
        db.Exec("SELECT pg_stat_statements_reset()");
      } catch (const std::exception&) {
        // not loaded: the statements are not listed
      }
      const long mailsBefore = mail.Received();
      const int64_t tripsBefore = (*dal)->Conn().RoundTrips();
      const int64_t commandsBefore = redis->Commands();
      std::fflush(stdout);
      dup2(devnull, 1);
      const CPU cpuBefore = stackCPU();
      auto start = Clock::now();
      worker(inFlight)->processPendingAnswer(ctx);
      RunResult r;
      r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const CPU cpuAfter = stackCPU();
      std::fflush(stdout);
      dup2(out, 1);
      r.mails = mail.Received() - mailsBefore;
      r.roundTrips = double((*dal)->Conn().RoundTrips() - tripsBefore) / n;
      r.redisCommands = double(redis->Commands() - commandsBefore) / n;
      r.redisRun = double(RedisCalls(*redis) - 1) / n;  // less the INFO asking
      const double ms = 1000.0 / n;
      r.cpuPerLead = CPU{.service = (cpuAfter.service - cpuBefore.service) * ms,
                         .postgres = (cpuAfter.postgres - cpuBefore.postgres) * ms,
                         .redis = (cpuAfter.redis - cpuBefore.redis) * ms,
                         .mail = (cpuAfter.mail - cpuBefore.mail) * ms};
      return r;
    };

    // A long-running service has its connections open and its statements
    // prepared: a first scan, not counted, does that here.
    run(answerwc::kDefaultInFlight, std::min(leads, kWarmUpLeads));
    std::printf("\n%s (after a warm-up scan of %d leads)\n", shape.name, std::min(leads, kWarmUpLeads));
    std::printf("%-10s %-9s %8s %8s %6s %10s %11s %9s   %s\n", "mail API", "in flight", "seconds", "leads/s", "mails",
                "db trips", "redis cmds", "(run)", "CPU ms per lead: service postgres redis mail-stand-in");
    for (auto delay : {0ms, 100ms}) {
      mail.SetDelay(delay);
      RunResult byMode[2];
      int modes[2] = {answerwc::kDefaultInFlight, 1};
      for (int m = 0; m < 2; m++) {
        // One lead at a time against a slow API takes minutes and says nothing new.
        if (delay.count() > 0 && modes[m] == 1 && leads > 300) continue;
        byMode[m] = run(modes[m], leads);
        const RunResult& r = byMode[m];
        std::printf("%-10s %-9d %8.2f %8.1f %6ld %10.2f %11.2f %9.2f   %.3f %.3f %.3f %.3f\n",
                    delay.count() ? "100 ms" : "instant", modes[m], r.seconds, leads / r.seconds, r.mails, r.roundTrips,
                    r.redisCommands, r.redisRun, r.cpuPerLead.service, r.cpuPerLead.postgres, r.cpuPerLead.redis,
                    r.cpuPerLead.mail);
        std::fflush(stdout);
        if (delay.count() == 0 && m == 0) PrintStatements(db, leads);
      }
    }
  }
  sampling = false;
  sampler.join();
  std::printf("\nmemory: idle anonymous %.1f MB, peak anonymous %.1f MB, peak resident (VmHWM) %.1f MB\n",
              idleAnonKB / 1024.0, peakAnonKB / 1024.0, StatusKB("VmHWM") / 1024.0);
  std::printf("errors reported: %ld\n", errors.load());
  stopDrain();
  drain.join();
  return errors.load() == 0 ? 0 : 1;
}
