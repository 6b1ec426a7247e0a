// The lead path under load: queued leads (10 answers each, one mail target, a
// counted privilege) taken by one scan of the lead worker against the real
// PostgreSQL and Redis and a local mail API stand-in, with the default number
// of leads in flight and with one, once with an instant mail API and once with
// one that takes 100 ms per request.
//
// Needs ZARVO_TEST_PG_URL and ZARVO_TEST_REDIS_ADDR (a throwaway stack, as
// `./run bench` starts). Usage: lead_path [leads] (default 2000).
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error_queue.h"
#include "base/logger.h"
#include "base/redis.h"
#include "common/clients/smtp.h"
#include "common/dal/dal.h"
#include "customer/customer_clients.h"
#include "fmt/format.h"
#include "service/answerwc/send_to_client.h"
#include "tests/support/env.h"
#include "tests/support/pgdb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kRedisDB = 9;

// A kB figure of /proc/self/status ("RssAnon", "VmHWM").
long StatusKB(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The mail API stand-in, in a process of its own so that its memory is not
// counted: answers 200 after `delay`, counts what it got, forgets the bodies.
class MailStandIn {
 public:
  MailStandIn() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      Serve(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &port_, sizeof port_) != sizeof port_) throw std::runtime_error("mail stand-in did not start");
    close(fds[0]);
  }
  ~MailStandIn() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/smtp/send"; }
  void SetDelay(std::chrono::milliseconds d) { Client().Put("/delay", std::to_string(d.count()), "text/plain"); }
  long Received() {
    auto r = Client().Get("/count");
    return r ? std::stol(r->body) : -1;
  }

 private:
  httplib::Client Client() const { return httplib::Client("127.0.0.1", port_); }

  static void Serve(int fd) {
    httplib::Server server;
    std::atomic<long> delayMs{0}, count{0};
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      if (long d = delayMs.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
      count++;
      res.status = 200;
    });
    server.Put("/delay", [&](const httplib::Request& req, httplib::Response&) { delayMs = std::stol(req.body); });
    server.Get("/count", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::to_string(count.load()), "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (write(fd, &port, sizeof port) != sizeof port) return;
    close(fd);
    server.listen_after_bind();
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

struct RunResult {
  double seconds = 0;
  long mails = 0;
  double roundTrips = 0;     // database round trips per lead
  double redisCommands = 0;  // Redis commands per lead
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

}  // namespace

int main(int argc, char** argv) {
  const int leads = argc > 1 ? std::atoi(argv[1]) : 2000;
  MailStandIn mail;  // forked before any thread starts
  auto ctx = base::Context::Background();

  // An owner with one mail target and enough counts, a quiz of 10 questions and
  // one finished session of 10 answers per lead.
  testsupport::TestDB db;
  db.Exec("INSERT INTO account (user_id) VALUES ('bench-owner')");
  std::string account = db.One("SELECT id FROM account");
  db.Exec("INSERT INTO privileges (privilegeid, account_id, privilege_name, amount, created_at) "
          "VALUES ('quizCnt', $1, 'quizCnt', 1000000000, now())",
          {account});
  std::string quiz = db.One("INSERT INTO quiz (accountid, name, config) VALUES ('bench-owner', $1, $2) RETURNING id",
                            {"Сколько стоит ремонт квартиры?", R"({"resultInfo":{"when":"email","theme":""}})"});
  db.Exec("INSERT INTO leadtarget (accountid, type, quizid, target) VALUES ('bench-owner', 'mail', 0, 'owner@bench.test')");
  db.Exec("INSERT INTO question (quiz_id, title, page) SELECT $1, 'Вопрос номер ' || n, n % 4 FROM generate_series(1, 10) n",
          {quiz});
  db.Exec("INSERT INTO answer (quiz_id, question_id, session, content) "
          "SELECT $1, q.id, 's-' || s, 'Ответ на вопрос ' || q.title FROM question q, generate_series(1, $2::int) s",
          {quiz, std::to_string(leads)});
  db.Exec("ANALYZE");

  auto dal = dal::New(ctx, db.URL(), nullptr);
  if (!dal.ok()) {
    std::fprintf(stderr, "database: %s\n", std::string(dal.status().message()).c_str());
    return 1;
  }
  if (absl::Status st = (*dal)->Charges().EnsureTable(ctx); !st.ok()) {
    std::fprintf(stderr, "database: %s\n", std::string(st.message()).c_str());
    return 1;
  }
  auto redis = std::make_shared<base::Redis>(base::RedisOptions{.addr = testsupport::RedisAddr(), .db = kRedisDB});
  int devnull = open("/dev/null", O_WRONLY);
  auto logger = *base::Logger::New({.production = true, .fd = devnull});
  auto customers = customer_clients::NewCustomersClient({.Logger = logger, .CustomerServiceHost = "127.0.0.1:1"});
  auto smtp = clients::NewSmtpClient(
      clients::Deps{.SmtpApiUrl = mail.URL(), .SmtpSender = "noreply@bench.test", .ApiKey = "bench-key"});
  auto sender = senders::NewMailLeadSender(smtp);
  base::ErrorQueue errq;
  frame::Reporter reporter(errq, nullptr);
  auto [drainCtx, stopDrain] = base::WithCancel(ctx);
  std::atomic<long> errors{0};
  std::thread drain([&, c = drainCtx] {
    while (errq.Receive(c)) errors++;
  });
  answerwc::Instance instance(*redis);
  auto worker = [&](int inFlight) {
    return std::make_unique<answerwc::SendToClient>(answerwc::DepsSendToClient{.Redis = *redis,
                                                                               .Instance = instance,
                                                                               .AccountRepo = (*dal)->Accounts(),
                                                                               .Charges = (*dal)->Charges(),
                                                                               .QuizRepo = (*dal)->Quizzes(),
                                                                               .WorkerAnsRepo = (*dal)->Answers(),
                                                                               .LeadSenders = {sender.get()},
                                                                               .CustomerService = *customers,
                                                                               .InFlight = inFlight},
                                                    reporter);
  };
  if (!redis->Ping(ctx).ok()) {
    std::fprintf(stderr, "redis: not reachable at %s\n", testsupport::RedisAddr().c_str());
    return 1;
  }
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
  auto run = [&](int inFlight) {
    redis->Do(ctx, {"FLUSHDB"}).IgnoreError();
    // Every run charges the same leads afresh.
    db.Exec("DELETE FROM zarvo_lead_charges");
    db.Exec("VACUUM ANALYZE zarvo_lead_charges");
    std::vector<std::vector<std::string>> sets;
    for (int i = 1; i <= leads; i++) {
      sets.push_back({"SET", fmt::format("answer:bench-{}", i),
                      fmt::format(R"({{"Session":"s-{}","QuizId":{},"content":"{{\"name\":\"Анна Смирнова\",)"
                                  R"(\"email\":\"anna@example.com\",\"phone\":\"+7 912 345-67-89\"}}",)"
                                  R"("CreatedAt":"2026-12-15T10:00:00+03:00"}})",
                                  i, quiz)});
    }
    redis->Pipeline(ctx, sets);
    redis->Do(ctx, {"CONFIG", "RESETSTAT"}).IgnoreError();
    const long mailsBefore = mail.Received();
    const int64_t tripsBefore = (*dal)->Conn().RoundTrips();
    std::fflush(stdout);
    dup2(devnull, 1);
    auto start = Clock::now();
    worker(inFlight)->processPendingAnswer(ctx);
    RunResult r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fflush(stdout);
    dup2(out, 1);
    r.mails = mail.Received() - mailsBefore;
    r.roundTrips = double((*dal)->Conn().RoundTrips() - tripsBefore) / leads;
    r.redisCommands = double(RedisCalls(*redis) - 1) / leads;  // less the INFO asking
    return r;
  };

  std::printf("lead_path: %d leads, 10 answers and one mail target each\n", leads);
  std::printf("%-12s %-10s %10s %10s %8s %12s %14s\n", "mail API", "in flight", "seconds", "leads/s", "mails",
              "db trips/lead", "redis cmds/lead");
  for (auto delay : {0ms, 100ms}) {
    mail.SetDelay(delay);
    RunResult byMode[2];
    int modes[2] = {answerwc::kDefaultInFlight, 1};
    for (int m = 0; m < 2; m++) {
      byMode[m] = run(modes[m]);
      const RunResult& r = byMode[m];
      std::printf("%-12s %-10d %10.2f %10.1f %8ld %12.2f %14.2f\n", delay.count() ? "100 ms" : "instant", modes[m],
                  r.seconds, leads / r.seconds, r.mails, r.roundTrips, r.redisCommands);
      std::fflush(stdout);
    }
    std::printf("%-12s ratio %d in flight / 1: %.1fx\n", delay.count() ? "100 ms" : "instant",
                answerwc::kDefaultInFlight, byMode[1].seconds / byMode[0].seconds);
  }
  sampling = false;
  sampler.join();
  std::printf("memory: idle anonymous %.1f MB, peak anonymous %.1f MB, peak resident (VmHWM) %.1f MB\n",
              idleAnonKB / 1024.0, peakAnonKB / 1024.0, StatusKB("VmHWM") / 1024.0);
  std::printf("errors reported: %ld\n", errors.load());
  stopDrain();
  drain.join();
  return errors.load() == 0 ? 0 : 1;
}
