// How long a lead waits for its mail, and what an idle instance costs, with
// the service binary as it is deployed: default periods, keyspace
// notifications on, the devstack's stand-ins for the customer service, Kafka
// and GigaChat, and the bench's own mail API stand-in, which notes when each
// lead's mail arrives.
//
// latency: leads (10 answers each, spread over a thousand owners, half of them
//   counted and half unlimited) are written to Redis at a steady 100 and then
//   1,000 a second for 15 s each, after an uncounted warm-up of 100 leads;
//   the writer sends every lead due in one pipeline, so that a busy machine
//   does not slow the rate. For each rate it prints p50, p99 and max of the
//   time from a lead's SET to its mail's arrival at the stand-in, the mails a
//   second, and the CPU the service, PostgreSQL and Redis used meanwhile, as
//   a share of one core; a p99 of 1 s or more fails the run.
// idle: a million unrelated keys in the service's Redis database, and a fresh
//   instance with nothing to do. It samples Redis's CPU (INFO cpu), the
//   service's (/proc) and the SCAN calls Redis ran (INFO commandstats) every
//   half second for one lead scan period and 35 s more. A run of intervals
//   with SCAN calls is a walk of the key space; the intervals without one
//   give the quiet cost. The first walk is the safety walk, which recurs once
//   per QUEUE_SAFETY_SCAN_PERIOD while notifications are live: the idle cost
//   is the quiet cost, plus that walk's cost (above the quiet rate) spread
//   over the safety period, plus any later walk in the window at the rate the
//   window shows it. Redis at 2% of a core or more, or the service at 1% or
//   more, fails the run.
// idle-full: the same, sampled until two lead scan periods after the second
//   walk is due, and the cost measured over one whole cycle, from the start of
//   the first walk to the start of the second, with no extrapolation.
//
// Needs ZARVO_TEST_PG_URL, ZARVO_TEST_REDIS_ADDR and ZARVO_STACK_DIR (a
// throwaway stack, as `./run bench` starts).
// Usage: lead_latency <zarvo-worker> <devstack> [latency] [idle | idle-full]
// (both latency and idle when no part is named).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/gotime.h"
#include "base/redis.h"
#include "bench/stack.h"
#include "fmt/chrono.h"
#include "fmt/format.h"
#include "service/initialize/config.h"
#include "tests/support/env.h"
#include "tests/support/pgdb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Clock;

// The service's Redis database here (lead_path uses 9).
constexpr uint64_t kRedisDB = 10;
constexpr int kOwners = 1000;
constexpr int kWarmUpLeads = 100;
struct Rate {
  int perSecond;
  int seconds;
};
constexpr Rate kRates[] = {{100, 15}, {1000, 15}};
// Waiting for the last mails of a run ends after this long without one.
constexpr auto kStall = 60s;
constexpr long kOtherKeys = 1000000;
constexpr auto kSample = 500ms;
// Start-up (connections, the Kafka groups, the GigaChat token) is left out of the quiet cost.
constexpr double kSettleSeconds = 10;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A setting's default as the service states it.
std::optional<std::chrono::nanoseconds> DefaultPeriod(std::string_view name) {
  for (const initialize::Setting& s : initialize::Settings()) {
    if (s.name != name) continue;
    auto d = base::ParseDuration(s.def);
    if (d.ok()) return *d;
  }
  return std::nullopt;
}

// A free loopback port (for the service's ops endpoints).
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(s, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

// KEY=VALUE lines of an address file.
std::map<std::string, std::string> ReadEnvFile(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A program run with exactly the environment `env`, in `dir`, its output to
// `log`; stopped with SIGTERM (SIGKILL after 15 s) when it goes, and killed
// with the bench if the bench dies first.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& dir,
        const fs::path& log)
      : log_(log) {
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> args, envs;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : envText) envs.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envs.push_back(nullptr);
    const std::string dirText = dir.string(), logText = log.string();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int out = open(logText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || chdir(dirText.c_str()) != 0) _exit(127);
      dup2(out, 1);
      dup2(out, 2);
      execve(args[0], args.data(), envs.data());
      _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork");
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  void Stop() {
    if (!Running()) return;
    kill(pid_, SIGTERM);
    for (auto until = Clock::now() + 15s; Clock::now() < until && Running();) std::this_thread::sleep_for(20ms);
    if (Running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
  }
  // The last lines of its output, for a failure.
  std::string Tail() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); i++) out += "  " + lines[i] + "\n";
    return out;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// One number of an INFO reply ("used_cpu_sys", "cmdstat_scan" calls).
