// What a mail API verdict means for the lead or respondent copy it was about,
// beyond the kind its reply was given (common/clients/smtp.h).
//
// A malformed request. A reply that calls the request malformed (kBadData:
// 400, 413, 422) drops the entry only when the entry is at fault. A peer that
// rejects every request so (a request format it stopped taking, a proxy, a
// size limit every mail now passes) must not wipe the queues:
//  - The replies that judged a mail (accepted, or malformed) are kept, the
//    last kVerdictWindow of them, over both queues (one MailVerdicts per
//    process). When at least kRejectsAllMin of them, and kRejectsAllPercent
//    percent, call the mail malformed, the peer rejects everything: the entry
//    is kept as for a refusal (a use spent for it given back) and its error
//    is re-tagged kRejectedAll, its own kind in the metrics.
//  - Otherwise the first malformed reply to an entry only holds it: it is kept
//    as for a refusal, and the time goes into its progress (held_since).
//  - A later malformed reply drops it (reported, dead-lettered) once the API
//    accepted some other mail after it was held: the API takes mail, and not
//    this one. Until then it stays held, however often it is refused.
// So a peer that rejects everything drops nothing, however long, and however
// many entries were refused before the window filled; an entry refused for
// its own data is dropped at its next try after any other mail went out.
//
// An unknown outcome. A send whose outcome is unknown (kOutcomeUnknown: a
// time-out or lost connection after the request went out whole, 500, 502,
// 504) may have mailed: its charge stays, and the entry is tried again after
// a delay of its own, kept in its progress (retry_at): base, 2 base, 4 base,
// ... up to max; with the scan period as base it skips 1, 2, 4, ... scans. The
// `limit`-th unknown outcome sets it aside: dead-lettered with its last error,
// and counted (zarvo_mail_set_aside_total). A send that was surely not carried
// out (no connection, 429, 503, a refusal) keeps the entry for the next scan,
// as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "service/answerwc/claim.h"

namespace answerwc {

inline constexpr size_t kVerdictWindow = 20;
inline constexpr size_t kRejectsAllMin = 5;
inline constexpr size_t kRejectsAllPercent = 80;

// Unknown outcomes an entry meets before it is set aside, when the setting
// does not say otherwise.
inline constexpr int kDefaultUnknownLimit = 10;

struct UnknownRetry {
  int limit = kDefaultUnknownLimit;
  std::chrono::milliseconds base{std::chrono::seconds(30)};
  std::chrono::milliseconds max{std::chrono::hours(1)};

  // The wait after the `n`-th unknown outcome (n >= 1).
  std::chrono::milliseconds DelayAfter(int n) const;
};

// The mail API's recent verdicts on mails. Safe for concurrent use.
class MailVerdicts {
 public:
  // The reply to one send: accepted (OK) or the request called malformed
  // (kBadData). Other failures say nothing of the mail and are not kept.
  void Record(const absl::Status& st);
  // True when the peer calls (nearly) every mail malformed now.
  bool RejectsAll() const;
  // True when a mail was accepted after `sinceMs` (Unix ms).
  bool AcceptedSince(int64_t sinceMs) const;

 private:
  mutable absl::Mutex mu_;
  std::deque<bool> malformed_ ABSL_GUARDED_BY(mu_);  // the last kVerdictWindow, oldest first
  int64_t lastAcceptedMs_ ABSL_GUARDED_BY(mu_) = 0;
};

// What one send means for its entry.
enum class MailFate {
  kDone,     // accepted
  kRetry,    // not carried out (or refused by a peer that rejects everything): try at the next scan
  kHeld,     // called malformed, not (yet) the entry's fault: kept, held_since noted
  kUnknown,  // may have gone out: kept with its charge, tried again after its delay
  kDrop,     // no retry mends it
};

struct Judged {
  MailFate fate = MailFate::kDone;
  absl::Status st;  // the send's error, re-tagged kRejectedAll when the peer rejects everything
};

// Judges the result `st` of one send for an entry whose progress is `p`
// (nullptr for a mail of no entry, a reminder), recording it in `verdicts`.
Judged JudgeSend(MailVerdicts& verdicts, const absl::Status& st, const Progress* p);

// Unix milliseconds now.
int64_t NowUnixMs();

// Notes in `p` what the sends of one handling came to (`held`: some were
// held; `unknown`: some had an unknown outcome) for the next handling; true
// when the entry is to be set aside (its `rules.limit`-th unknown outcome).
bool NoteFates(Progress& p, bool held, bool unknown, const UnknownRetry& rules, int64_t nowMs);

// True while the entry waits out the delay of its last unknown outcome.
inline bool Waiting(const Progress& p, int64_t nowMs) { return p.retryAtMs > nowMs; }

}  // namespace answerwc
