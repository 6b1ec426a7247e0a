#include "common/dal/pg_pool.h"

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <utility>

#include "common/dal/pg_errors.h"
#include "common/dal/pg_internal.h"
#include "fmt/format.h"

namespace dal {

namespace {

// Idle connections kept for reuse; more are closed when released. Above any
// usual POSTGRES_MAX_CONNS, so every connection the pool opened stays open,
// its statements prepared, between leads.
constexpr size_t kMaxIdle = 40;

// Link settings for a connection string that leaves them out: give up on a
// connect after 10 s, probe an idle link after 10 s (3 probes 5 s apart), and
// drop a link whose sent data stays unacknowledged for 30 s. libpq applies
// the keepalives and tcp_user_timeout to its cancel requests too.
constexpr std::pair<const char*, const char*> kLinkDefaults[] = {
    {"connect_timeout", "10"},  {"keepalives", "1"},       {"keepalives_idle", "10"},
    {"keepalives_interval", "5"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"},
};

}  // namespace

absl::StatusOr<std::shared_ptr<Pool>> Pool::Open(const std::string& conninfo, PoolOptions opts) {
  if (opts.max_conns < 1) return absl::InvalidArgumentError("the pool needs room for at least one connection");
  if (opts.statement_timeout <= std::chrono::nanoseconds::zero()) {
    return absl::InvalidArgumentError("the default statement bound must be positive");
  }
  if (opts.lock_timeout < std::chrono::nanoseconds::zero()) {
    return absl::InvalidArgumentError("the lock wait must not be negative");
  }
  char* errmsg = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (parsed == nullptr) {
    if (errmsg) PQfreemem(errmsg);
    // The parser's message may quote pieces of the text, secrets included: leave it out.
    return absl::InvalidArgumentError("cannot parse the PostgreSQL connection string");
  }
  // What the string sets (in either form), then the link defaults it leaves
  // out, unless libpq's environment variable for one is set.
  std::vector<std::pair<std::string, std::string>> params;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) params.emplace_back(o->keyword, o->val);
  }
  for (const auto& [key, value] : kLinkDefaults) {
    bool set = false;
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) != key) continue;
      set = o->val != nullptr || (o->envvar != nullptr && std::getenv(o->envvar) != nullptr);
    }
    if (!set) params.emplace_back(key, value);
  }
  PQconninfoFree(parsed);
  return std::shared_ptr<Pool>(new Pool(std::move(params), opts));
}

Pool::Pool(std::vector<std::pair<std::string, std::string>> params, PoolOptions opts)
    : params_(std::move(params)),
      opts_(opts),
      lockTimeout_(std::to_string(std::chrono::ceil<std::chrono::milliseconds>(opts.lock_timeout).count()) + "ms") {
  for (const auto& [k, v] : params_) {
    keys_.push_back(k.c_str());
    vals_.push_back(v.c_str());
  }
  keys_.push_back(nullptr);
  vals_.push_back(nullptr);
}

Pool::~Pool() { Close().IgnoreError(); }

absl::StatusOr<std::unique_ptr<Pool::Conn>> Pool::Acquire(const base::Context& ctx) {
  Bound b(ctx, opts_.statement_timeout);
  return Acquire(b);
}

