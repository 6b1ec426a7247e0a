// The scan shared by the two Redis-fed mail workers: walk the queued keys with
// SCAN, claim the entries that the lanes start soon (claim.h: each is renamed
// to a claim key of this instance), handle them side by side (lanes.h), and
// settle each claim once handled: removed when done, renamed back to its key
// when it must be tried again. The workers plug in only their handling.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/redis.h"
#include "service/answerwc/instance.h"
#include "service/frame/reporter.h"

namespace answerwc {

// Entries handled side by side when the setting does not say otherwise.
inline constexpr int kDefaultInFlight = 16;
// Keys SCAN looks at per call.
inline constexpr int64_t kScanCount = 1000;
// How long the entries in hand may go on after the service was told to stop
// (inside its 10 s shutdown budget).
inline constexpr std::chrono::seconds kStopGrace{5};

// What becomes of an entry after it was handled; each but kDone is counted
// in the metrics (frame::EntryOutcome).
enum class Disposition {
  kDelivered,  // mailed: its claim is removed
  kParked,     // moved under its owner's key by the handler (Claim::MoveTo)
  kKeep,       // renamed back to its key for the next scan
  kDrop,       // bad data that no retry mends, reported (Claim::Drop): its claim is removed, and its
               // dead letter written first when they are kept
  kDone,       // nothing more to do here (another instance has it): its claim, if still ours, is removed
};

// Dead letters: with a TTL set, an entry dropped as bad data is also kept, for
// that long, under "dead:<queue key>" as a JSON object: "key", "value" (the
// entry's text; "value_base64" instead when it is not UTF-8; null when the
// key held no text), "reason" (the report) and "time" (RFC 3339, UTC). A value
// over the limit is not kept whole: "length" (its bytes) and "value_prefix"
// (its first bytes; "value_prefix_base64" when they are not UTF-8) instead.
inline constexpr char kDeadLetterPrefix[] = "dead:";

// The bound of settling a claim (renaming it back, to a parked key, deleting
// it): short, and apart from the scan's context, so it works while the service
// stops too.
inline constexpr std::chrono::seconds kWriteBackTimeout{5};

// An entry claimed by this instance: its queue key, the value that was under
// it, whether its claim key has the charged form of earlier versions, and its
// delivery progress (claim.h) when some was kept.
struct Entry {
  std::string key;
  std::string value;
  bool charged = false;
  std::optional<std::string> progress;
};

class Claim;
class Claims;

struct ScanMessages {
  std::string pattern;  // "answer:*"
  // The walk also counts the parked entries of this queue ("<account ID>:<queue
  // key>") for the metrics, in the same SCAN.
  bool countsParked = false;
  // SCAN failed. With `keysLineOnly` only the message is printed (no error text).
  std::string keysFailed;
  bool keysLineOnly = false;
  // Claiming or reading entries failed.
  std::string getDelFailed;
  // The entries' delivery progress is read with them (Claim::DoneTargets).
  bool progress = false;
};

// The contexts an entry is handled under.
struct EntryContext {
  // For outside calls (database, mail API, customer service). It outlives the
  // stop of the scan by kStopGrace, so the entry in hand is finished rather
  // than cut.
  base::Context work;
  // The scan's own context, done at the stop: reports are handed over under it
  // so none waits for a reader that has gone.
  base::Context scan;
};

using EntryHandler = std::function<Disposition(const EntryContext& ctx, Claim& claim)>;

// Hands the claimed entry `e` to `handle` and settles its claim afterwards
// (its value's bytes then go back to the instance's budget),
// unless the handler settled it itself (Claim::MoveTo): kKeep renames it back
// to its key (a failed rename reported as "Error setting redis value"), kDrop
// writes its dead letter (when kept) and removes it, the others remove it; a
// fault escaping `handle` prints "recovering from panic or error setting redis
// value <fault>" and puts it back without a report. The outcome is counted.
void HandleEntry(const EntryContext& ctx, Claims& claims, frame::Reporter& reporter, const EntryHandler& handle,
                 Entry e);

// The queue's name in the metrics: its key prefix without the colon ("answer").
std::string QueueLabel(std::string_view prefix);

// One queue's part in a scan (ScanQueues): its messages, reporter, lanes,
// dead letters and handler.
struct ScannedQueue {
  ScanMessages msgs;
  frame::Reporter* reporter = nullptr;
  int inFlight = kDefaultInFlight;
  std::chrono::milliseconds deadLetterTTL{0};
  EntryHandler handle;
};

// The one SCAN MATCH pattern of a walk that serves the queues with these key
// prefixes: "*<prefix>*" for one; for several, the glob whose characters are,
// position by position, those of the prefixes' ends (for "answer:" and
// "toRespondent:", "*[ao]n[sd][we][en][rt]:*"). Every queue key, parked key and
// claim key of those queues matches it; the walk sorts the keys out.
std::string WalkPattern(const std::vector<std::string>& prefixes);

// One scan of the queues `queues` (each `msgs.pattern`, "<prefix>*") by
// `instance`, all in one walk of the key space.
//
// It starts the instance's heartbeat for each queue (Instance::Start, in the
// order given; a failure is reported with that queue's `msgs.keysFailed`, and
// that queue is not scanned), then pages through the key space with SCAN MATCH
// WalkPattern and sorts each page out by queue:
//  - queued keys: whenever its lanes can take kClaimBatch entries it claims as
//    many as they start at once or as soon as a lane is free (Claims::Take,
//    failures reported with `msgs.getDelFailed`), and hands each entry to
//    `handle` on one of `inFlight` Lanes (one after another, in the order
//    taken, when it is 1), to be settled by HandleEntry;
//  - claims of other instances: those whose heartbeat is gone go back to their
//    queue keys and are claimed with the page's (Claims::RecoverGone);
//  - claims of this instance, but for those of this scan: leftovers of an
//    earlier run (the instance's runs of a queue take turns), handled like
//    claimed entries (Claims::RecoverOwn);
//  - with `msgs.countsParked`, the queue's parked entries ("<account
//    ID>:<queue key>") are counted for the metrics.
// A failed SCAN is reported with each queue's `msgs.keysFailed` and ends the
// scan; a failed claim connection or a heartbeat that may have lapsed ends the
// scan of the queue concerned.
//
// Once `ctx` is done nothing more is claimed: entries claimed but not started
// are renamed back without a report, the entries in hand are finished under
// their `work` context (cut kStopGrace after the stop), and the call returns
// when they are settled.
//
// Values longer than the instance's value limit are dropped unread (see Claims).
// Dropped entries leave dead letters when `deadLetterTTL` is above zero. The
// scan's duration goes to the metrics of each queue, and so does the number
// of queued (and, with `msgs.countsParked`, parked) keys its walk saw when it
// saw them all.
void ScanQueues(const base::Context& ctx, base::Redis& redis, Instance& instance,
                const std::vector<ScannedQueue>& queues);

// Takes the queued entries under `keys` (those of the queue `msgs.pattern`;
// others are passed over) as one scan would, without the recovery and the
// walk: for keys that Redis said were just written (notify.h). Keys gone
// meanwhile (another instance or a scan took them) are passed over silently.
// It takes turns with the scans of the queue by `instance`. When the
// heartbeat cannot be written nothing is taken and nothing said: the keys
// wait for the next scan, which reports the failure.
//
// `more`, when given, gives the keys written since (none when none came
// within a short wait): they join the same run, its lanes going on, while
// keys keep coming and for at most kNotifiedRun, so that a steady stream of
// keys is not handled batch by batch, each waiting for the slowest entry of
// the one before.
using MoreKeys = std::function<std::vector<std::string>()>;
inline constexpr std::chrono::seconds kNotifiedRun{2};
void TakeQueued(const base::Context& ctx, base::Redis& redis, Instance& instance, frame::Reporter& reporter,
                const ScanMessages& msgs, int inFlight, std::chrono::milliseconds deadLetterTTL,
                const EntryHandler& handle, const std::vector<std::string>& keys, const MoreKeys& more = {});

}  // namespace answerwc
