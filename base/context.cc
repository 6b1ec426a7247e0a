#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {

// Where a context waits in the deadline timer: its deadline and a number of its own.
struct TimerKey {
  Clock::time_point at;
  uint64_t id = 0;
};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::stop_source source;
  absl::Status err;  // set once, when done
  std::optional<Clock::time_point> deadline;
  // Background only: never done, so its children need no link to it.
  bool never_done = false;
  // Set before the state is shared, while its deadline waits in the timer.
  std::optional<TimerKey> timer;
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  ~State();
  void Finish(absl::Status why);
};

namespace {

// One thread turns passed deadlines into cancellations, so waiters and stop
// callbacks see them without polling. A context that ends first (cancelled,
// or gone) takes its deadline out at once: the timer holds only the deadlines
// of live contexts, however many statements and writes a second start and end.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  // A number for the next deadline added, unique in the process.
  static uint64_t NextId() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }
  void Add(const TimerKey& key, std::weak_ptr<Context::State> s) {
    bool sooner = false;
    {
      std::lock_guard lk(mu_);
      q_.emplace(key.at, Waiting{key.id, std::move(s)});
      // The timer thread sleeps until its earliest deadline; only one still
      // earlier needs to wake it.
      sooner = key.at < sleeping_until_;
      if (sooner) sleeping_until_ = key.at;
    }
    if (sooner) cv_.notify_one();
  }
  void Remove(const TimerKey& key) {
    std::lock_guard lk(mu_);
    auto [from, to] = q_.equal_range(key.at);
    for (auto it = from; it != to; ++it) {
      if (it->second.id == key.id) {
        q_.erase(it);
        return;
      }
    }
  }
  size_t Pending() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  struct Waiting {
    uint64_t id;
    std::weak_ptr<Context::State> state;
  };

  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        sleeping_until_ = Clock::time_point::max();
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        // A deadline added meanwhile that is still earlier wakes the wait.
        // A copy: the entry may be removed while the lock is let go.
        sleeping_until_ = it->first;
        const Clock::time_point until = sleeping_until_;
        cv_.wait_until(lk, until);
        continue;
      }
      auto weak = std::move(it->second.state);
      q_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->Finish(absl::DeadlineExceededError("context deadline exceeded"));
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Waiting> q_;
  // What the timer thread waits for (max: only a notification).
  Clock::time_point sleeping_until_ = Clock::time_point::min();
};

}  // namespace

Context::State::~State() {
  if (timer && err.ok()) DeadlineTimer::Get().Remove(*timer);
}

void Context::State::Finish(absl::Status why) {
  {
    std::lock_guard lk(mu);
    if (!err.ok()) return;
    err = std::move(why);
  }
  if (timer) DeadlineTimer::Get().Remove(*timer);
  cv.notify_all();
  source.request_stop();
}

size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
  s->deadline = deadline;
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> weak_parent = parent;
  if (!parent->never_done) {
    s->parent_link.emplace(parent->source.get_token(), std::function<void()>([weak, weak_parent] {
                             auto child = weak.lock();
                             auto par = weak_parent.lock();
                             if (!child) return;
                             absl::Status why = absl::CancelledError("context canceled");
                             if (par) {
                               std::lock_guard lk(par->mu);
                               if (!par->err.ok()) why = par->err;
                             }
                             child->Finish(why);
                           }));
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      s->Finish(absl::DeadlineExceededError("context deadline exceeded"));
    } else {
      // Known before the timer holds it: the timer thread may end the context at once.
      s->timer = TimerKey{.at = *deadline, .id = DeadlineTimer::NextId()};
      DeadlineTimer::Get().Add(*s->timer, s);
    }
  }
  return s;
}

CancelFunc MakeCancel(const std::shared_ptr<Context::State>& s) {
  return [s] { s->Finish(absl::CancelledError("context canceled")); };
}

}  // namespace

Context Context::Background() {
  static auto* bg = new std::shared_ptr<State>([] {
    auto s = std::make_shared<State>();
    s->never_done = true;
    return s;
  }());
  return Context(*bg);
}

bool Context::Done() const { return s_->source.stop_requested(); }

absl::Status Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, until, [&] { return !s_->err.ok(); });
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return !s_->err.ok(); });
}

std::stop_token Context::StopToken() const { return s_->source.get_token(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> d;
  if (deadline != Clock::time_point::max()) d = deadline;
  auto s = NewChild(parent.state(), d);
  return {Context(s), MakeCancel(s)};
}

}  // namespace base
