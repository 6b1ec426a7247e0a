// Claiming queue entries so that no process holds one only in its memory.
//
// An entry is renamed (RENAMENX) from its queue key to a claim key of this
// instance (instance.h): of the instances that see a key exactly one gets it,
// and it stays in Redis until its handling is over. Then it is deleted (done),
// renamed back to its queue key (kept), or renamed to a parked key.
//
// Redis commands per entry: one RENAMENX to claim it; its value (and, for a
// queue that keeps delivery progress, its progress key) comes with the claim
// pipeline's one read (an EVAL that gives each value only when it is within
// the value limit and the instance's budget, see Claims), and its deletion
// with a later pipeline's one DEL; a
// kept or parked entry one rename instead of the deletion.
//
// Whether a lead was paid for is not kept here but in the database (see
// repository/charges): a claim says only who holds the entry. Claim keys of
// the form "zarvo-claim:<id>:charged:<queue key>", written by earlier
// versions, are claims like any other.
//
// Renames never overwrite an entry: claims, renames back and recoveries use
// RENAMENX, and when the target is taken (a key written again meanwhile) the
// claim stays where it is for a later scan. Only parking replaces an earlier
// parked entry of the same key, as writing the parked key always did.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "base/redis.h"
#include "service/answerwc/dead_letter.h"
#include "service/answerwc/instance.h"
#include "service/answerwc/progress.h"
#include "service/answerwc/queue.h"
#include "service/frame/reporter.h"

namespace answerwc {

// Entries a claim pipeline takes at least (when the queue holds as many): its
// one read and its one DEL are shared by them, so that an entry costs about
// 1 + 2/kClaimBatch commands. As many less one may wait for a lane, each
// started as soon as a lane ends its entry. Recovery reads the claims it hands
// on in batches of as many.
inline constexpr size_t kClaimBatch = 4;

// The claims of one scan of one queue. Settling (Release, PutBack) may be
// called from the lanes; the rest from the scan's thread.
class Claims {
 public:
  // `message` reports failures to claim or read entries. `queue` names the
  // queue in the metrics ("answer"); dropped entries leave dead letters for
  // `deadLetterTTL` when it is above zero.
  // With `progress` the delivery progress of each entry is read with it.
  //
  // A claimed value longer than the instance's value limit is never read:
  // Redis is asked for its length first (in the same command that reads the
  // others), and it is dropped as bad data, reported with `message`, its dead
  // letter keeping its length and its first kDeadLetterValuePrefix bytes.
  //
  // The values read are taken from the instance's budget (budget.h): a read
  // gives only the values that fit in the bytes free, and each value that did
  // not fit is read on its own once they do. Whoever settles an entry handed
  // on gives its value's bytes back (HandleEntry, or the put-back of an entry
  // never handled).
  Claims(base::Redis& redis, const Instance& instance, frame::Reporter& reporter, std::string message,
         std::string queue = {}, std::chrono::milliseconds deadLetterTTL = std::chrono::milliseconds(0),
         bool progress = false);
  ~Claims();  // Flush()
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;

  base::Redis& redis() { return redis_; }
  const Instance& instance() const { return instance_; }
  const std::string& queue() const { return queue_; }

  // Writes the dead letter of the entry under `queueKey` (SET ... PX, one
  // command, under kWriteBackTimeout) when dead letters are kept; `value` is
  // null for a key that held no text. OK when they are not kept.
  absl::Status WriteDeadLetter(const std::string& queueKey, const std::optional<std::string>& value,
                               std::string_view reason);
  // The dead letter of a value too long to be read: its `length` and its first
  // bytes, `prefix`.
  absl::Status WriteDeadLetterOfPrefix(const std::string& queueKey, const std::string& prefix, int64_t length,
                                       std::string_view reason);

  // Whose heartbeat is gone, by instance id, as one walk found it.
  using GoneInstances = std::map<std::string, bool>;

