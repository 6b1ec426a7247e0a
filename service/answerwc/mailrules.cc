/*
 * Turns the result of each mail send into a fate for its queue entry and notes that fate in the
 * entry's progress. JudgeSend first records the result in the shared MailVerdicts, then judges the
 * result against the recent verdicts. NoteFates afterwards stores the held time, the count of
 * unknown outcomes and the next try time. MailVerdicts keeps its verdict window and last
 * acceptance time under one mutex.
 */
#include "service/answerwc/mailrules.h"

#include <algorithm>

#include "base/errors.h"

namespace answerwc {

// Doubles from base but stops once the delay reaches max, which also keeps a large n from
// overflowing. With 30 s and 1 h, n=1 gives 30 s and n=3 gives 120 s; at n=9 the loop stops at
// 3840 s and min clamps it to 3600 s.
std::chrono::milliseconds UnknownRetry::DelayAfter(int n) const {
  std::chrono::milliseconds d = base;
  for (int i = 1; i < n && d < max; i++) d *= 2;
  return std::min(d, max);
}

void MailVerdicts::Record(const absl::Status& st) {
  const bool malformed = !st.ok() && base::KindOf(st) == base::ErrorKind::kBadData;
  // Other failures return before the lock, so they neither shift the window nor count as
  // acceptances.
  if (!st.ok() && !malformed) return;
  absl::MutexLock lock(&mu_);
  malformed_.push_back(malformed);
  if (malformed_.size() > kVerdictWindow) malformed_.pop_front();
  if (!malformed) lastAcceptedMs_ = std::max(lastAcceptedMs_, NowUnixMs());
}

bool MailVerdicts::RejectsAll() const {
  absl::MutexLock lock(&mu_);
  const size_t bad = static_cast<size_t>(std::count(malformed_.begin(), malformed_.end(), true));
  // A full window with 16 of 20 malformed gives 1600 >= 1600, so it rejects all; 4 of 4 malformed
  // stays under kRejectsAllMin.
  return bad >= kRejectsAllMin && bad * 100 >= malformed_.size() * kRejectsAllPercent;
}

bool MailVerdicts::AcceptedSince(int64_t sinceMs) const {
  absl::MutexLock lock(&mu_);
  return lastAcceptedMs_ > sinceMs;
}

Judged JudgeSend(MailVerdicts& verdicts, const absl::Status& st, const Progress* p) {
  verdicts.Record(st);
  if (st.ok()) return {MailFate::kDone, st};
  const auto kind = base::KindOf(st);
  if (kind == base::ErrorKind::kOutcomeUnknown) return {MailFate::kUnknown, st};
  if (kind == base::ErrorKind::kBadData && p != nullptr) {
    if (verdicts.RejectsAll()) return {MailFate::kRetry, base::WithKind(st, base::ErrorKind::kRejectedAll)};
    // A heldSinceMs of 0 means never held, so a first malformed reply always holds rather than
    // drops.
    if (p->heldSinceMs > 0 && verdicts.AcceptedSince(p->heldSinceMs)) return {MailFate::kDrop, st};
    return {MailFate::kHeld, st};
  }
  return {base::RetryLater(st) ? MailFate::kRetry : MailFate::kDrop, st};
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool NoteFates(Progress& p, bool held, bool unknown, const UnknownRetry& rules, int64_t nowMs) {
  // Only the first hold time is kept; later holds leave it as it is.
  if (held && p.heldSinceMs == 0) p.heldSinceMs = nowMs;
  if (!unknown) return false;
  p.unknown++;
  p.retryAtMs = nowMs + rules.DelayAfter(p.unknown).count();
  return p.unknown >= rules.limit;
}

}  // namespace answerwc
