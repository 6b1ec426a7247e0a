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
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error_queue.h"
#include "base/http.h"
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

// The mail API stand-in, in a process of its own so that its memory is not
// counted: answers 200 after `delay`, counts what it got, forgets the bodies.
// The real API runs on other machines; this one shares the bench's two cores,
// so it is one thread on epoll, with kept-alive connections as a production
// server keeps them, and costs the run as little as it can.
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
  pid_t pid() const { return pid_; }
  void SetDelay(std::chrono::milliseconds d) { Client().Put("/delay", std::to_string(d.count()), "text/plain"); }
  long Received() {
    auto r = Client().Get("/count");
    return r ? std::stol(r->body) : -1;
  }

 private:
  httplib::Client Client() const { return httplib::Client("127.0.0.1", port_); }

  // One whole request at the head of `in`: its method, path, body and length
  // in bytes; nullopt while it has not all arrived.
  struct Request {
    std::string method, path, body;
    size_t size = 0;
  };
  static std::optional<Request> Parse(const std::string& in) {
    const size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return std::nullopt;
    Request r;
    const size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
    r.method = in.substr(0, sp1);
    r.path = in.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    for (size_t line = in.find("\r\n") + 2; line < head;) {
      const size_t eol = in.find("\r\n", line);
      std::string name = in.substr(line, in.find(':', line) - line);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length")
        length = std::stoul(in.substr(line + name.size() + 1, eol - line - name.size() - 1));
      line = eol + 2;
    }
    if (in.size() < head + 4 + length) return std::nullopt;
    r.body = in.substr(head + 4, length);
    r.size = head + 4 + length;
    return r;
  }

  static void Serve(int fd) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener, 1024) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    const int port = ntohs(addr.sin_port);
    if (write(fd, &port, sizeof port) != sizeof port) return;
    close(fd);
    const int ep = epoll_create1(0);
    epoll_event ev{.events = EPOLLIN, .data = {.fd = listener}};
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    epoll_event tev{.events = EPOLLIN, .data = {.fd = timer}};
    epoll_ctl(ep, EPOLL_CTL_ADD, timer, &tev);
    std::unordered_map<int, std::string> pending;  // what each connection sent so far
    // Connections whose (empty) answer the delay holds back, by when it is due.
    std::multimap<Clock::time_point, int> due;
    long delayMs = 0, count = 0;
    auto reply = [](int c, const std::string& body) {
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      // A few bytes: the socket buffer takes them whole.
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
    };
    epoll_event events[64];
    char buf[65536];
    std::optional<Clock::time_point> armed;  // when the timer fires next
    for (;;) {
      // The earliest held answer is due when the timer fires: to the
      // microsecond, as a server that sleeps per request would answer.
      std::optional<Clock::time_point> next;
      if (!due.empty()) next = due.begin()->first;
      if (next != armed) {
        itimerspec at{};  // zero: disarmed
        if (next) {
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch()).count();
          at.it_value.tv_sec = ns / 1000000000;
          at.it_value.tv_nsec = std::max<long>(ns % 1000000000, 1);
        }
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr);
        armed = next;
      }
      const int n = epoll_wait(ep, events, 64, -1);
      for (auto now = Clock::now(); !due.empty() && due.begin()->first <= now; due.erase(due.begin())) {
        reply(due.begin()->second, std::string());
      }
      for (int i = 0; i < n; i++) {
        const int c = events[i].data.fd;
        if (c == timer) {
          uint64_t expirations;
          (void)!read(timer, &expirations, sizeof expirations);
          armed.reset();  // fired: set again for what is still held
          continue;
        }
        if (c == listener) {
          for (int a; (a = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            const int one = 1;
            setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event cev{.events = EPOLLIN, .data = {.fd = a}};
            epoll_ctl(ep, EPOLL_CTL_ADD, a, &cev);
            pending[a];
          }
          continue;
        }
        std::string& in = pending[c];
        bool closed = false;
        for (;;) {
          const ssize_t got = recv(c, buf, sizeof buf, 0);
          if (got > 0) {
            in.append(buf, static_cast<size_t>(got));
            continue;
          }
          closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        while (auto r = Parse(in)) {
          in.erase(0, r->size);
          std::string body;
          if (r->method == "PUT" && r->path == "/delay") {
            delayMs = std::stol(r->body);
          } else if (r->method == "GET" && r->path == "/count") {
            body = std::to_string(count);
          } else if (r->method == "POST") {
            count++;
            if (delayMs > 0) {
              due.emplace(Clock::now() + std::chrono::milliseconds(delayMs), c);
              continue;
            }
          }
          reply(c, body);
        }
        if (closed) {
          epoll_ctl(ep, EPOLL_CTL_DEL, c, nullptr);
          close(c);
          pending.erase(c);
          // Its held answers go nowhere: the number may name a new connection soon.
          std::erase_if(due, [c](const auto& d) { return d.second == c; });
        }
      }
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// CPU seconds used so far by a process (with its reaped children) from /proc.
double ProcCPU(pid_t pid, pid_t* parent = nullptr) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  // Fields from the state on: state ppid ... utime(12) stime(13) cutime(14) cstime(15).
  if (fields.size() < 16) return 0;
  if (parent != nullptr) *parent = std::stoi(fields[1]);
  const double ticks = double(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12]) + std::stod(fields[13]) + std::stod(fields[14])) / ticks;
}