  // Recovers the claims of other instances on this queue that a walk found
  // (the claim keys with what they name): those of instances whose heartbeat
  // is gone are renamed back to their queue keys, which are given, to be
  // claimed like any queued key; not when that key was written again
  // meanwhile: the claim then waits for a later walk. Claims of live instances
  // are left alone. Whether an instance's heartbeat is gone is asked once per
  // walk (`gone` keeps the answers); one whose heartbeat cannot be read counts
  // as alive. Failures are reported, and the claims concerned wait for a later
  // walk.
  std::vector<std::string> RecoverGone(const base::Context& ctx,
                                       const std::vector<std::pair<std::string, Instance::ClaimOf>>& found,
                                       GoneInstances& gone);
  // Hands this instance's own claims on this queue under `claimKeys` (left by
  // an earlier run whose settling failed) to `take` as they are, their values
  // read kClaimBatch at a time (`take` may wait for a lane); those gone
  // meanwhile are passed over, and so are those this run claimed (Claimed).
  // Only while no other run of this queue by this instance is in hand
  // (Instance::Start), so each is a leftover.
  void RecoverOwn(const base::Context& ctx, const std::vector<std::string>& claimKeys,
                  const std::function<void(Entry e)>& take);
  // True when this run claimed the entry under `queueKey` (Take), or
  // recovered it (RecoverOwn): a walk that meets its claim key later leaves
  // it alone. The scan's thread only.
  bool Claimed(const std::string& queueKey) const { return claimed_.contains(queueKey); }

  // Claims the entries under `keys` in one pipeline (with the deletions of the
  // entries released since the last one) and sorts out each reply in key order:
  //  - a claimed value is handed to `take`;
  //  - a key that is gone (claimed by someone else meanwhile), or whose claim
  //    key is taken (an entry of the same key still in hand), is skipped;
  //  - a claimed key that holds no text value (WRONGTYPE), or a value over the
  //    limit, is reported with the message and deleted (after its dead letter,
  //    when they are kept): no later scan could handle it either;
  //  - any other error reply is reported with the message;
  //  - a failed connection is reported once with the message, naming the keys
  //    whose reply never came (the server may have claimed them all the same:
  //    a later scan of this instance, or of another once this one's heartbeat
  //    is gone, handles them); nothing is said when the pipeline failed
  //    because `ctx` was done before it went out.
  // Returns false when the connection failed.
  bool Take(const base::Context& ctx, const std::vector<std::string>& keys, const std::function<void(Entry e)>& take);

  // The entry whose claim lies under `claimKey` is done: the claim is deleted
  // with the next Take or Flush.
  void Release(std::string claimKey);
  // Puts the entry back for a later scan: the claim is renamed back to its
  // queue key unless that key was written again meanwhile (it then stays
  // claimed, for this instance's next scan).
  absl::Status PutBack(const std::string& claimKey, const Entry& e);
  // Deletes the released claims now (under kWriteBackTimeout).
  void Flush();

 private:
  // The report of a failed command, unless `ctx` was done before it went out.
  void reportFailure(const base::Context& ctx, const absl::Status& st);
  // A claimed value within the limit that did not fit in the room of its read.
  struct Deferred {
    std::string claimKey;
    Entry entry;
    size_t length = 0;
  };
  // What one read gave.
  struct Read {
    std::vector<Entry> ready;  // with their values
    size_t bytes = 0;          // of those values
    std::vector<Deferred> deferred;
  };
  // The command that reads the values under `claimKeys`, in order, while they
  // fit in `room` bytes: for each, the value when it is within the instance's
  // limit and fits; [its length] when it is within the limit and does not;
  // [its length, its first bytes] when it is over the limit; nil when the key
  // is gone or holds no text. When progress is kept and `queueKeys` are
  // given, the progress of each follows (nil when there is none).
  std::vector<std::string> readCommand(const std::vector<std::string>& claimKeys,
                                       const std::vector<std::string>& queueKeys, size_t room) const;
  // Sorts `v`, one element of the reply of readCommand for the claim of `e`
  // under `claimKey`, into `read`; drops what cannot be handled.
  void sortOut(base::RedisReply& v, const std::string& claimKey, Entry e, Read& read);
  // Gives back what `read` left of the `room` taken for it, hands its entries
  // to `take`, then reads each deferred one on its own once its bytes are free
  // (putting it back when the scan stops first).
  void handOn(const base::Context& ctx, Read& read, size_t room, const std::function<void(Entry e)>& take);
  // A claimed key whose value the read did not give: reports the WRONGTYPE and drops the claim.
  void dropNonText(const std::string& claimKey);
  // A claimed value over the limit: reports it and drops the claim, after its dead letter.
  void dropTooLong(const std::string& claimKey, const std::string& queueKey, int64_t length,
                   const std::string& prefix);
  // Drops the claim under `claimKey`, once the dead letter was written (`dead`
  // OK); without its dead letter the claim stays, for this instance's next scan.
  void dropClaim(const absl::Status& dead, const std::string& claimKey);
  // The progress of entry `i` from the reply of readCommand, when kept and present.
  std::optional<std::string> progressOf(base::RedisReply& values, size_t i, size_t n) const;
  // Reads the claims under `claimKeys` and hands their entries to `take`.
  void read(const base::Context& ctx, const std::vector<std::string>& claimKeys, const std::vector<Entry>& entries,
            const std::function<void(Entry e)>& take);

