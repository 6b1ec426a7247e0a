#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::stop_source source;
  absl::Status err;  // set once, when done
  std::optional<Clock::time_point> deadline;
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  void Finish(absl::Status why) {
    {
      std::lock_guard lk(mu);
      if (!err.ok()) return;
      err = std::move(why);
    }
    cv.notify_all();
    source.request_stop();
  }
};

namespace {

// One thread turns passed deadlines into cancellations, so waiters and stop
// callbacks see them without polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void Add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      q_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto weak = std::move(it->second);
      q_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->Finish(absl::DeadlineExceededError("context deadline exceeded"));
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> q_;
};

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
  s->deadline = deadline;
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> weak_parent = parent;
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
  if (deadline) {
    if (Clock::now() >= *deadline) {
      s->Finish(absl::DeadlineExceededError("context deadline exceeded"));
    } else {
      DeadlineTimer::Get().Add(*deadline, s);
    }
  }
  return s;
}

CancelFunc MakeCancel(const std::shared_ptr<Context::State>& s) {
  return [s] { s->Finish(absl::CancelledError("context canceled")); };
}

}  // namespace

Context Context::Background() {
  static auto* bg = new std::shared_ptr<State>(std::make_shared<State>());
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