pid_t PidFile(const std::string& path) {
  std::ifstream f(path);
  pid_t pid = -1;
  f >> pid;
  return pid;
}

// CPU seconds of the PostgreSQL server: the postmaster (with its ended
// backends) and its live children.
double PostgresCPU(pid_t postmaster) {
  if (postmaster <= 0) return 0;
  double total = ProcCPU(postmaster);
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      pid_t parent = -1;
      if (pid <= 0 || pid == postmaster) continue;
      const double cpu = ProcCPU(pid, &parent);
      if (parent == postmaster) total += cpu;
    }
    closedir(d);
  }
  return total;
}

double SelfCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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

// Seeds `owners` owners, each with a mail target and a quiz of 10 questions
// (quiz id = owner number + 1), and `leads` finished sessions "s-<n>" of 10
// answers spread over the quizzes in turn. One owner holds a counted
// privilege; of many, the even ones a counted and the odd ones an unlimited.
void Seed(testsupport::TestDB& db, int owners, int leads) {
  const std::string n = std::to_string(owners);
  db.Exec("INSERT INTO account (user_id) SELECT 'owner-' || o FROM generate_series(0, $1::int - 1) o", {n});
  db.Exec("INSERT INTO privileges (privilegeid, account_id, privilege_name, amount, created_at) "
          "SELECT CASE WHEN $1::int = 1 OR o % 2 = 0 THEN 'quizCnt' ELSE 'quizUnlimTime' END, a.id, 'bench', "
          "CASE WHEN $1::int = 1 OR o % 2 = 0 THEN 1000000000 ELSE 3650 END, now() "
          "FROM generate_series(0, $1::int - 1) o JOIN account a ON a.user_id = 'owner-' || o",
          {n});
  db.Exec("INSERT INTO quiz (accountid, name, config) SELECT 'owner-' || o, 'Сколько стоит ремонт квартиры?', "
          "'{\"resultInfo\":{\"when\":\"email\",\"theme\":\"\"}}' FROM generate_series(0, $1::int - 1) o ORDER BY o",
          {n});
  db.Exec("INSERT INTO leadtarget (accountid, type, quizid, target) "
          "SELECT 'owner-' || o, 'mail', 0, 'owner-' || o || '@bench.test' FROM generate_series(0, $1::int - 1) o",
          {n});
  db.Exec("INSERT INTO question (quiz_id, title, page) "
          "SELECT q.id, 'Вопрос номер ' || k, k % 4 FROM quiz q, generate_series(1, 10) k ORDER BY q.id, k");
  db.Exec("INSERT INTO answer (quiz_id, question_id, session, content) "
          "SELECT q.quiz_id, q.id, 's-' || s, 'Ответ на вопрос ' || q.title "
          "FROM generate_series(1, $1::int) s JOIN question q ON q.quiz_id = (s - 1) % $2::int + 1",
          {std::to_string(leads), n});
  db.Exec("ANALYZE");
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