double InfoField(const std::string& info, const std::string& name) {
  const size_t at = info.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  const size_t from = at + name.size() + 2;
  if (name.rfind("cmdstat_", 0) == 0) {
    const size_t calls = info.find("calls=", from);
    return calls == std::string::npos ? 0 : std::stod(info.substr(calls + 6));
  }
  return std::stod(info.substr(from));
}

struct RedisSample {
  double cpu = 0;    // seconds, user and system
  double scans = 0;  // SCAN calls since start
};
RedisSample SampleRedis(base::Redis& redis) {
  auto r = redis.Do(base::Context::Background(), {"INFO", "cpu", "commandstats"});
  if (!r.ok()) return {};
  const std::string info = "\n" + r->str;
  return {.cpu = InfoField(info, "used_cpu_sys") + InfoField(info, "used_cpu_user"),
          .scans = InfoField(info, "cmdstat_scan")};
}

// The service binary against the stack, the devstack and the mail stand-in.
struct Service {
  std::string binary;
  fs::path dir;
  std::map<std::string, std::string> env;
  int port = 0;  // the ops endpoints of the last instance started

  bool Ready() {
    httplib::Client ops("127.0.0.1", port);
    ops.set_connection_timeout(2s);
    ops.set_read_timeout(5s);
    auto r = ops.Get("/readyz");
    return r && r->status == 200;
  }
  // Starts an instance; with `ready`, waits until /readyz answers 200.
  std::unique_ptr<Child> Start(const std::string& name, bool ready) {
    port = FreePort();
    env["METRICS_ADDR"] = fmt::format("127.0.0.1:{}", port);
    auto c = std::make_unique<Child>(std::vector<std::string>{binary}, env, dir, dir / (name + ".log"));
    if (!ready) return c;
    for (auto until = Clock::now() + 180s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      if (!c->Running()) break;
      if (Ready()) return c;
    }
    std::fprintf(stderr, "lead_latency: the service did not get ready; its last lines:\n%s", c->Tail().c_str());
    return nullptr;
  }
};

// A lead of session "s-<n>" whose respondent is named "bench-lead-<n>.".
std::string Lead(long n) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format(R"({{"Session":"s-{}","QuizId":{},"content":"{{\"name\":\"{}{}.\",)"
                     R"(\"email\":\"anna@example.com\",\"phone\":\"+7 912 345-67-89\"}}",)"
                     R"("CreatedAt":"{:%Y-%m-%dT%H:%M:%S}+00:00"}})",
                     n, (n - 1) % kOwners + 1, bench::Receipts::kMarker, n, now);
}

struct Latency {
  long leads = 0, mailed = 0;
  double writtenPerSecond = 0;
  double p50 = 0, p99 = 0, max = 0;  // milliseconds, of the mailed
  double mailedPerSecond = 0;  // from the first write to the last mail
  double serviceCPU = 0, postgresCPU = 0, redisCPU = 0;  // % of a core over the same time
};

