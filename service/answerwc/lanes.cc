/*
 * Runs a scan's entries on up to count_ threads, each started only when needed. capacity_ bounds
 * the entries waiting plus those in hand. Room and Submit block the scan's thread on roomFreed_,
 * and lanes take entries off queue_ when woken on entryReady_. The stop callback records the first
 * stop time, and Finish gives the entries in hand kStopGrace from it before cancelling work_.
 */
#include "service/answerwc/lanes.h"

#include <algorithm>
#include <utility>

#include "absl/time/time.h"

namespace answerwc {

Lanes::Lanes(const base::Context& scan, int count, Run run, PutBack putBack, size_t waiting)
    : scan_(scan),
      work_(base::WithCancel(base::Context::Background())),
      run_(std::move(run)),
      putBack_(std::move(putBack)),
      count_(static_cast<size_t>(std::max(count, 1))),
      capacity_(count_ + waiting),
      onStop_(scan.StopToken(), OnStop{this}) {}

Lanes::~Lanes() { Finish(); }

void Lanes::OnStop::operator()() const {
  absl::MutexLock lock(&lanes->mu_);
  if (!lanes->stopAt_) lanes->stopAt_ = base::Clock::now();
  lanes->roomFreed_.SignalAll();
}

size_t Lanes::Room(size_t want) {
  want = std::clamp<size_t>(want, 1, capacity_);
  absl::MutexLock lock(&mu_);
  auto free = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // The min keeps the subtraction from wrapping should queue_ plus busy_ ever pass capacity_.
    return capacity_ - std::min(capacity_, queue_.size() + busy_);
  };
  while (free() < want && !scan_.Done()) roomFreed_.Wait(&mu_);
  return scan_.Done() ? 0 : free();
}

bool Lanes::Submit(Entry& e) {
  absl::MutexLock lock(&mu_);
  while (queue_.size() + busy_ >= capacity_ && !scan_.Done()) roomFreed_.Wait(&mu_);
  if (scan_.Done()) return false;
  queue_.push_back(std::move(e));
  // A thread is added only while fewer exist than entries queued or busy. With count 4, the first
  // entry starts one lane; a second starts another, since queued plus busy is then 2.
  if (threads_.size() < count_ && threads_.size() < queue_.size() + busy_) {
    threads_.emplace_back([this] { lane(); });
  }
  entryReady_.Signal();
  return true;
}

void Lanes::lane() {
  mu_.Lock();
  for (;;) {
    while (queue_.empty() && !closing_) entryReady_.Wait(&mu_);
    if (queue_.empty()) break;
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    busy_++;
    mu_.Unlock();
    // Checked after taking the entry, so an entry queued before the stop is put back rather than
    // started.
    if (scan_.Done()) {
      putBack_(e);  // handed over, never started
    } else {
      run_(work_.first, e);
    }
    mu_.Lock();
    busy_--;
    roomFreed_.Signal();
  }
  mu_.Unlock();
}

void Lanes::awaitIdle() {
  auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return queue_.empty() && busy_ == 0; };
  while (!idle() && !stopAt_) roomFreed_.Wait(&mu_);
  if (idle()) return;
  // Stopped: the entries in hand get the grace, then their calls are cut.
  const base::Clock::time_point cut = *stopAt_ + kStopGrace;
  for (auto now = base::Clock::now(); !idle() && now < cut; now = base::Clock::now()) {
    roomFreed_.WaitWithTimeout(&mu_, absl::FromChrono(cut - now));
  }
  if (idle()) return;
  // After the grace, cancelling work_ cuts the outside calls. The final wait has no deadline.
  mu_.Unlock();
  work_.second();
  mu_.Lock();
  while (!idle()) roomFreed_.Wait(&mu_);
}

void Lanes::Finish() {
  if (finished_) return;
  finished_ = true;
  {
    absl::MutexLock lock(&mu_);
    awaitIdle();
    closing_ = true;
    entryReady_.SignalAll();
  }
  for (auto& t : threads_) t.join();
  work_.second();
}

}  // namespace answerwc