  base::Redis& redis_;
  const Instance& instance_;
  frame::Reporter& reporter_;
  const std::string message_;
  const std::string queue_;
  const std::chrono::milliseconds deadLetterTTL_;
  const bool progress_;
  // The queue keys this run claimed or recovered (Claimed); the scan's thread only.
  std::set<std::string> claimed_;
  absl::Mutex mu_;
  std::vector<std::string> released_ ABSL_GUARDED_BY(mu_);
};

// The claimed entry in a handler's hand.
class Claim {
 public:
  Claim(Claims& claims, Entry e)
      : claims_(claims), entry_(std::move(e)), claimKey_(claims.instance().ClaimKey(entry_.key, entry_.charged)) {}

  const std::string& key() const { return entry_.key; }
  const std::string& value() const { return entry_.value; }
  // The SHA-256 of the value, which names the lead with its key (repository/charges).
  const std::string& digest();

  // The lead targets that are done with this entry (reached, or refused for
  // good) in earlier handlings: none when no progress was kept.
  std::set<int64_t> DoneTargets();
  // Keeps `done` as the targets that are done with this entry, for a later
  // handling (under kWriteBackTimeout, for kProgressTTL).
  absl::Status SaveDoneTargets(const std::set<int64_t>& done);
  // All that earlier handlings kept of this entry (none for another value once
  // under the same key), and keeping it for a later one (as SaveDoneTargets).
  Progress progress();
  absl::Status SaveProgress(const Progress& p);

  // When the entry's answers were created (the queued value's CreatedAt), once
  // the handler decoded it: a delivered entry's wait is measured from there.
  void SetCreatedAt(std::chrono::system_clock::time_point at) { createdAt_ = at; }
  std::optional<std::chrono::system_clock::time_point> createdAt() const { return createdAt_; }

  // Renames the claim to `key` (replacing what is there) under
  // kWriteBackTimeout; the claim is then settled. Nothing is renamed when the
  // claim went to another instance meanwhile.
  absl::Status MoveTo(const std::string& key);

  // The entry is bad data that no retry mends, reported with `message` (and
  // `why`): notes that as the reason of its dead letter and gives kDrop.
  Disposition Drop(std::string_view message, const absl::Status& why = absl::OkStatus());

  // Settles the claim as `d` says, unless it is settled already. kDrop writes
  // the dead letter before the claim is removed; when that write fails the
  // claim stays, for this instance's next scan. A failed write (kKeep, kDrop)
  // is reported with `reporter`, when given.
  void Settle(Disposition d, frame::Reporter* reporter);

 private:
  // Deletes the claim, and the entry's progress, with the next Take or Flush.
  void release();

  Claims& claims_;
  Entry entry_;
  std::string claimKey_;  // where the entry lies now
  std::string digest_;    // once asked for
  bool settled_ = false;
  std::string dropReason_;
  std::optional<std::chrono::system_clock::time_point> createdAt_;
};

}  // namespace answerwc
