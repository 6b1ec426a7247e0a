// What the lead benches share: the mail API stand-in (with the time each
// lead's mail arrived), the CPU time of the stack's processes, and the seeded
// owners, quizzes and answers.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tests/support/pgdb.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// When the mail of each lead reached the stand-in, by lead number: slots in
// memory shared with the stand-in's process (the steady clock is the
// machine's, the same in both). A lead is numbered by the text
// "bench-lead-<n>." in its mail (its respondent's name).
class Receipts {
 public:
  static constexpr size_t kSlots = size_t{1} << 18;
  static constexpr std::string_view kMarker = "bench-lead-";

  Receipts() {
    void* m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap");
    shared_ = new (m) Shared();
  }
  ~Receipts() { munmap(shared_, sizeof(Shared)); }
  Receipts(const Receipts&) = delete;
  Receipts& operator=(const Receipts&) = delete;

  // In the stand-in: notes the first arrival of the lead whose mail `body` is.
  void Note(std::string_view body, Clock::time_point at) {
    const size_t m = body.find(kMarker);
    if (m == std::string_view::npos) return;
    size_t n = 0;
    const char* from = body.data() + m + kMarker.size();
    if (std::from_chars(from, body.data() + body.size(), n).ec != std::errc() || n >= kSlots) return;
    int64_t none = 0;
    if (!shared_->at[n].compare_exchange_strong(none, at.time_since_epoch().count())) shared_->again++;
  }
  // When lead `n`'s mail arrived first, if it did.
  std::optional<Clock::time_point> At(size_t n) const {
    const int64_t t = shared_->at[n].load();
    if (t == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(t));
  }
  // Mails of leads that had arrived before.
  long Again() const { return shared_->again.load(); }

 private:
  struct Shared {
    std::atomic<int64_t> at[kSlots];
    std::atomic<long> again;
  };
  static_assert(std::atomic<int64_t>::is_always_lock_free);
  Shared* shared_;
};

// The mail API stand-in, in a process of its own so that its memory is not
// counted: answers 200 after `delay`, counts what it got, forgets the bodies
// (noting, with `receipts`, when each lead's mail came).
// The real API runs on other machines; this one shares the bench's two cores,
// so it is one thread on epoll, with kept-alive connections as a production
// server keeps them, and costs the run as little as it can.
class MailStandIn {
 public:
  // With `receipts`, the time each lead's mail arrives is noted there.
  explicit MailStandIn(Receipts* receipts = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      Serve(fds[1], receipts);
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

  static void Serve(int fd, Receipts* receipts) {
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
            if (receipts != nullptr) receipts->Note(r->body, Clock::now());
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
inline double ProcCPU(pid_t pid, pid_t* parent = nullptr) {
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

inline pid_t PidFile(const std::string& path) {
  std::ifstream f(path);
  pid_t pid = -1;
  f >> pid;
  return pid;
}

// CPU seconds of the PostgreSQL server: the postmaster (with its ended
// backends) and its live children.
inline double PostgresCPU(pid_t postmaster) {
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

inline double SelfCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Seeds `owners` owners, each with a mail target and a quiz of 10 questions
// (quiz id = owner number + 1), and `leads` finished sessions "s-<n>" of 10
// answers spread over the quizzes in turn. One owner holds a counted
// privilege; of many, the even ones a counted and the odd ones an unlimited.
inline void Seed(testsupport::TestDB& db, int owners, int leads) {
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


}  // namespace bench