// Writes leads first..first+count-1 at `perSecond`, waits for their mails.
Latency Run(base::Redis& redis, const bench::Receipts& receipts, pid_t service, pid_t postmaster, long first,
            long count, int perSecond) {
  auto ctx = base::Context::Background();
  std::vector<Clock::time_point> written(count);
  const RedisSample redisBefore = SampleRedis(redis);
  const double serviceBefore = bench::ProcCPU(service), postgresBefore = bench::PostgresCPU(postmaster);
  const auto start = Clock::now() + 10ms;
  auto due = [&](long i) { return start + std::chrono::nanoseconds(1000000000LL * i / perSecond); };
  for (long i = 0; i < count;) {
    std::this_thread::sleep_until(due(i));
    // Every lead due by now goes in one write: a writer that fell behind
    // (a busy machine) catches up at once, and the rate holds.
    const auto now = Clock::now();
    std::vector<std::vector<std::string>> sets;
    for (; i < count && due(i) <= now; i++) {
      written[i] = now;
      sets.push_back({"SET", fmt::format("answer:bench-lat-{}", first + i), Lead(first + i)});
    }
    for (const auto& r : redis.Pipeline(ctx, sets)) {
      if (!r.ok()) std::fprintf(stderr, "lead_latency: SET: %s\n", std::string(r.status().message()).c_str());
    }
  }
  const auto lastWrite = Clock::now();
  long mailed = 0;
  auto last = Clock::now();
  for (auto progress = Clock::now(); mailed < count && Clock::now() - progress < kStall;) {
    std::this_thread::sleep_for(20ms);
    long now = 0;
    for (long i = 0; i < count; i++) now += receipts.At(first + i).has_value();
    if (now > mailed) {
      mailed = now;
      progress = last = Clock::now();
    }
  }
  const double wall = Seconds(last - start);
  Latency out{.leads = count, .mailed = mailed, .writtenPerSecond = count / Seconds(lastWrite - start)};
  out.mailedPerSecond = mailed / wall;
  out.serviceCPU = (bench::ProcCPU(service) - serviceBefore) / wall * 100;
  out.postgresCPU = (bench::PostgresCPU(postmaster) - postgresBefore) / wall * 100;
  out.redisCPU = (SampleRedis(redis).cpu - redisBefore.cpu) / wall * 100;
  std::vector<double> ms;
  for (long i = 0; i < count; i++) {
    if (auto at = receipts.At(first + i)) ms.push_back(std::chrono::duration<double, std::milli>(*at - written[i]).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    auto rank = [&](double q) { return ms[std::min(ms.size() - 1, size_t(std::ceil(q * double(ms.size()))) - 1)]; };
    out.p50 = rank(0.5);
    out.p99 = rank(0.99);
    out.max = ms.back();
  }
  return out;
}

int LatencyPart(Service& service, base::Redis& redis, const bench::Receipts& receipts, pid_t postmaster) {
  redis.Do(base::Context::Background(), {"FLUSHDB"}).IgnoreError();
  auto worker = service.Start("latency", true);
  if (!worker) return 1;
  // The notification connection subscribes after start-up: until then, leads wait for a scan.
  bool listening = false;
  for (auto until = Clock::now() + 30s; !listening && Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto r = redis.Do(base::Context::Background(), {"PUBSUB", "NUMPAT"});
    listening = r.ok() && r->integer > 0;
  }
  if (!listening) std::printf("\nthe service listens to no keyspace notifications: leads wait for the scans\n");
  long next = 1;
  const Latency warm = Run(redis, receipts, worker->pid(), postmaster, next, kWarmUpLeads, 50);
  next += kWarmUpLeads;
  if (warm.mailed < warm.leads) {
    std::fprintf(stderr, "lead_latency: %ld of %ld warm-up leads mailed; the service's last lines:\n%s", warm.mailed,
                 warm.leads, worker->Tail().c_str());
    return 1;
  }
  std::printf("\nlead latency: from each lead's SET to its mail at the stand-in (after a warm-up of %d leads)\n",
              kWarmUpLeads);
  std::printf("%-8s %6s %9s %9s %9s %9s %7s %9s   %7s %8s %5s   %s\n", "rate", "leads", "written/s", "p50 ms",
              "p99 ms", "max ms", "mailed", "mailed/s", "service", "postgres", "redis", "p99 under 1 s");
  std::printf("%-73s   %s\n", "", "(CPU, % of a core)");
  int status = 0;
  for (const Rate& rate : kRates) {
    const long count = long(rate.perSecond) * rate.seconds;
    const Latency l = Run(redis, receipts, worker->pid(), postmaster, next, count, rate.perSecond);
    next += count;
    std::printf("%-8s %6ld %9.1f %9.1f %9.1f %9.1f %7ld %9.1f   %7.1f %8.1f %5.1f   %s\n",
                fmt::format("{}/s", rate.perSecond).c_str(), l.leads, l.writtenPerSecond, l.p50, l.p99, l.max,
                l.mailed, l.mailedPerSecond, l.serviceCPU, l.postgresCPU, l.redisCPU,
                l.p99 < 1000 ? "within" : "over");
    if (l.p99 >= 1000) status = 1;
    std::fflush(stdout);
    if (l.mailed < l.leads) {
      std::printf("  %ld leads not mailed within %lld s of the last mail (p50/p99/max are of those mailed)\n",
                  l.leads - l.mailed, static_cast<long long>(kStall.count()));
      status = 1;
    }
  }
  if (receipts.Again() > 0) std::printf("  leads mailed more than once: %ld\n", receipts.Again());
  if (!worker->Running()) {
    std::fprintf(stderr, "lead_latency: the service stopped; its last lines:\n%s", worker->Tail().c_str());
    return 1;
  }
  return status;
}

struct Sample {
  double t;  // seconds since the instance started
  double redis, service, scans;
};

// Intervals (sample index i: from samples[i-1] to samples[i]) of one walk.
struct Walk {
  size_t from, to;  // intervals from..to, inclusive
  double start, seconds, scans, redis, service;  // the CPU above the quiet rate
};

struct Quiet {
  double seconds = 0, redis = 0, service = 0;  // CPU seconds per second
};

// The walks in `s` (runs of intervals with SCAN calls, one quiet interval
// apart at most, and the interval after, where the service still handles the
// last page), and the quiet rate of the other intervals after start-up.
std::pair<std::vector<Walk>, Quiet> Walks(const std::vector<Sample>& s) {
  std::vector<Walk> walks;
  for (size_t i = 1; i < s.size(); i++) {
    if (s[i].scans <= s[i - 1].scans) continue;
    if (!walks.empty() && i <= walks.back().to + 1) {
      walks.back().to = std::min(i + 1, s.size() - 1);
    } else {
      walks.push_back({.from = i, .to = std::min(i + 1, s.size() - 1)});
    }
  }
  std::vector<bool> walking(s.size(), false);
  for (const Walk& w : walks) std::fill(walking.begin() + long(w.from), walking.begin() + long(w.to) + 1, true);
  Quiet q;
  double redis = 0, service = 0;
  for (size_t i = 1; i < s.size(); i++) {
    if (walking[i] || s[i - 1].t < kSettleSeconds) continue;
    q.seconds += s[i].t - s[i - 1].t;
    redis += s[i].redis - s[i - 1].redis;
    service += s[i].service - s[i - 1].service;
  }
  if (q.seconds > 0) {
    q.redis = redis / q.seconds;
    q.service = service / q.seconds;
  }
  for (Walk& w : walks) {
    const Sample &a = s[w.from - 1], &b = s[w.to];
    w.start = a.t;
    w.seconds = b.t - a.t;
    w.scans = b.scans - a.scans;
    w.redis = b.redis - a.redis - q.redis * w.seconds;
    w.service = b.service - a.service - q.service * w.seconds;
  }
  return {walks, q};
}

void PrintWalk(const Walk& w) {
  std::printf("  walk at %5.1f s: %6.0f SCAN calls in %.1f s; above the quiet rate: Redis %.3f s, service %.3f s CPU\n",
              w.start, w.scans, w.seconds, w.redis, w.service);
}

void PrintCost(const char* what, double redisShare, double serviceShare) {
  std::printf("  %-46s Redis %.2f%%, service %.2f%% of a core  (bound: under 2%% and 1%%: %s)\n", what,
              redisShare * 100, serviceShare * 100,
              redisShare < 0.02 && serviceShare < 0.01 ? "within" : "over");
}

int IdlePart(Service& service, base::Redis& redis, bool full) {
  auto ctx = base::Context::Background();
  const auto leadPeriod = DefaultPeriod("LEAD_SCAN_PERIOD").value_or(30s);
  const auto safety = DefaultPeriod("QUEUE_SAFETY_SCAN_PERIOD");
  const double safetySeconds = safety ? Seconds(*safety) : 0;
  redis.Do(ctx, {"FLUSHDB"}).IgnoreError();
  // DEBUG POPULATE where the server allows it (./run bench's does), or MSETs of a thousand keys.
  if (!redis.Do(ctx, {"DEBUG", "POPULATE", std::to_string(kOtherKeys), "other"}).ok()) {
    for (long at = 0; at < kOtherKeys;) {
      std::vector<std::vector<std::string>> cmds;
      for (int c = 0; c < 100 && at < kOtherKeys; c++) {
        std::vector<std::string> mset{"MSET"};
        for (int k = 0; k < 1000 && at < kOtherKeys; k++, at++) {
          mset.push_back(fmt::format("other:{}", at));
          mset.push_back(fmt::format("value:{}", at));
        }
        cmds.push_back(std::move(mset));
      }
      redis.Pipeline(ctx, cmds);
    }
  }
  auto size = redis.Do(ctx, {"DBSIZE"});
  // idle-full: until two lead scan periods after the second walk is due.
  const double window = Seconds(leadPeriod) + 35 + (full ? safetySeconds + 2 * Seconds(leadPeriod) : 0);
  std::printf("\nidle cost: %lld unrelated keys in the service's database, a fresh instance with default settings, "
              "sampled every %.1f s for %.0f s\n",
              static_cast<long long>(size.ok() ? size->integer : -1), Seconds(kSample), window);
  std::fflush(stdout);

  const auto start = Clock::now();
  auto worker = service.Start("idle", false);
  std::vector<Sample> samples;
  for (int i = 0;; i++) {
    std::this_thread::sleep_until(start + i * kSample);
    const RedisSample r = SampleRedis(redis);
    samples.push_back({.t = Seconds(Clock::now() - start), .redis = r.cpu, .service = bench::ProcCPU(worker->pid()),
                       .scans = r.scans});
    if (samples.back().t >= window) break;
  }
  if (!worker->Running() || !service.Ready()) {
    std::fprintf(stderr, "lead_latency: the idle service is not ready; its last lines:\n%s", worker->Tail().c_str());
    return 1;
  }
  auto patterns = redis.Do(ctx, {"PUBSUB", "NUMPAT"});
  if (!patterns.ok() || patterns->integer == 0) std::printf("  the instance listened to no keyspace notifications\n");
  worker->Stop();

  // The extrapolated figure from the first lead period and 35 s.
  std::vector<Sample> first;
  for (const Sample& s : samples) {
    first.push_back(s);
    if (s.t >= Seconds(leadPeriod) + 35) break;
  }
  auto [walks, quiet] = Walks(first);
  for (const Walk& w : walks) PrintWalk(w);
  PrintCost(fmt::format("quiet (no walk, {:.0f} s after start-up):", quiet.seconds).c_str(), quiet.redis,
            quiet.service);
  int status = 0;
  if (walks.empty()) {
    std::printf("  no walk of the key space in the first %.0f s: the figure above has none "
                "(./run bench idle-full samples %.0f s more)\n",
                Seconds(leadPeriod) + 35, safetySeconds + 2 * Seconds(leadPeriod));
  } else if (!safety) {
    std::printf("  the service states no default QUEUE_SAFETY_SCAN_PERIOD: no extrapolation\n");
  } else {
    // The first walk recurs once per safety period; later walks in the
    // window recur at the rate the window shows them.
    const Walk& safetyWalk = walks.front();
    const double after = first.back().t - (safetyWalk.start + safetyWalk.seconds);
    double redisLater = 0, serviceLater = 0;
    for (size_t i = 1; i < walks.size(); i++) {
      redisLater += walks[i].redis;
      serviceLater += walks[i].service;
    }
    const double redisShare = quiet.redis + safetyWalk.redis / safetySeconds + redisLater / after;
    const double serviceShare = quiet.service + safetyWalk.service / safetySeconds + serviceLater / after;
    std::printf("  extrapolated: quiet + the first walk once per QUEUE_SAFETY_SCAN_PERIOD (%.0f s)%s\n", safetySeconds,
                walks.size() > 1 ? fmt::format(" + the {} later walk(s) once per {:.0f} s (as seen after the first)",
                                               walks.size() - 1, after)
                                       .c_str()
                                 : "");
    PrintCost("idle, extrapolated:", redisShare, serviceShare);
    if (redisShare >= 0.02 || serviceShare >= 0.01) status = 1;
  }
  if (full) {
    // One whole cycle, from the first walk's start to the second's: one walk
    // and the quiet time between them, as the service spaces them.
    const std::vector<Walk> all = Walks(samples).first;
    for (const Walk& w : all) {
      if (w.start >= first.back().t) PrintWalk(w);
    }
    if (all.size() < 2) {
      std::printf("  no second walk in %.0f s: nothing measured over a cycle\n", samples.back().t);
    } else {
      const Sample &from = samples[all[0].from - 1], &to = samples[all[1].from - 1];
      const double seconds = to.t - from.t;
      const double redisShare = (to.redis - from.redis) / seconds, serviceShare = (to.service - from.service) / seconds;
      PrintCost(fmt::format("idle, measured over one cycle ({:.0f} s):", seconds).c_str(), redisShare, serviceShare);
      if (redisShare >= 0.02 || serviceShare >= 0.01) status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lead_latency <zarvo-worker> <devstack> [latency] [idle | idle-full]\n");
    return 2;
  }
  std::set<std::string> parts(argv + 3, argv + argc);
  const bool all = parts.empty();
  bench::Receipts receipts;
  bench::MailStandIn mail(&receipts);  // forked before any thread starts

  const char* stackDir = std::getenv("ZARVO_STACK_DIR");
  const fs::path dir = fs::path(stackDir != nullptr ? stackDir : "/tmp") / "lead_latency";
  fs::create_directories(dir);
  const fs::path addresses = dir / "devstack.env";
  fs::remove(addresses);
  Child devstack({argv[2], "serve", addresses.string()}, {}, dir, dir / "devstack.log");
  for (auto until = Clock::now() + 60s; !fs::exists(addresses) && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  if (!fs::exists(addresses)) {
    std::fprintf(stderr, "lead_latency: the devstack did not start:\n%s", devstack.Tail().c_str());
    return 1;
  }

  testsupport::TestDB db;
  bench::Seed(db, kOwners, kWarmUpLeads + 100 * 15 + 1000 * 15);
  base::Redis redis(base::RedisOptions{.addr = testsupport::RedisAddr(), .db = kRedisDB});
  Service service{.binary = argv[1], .dir = dir, .env = ReadEnvFile(addresses)};
  service.env["API_URL"] = mail.URL();
  service.env["MAIL_API_KEY"] = "bench-key";
  service.env["POSTGRES_URL"] = db.URL();
  service.env["REDIS_HOST"] = testsupport::RedisAddr();
  service.env["REDIS_DB"] = std::to_string(kRedisDB);
  // As deployed (deploy/kubernetes/config.env); everything else at its default.
  service.env["IS_PROD_LOG"] = "true";

  int status = 0;
  const pid_t postmaster = bench::PidFile(std::string(stackDir != nullptr ? stackDir : "") + "/pg/postmaster.pid");
  if (all || parts.count("latency")) status |= LatencyPart(service, redis, receipts, postmaster);
  if (all || parts.count("idle") || parts.count("idle-full")) {
    status |= IdlePart(service, redis, parts.count("idle-full") > 0);
  }
  redis.Do(base::Context::Background(), {"FLUSHDB"}).IgnoreError();
  return status;
}