absl::StatusOr<std::unique_ptr<Pool::Conn>> Pool::Acquire(const Bound& b) {
  if (b.Done()) return b.Err();
  {
    // A release, a close or the end of the deadline wakes the wait. Set before
    // the lock: a stop come already runs it at once.
    std::stop_callback wake(b.ctx().StopToken(), [this] {
      absl::MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    absl::MutexLock lock(&mu_);
    for (;;) {
      if (closed_) return ErrPoolClosed();
      while (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        if (PQstatus(c->pg) == CONNECTION_OK) {
          busy_++;
          return c;
        }
        open_--;
      }
      if (open_ < opts_.max_conns) {
        open_++;  // this caller's connection, from now on
        busy_++;
        break;
      }
      if (b.Done()) {
        if (absl::IsCancelled(b.ctx().Err())) return b.Err();
        return TimedOut(fmt::format("timed out waiting for a free database connection: all {} in use",
                                    opts_.max_conns));
      }
      while (!closed_ && idle_.empty() && open_ >= opts_.max_conns && !b.ctx().Done()) cv_.Wait(&mu_);
    }
  }
  auto fail = [&](absl::Status st) {
    absl::MutexLock lock(&mu_);
    busy_--;
    open_--;
    cv_.SignalAll();
    return st;
  };
  auto pg = Connect(b, keys_, vals_);
  if (!pg.ok()) return fail(pg.status());
  auto c = std::make_unique<Conn>();
  c->pg = *pg;
  round_trips_++;
  bool broken = false;
  // Times and texts are read in one fixed form, whatever the database's own
  // settings; a lock held elsewhere is waited for at most the pool's lock wait.
  auto set = Execute(b, c->pg,
                     "SELECT set_config('TimeZone', 'UTC', false), set_config('DateStyle', 'ISO, MDY', false), "
                     "set_config('client_encoding', 'UTF8', false), set_config('lock_timeout', $1, false)",
                     {lockTimeout_}, broken);
  if (!set.ok()) {
    c.reset();
    return fail(set.status());
  }
  return c;
}

void Pool::Release(std::unique_ptr<Conn> c, bool broken) {
  std::unique_ptr<Conn> drop;
  {
    absl::MutexLock lock(&mu_);
    busy_--;
    if (broken || closed_ || idle_.size() >= kMaxIdle) {
      open_--;
      drop = std::move(c);
    } else {
      idle_.push_back(std::move(c));
    }
    // One connection came free (or room for one): one waiter takes it. A
    // closing pool wakes everyone, its Close among them.
    if (closed_) {
      cv_.SignalAll();
    } else {
      cv_.Signal();
    }
  }
}

absl::StatusOr<Result> Pool::Run(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args,
                                 std::string_view name) {
  // One deadline for the whole statement: the wait for a connection, opening
  // it, preparing and running.
  Bound b(ctx, opts_.statement_timeout);
  auto c = Acquire(b);
  if (!c.ok()) return c.status();
  bool broken = false;
  absl::StatusOr<Result> r;
  if (name.empty()) {
    round_trips_++;
    r = Execute(b, (*c)->pg, sql, args, broken);
  } else {
    // A fixed statement is parsed once per connection, then run by its name.
    std::string key(name);
    if (!(*c)->prepared.contains(key)) {
      round_trips_++;
      auto p = Execute(b, (*c)->pg, sql, {}, broken, Step::kPrepare, key);
      if (!p.ok()) {
        Release(*std::move(c), broken);
        return p.status();
      }
      (*c)->prepared.insert(key);
    }
    round_trips_++;
    r = Execute(b, (*c)->pg, sql, args, broken, Step::kRunPrepared, key);
  }
  Release(*std::move(c), broken);
  return r;
}

absl::Status Pool::Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args) {
  return Run(ctx, sql, args).status();
}

absl::StatusOr<Result> Pool::Query(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args) {
  return Run(ctx, sql, args);
}

absl::StatusOr<Result> Pool::QueryPrepared(const base::Context& ctx, std::string_view name, std::string_view sql,
                                           const std::vector<Param>& args) {
  return Run(ctx, sql, args, name);
}

absl::Status Pool::Ping(const base::Context& ctx) { return Run(ctx, ";", {}).status(); }

absl::Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    absl::MutexLock lock(&mu_);
    closed_ = true;
    cv_.SignalAll();  // callers waiting for a connection give up
    while (busy_ != 0) cv_.Wait(&mu_);
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
  return absl::OkStatus();
}

int Pool::OpenConnections() {
  absl::MutexLock lock(&mu_);
  return open_;
}

int64_t Pool::RoundTrips() const { return round_trips_.load(); }

}  // namespace dal
