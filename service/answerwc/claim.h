// Claiming queue entries so that no process holds one only in its memory.
//
// An entry is renamed (RENAMENX) from its queue key to a claim key of this
// instance (instance.h): of the instances that see a key exactly one gets it,
// and it stays in Redis until its handling is over. Then it is deleted (done),
// renamed back to its queue key (kept), or renamed to a parked key.
//
// Redis commands per entry: one RENAMENX to claim it; its value (and, for a
// queue that keeps delivery progress, its progress key) comes with the claim
// pipeline's one MGET, and its deletion with a later pipeline's one DEL; a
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
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/redis.h"
#include "service/answerwc/instance.h"
#include "service/answerwc/queue.h"
#include "service/frame/reporter.h"

namespace answerwc {

// Entries a claim pipeline takes at least (when the queue holds as many): its
// one MGET and its one DEL are shared by them, so that an entry costs about
// 1 + 2/kClaimBatch commands. As many less one may wait for a lane, each
// started as soon as a lane ends its entry.
inline constexpr size_t kClaimBatch = 4;

// Delivery progress of a lead that reached some of its targets and must still
// reach others: "zarvo-delivered:<queue key>", a JSON object with "digest"
// (the SHA-256 of the value it belongs to) and "targets" (the lead target ids
// that are done with it). It is read with the claim and deleted with it.
inline constexpr char kProgressKeyPrefix[] = "zarvo-delivered:";
// How long progress is kept when the lead is not done.
inline constexpr std::chrono::hours kProgressTTL{24 * 7};
std::string ProgressKey(std::string_view queueKey);

// The claims of one scan of one queue. Settling (Release, PutBack) may be
// called from the lanes; the rest from the scan's thread.
class Claims {
 public:
  // `message` reports failures to claim or read entries. `queue` names the
  // queue in the metrics ("answer"); dropped entries leave dead letters for
  // `deadLetterTTL` when it is above zero.
  // With `progress` the delivery progress of each entry is read with it.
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

  // Recovers, at the start of a scan of the queue `prefix` ("answer:"), the
  // claims on it that are no longer in anyone's hand:
  //  - those of instances whose heartbeat is gone: renamed back to their
  //    queue keys (not when that key was written again meanwhile: the claim
  //    then waits for a later scan);
  //  - this instance's own (left by an earlier scan whose settling failed):
  //    handed to `take` as they are.
  // Claims of live instances are left alone. Fails when the claims cannot be
  // listed; other failures are reported, and the claims concerned wait for a
  // later scan.
  absl::Status Recover(const base::Context& ctx, std::string_view prefix, const std::function<void(Entry e)>& take);

  // Claims the entries under `keys` in one pipeline (with the deletions of the
  // entries released since the last one) and sorts out each reply in key order:
  //  - a claimed value is handed to `take`;
  //  - a key that is gone (claimed by someone else meanwhile), or whose claim
  //    key is taken (an entry of the same key still in hand), is skipped;
  //  - a claimed key that holds no text value (WRONGTYPE) is reported with the
  //    message and deleted: no later scan could handle it either;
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
  // A claimed key whose value MGET did not give: reports the WRONGTYPE and drops the claim.
  void dropNonText(const base::Context& ctx, const std::string& claimKey);
  // The MGET of the values under `claimKeys`, followed by the entries'
  // progress keys when progress is kept.
  std::vector<std::string> valuesCommand(const std::vector<std::string>& claimKeys,
                                         const std::vector<std::string>& queueKeys) const;
  // The progress of entry `i` from the reply of valuesCommand, when kept and present.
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
  std::mutex mu_;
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
  // is reported with `reporter` under `ctx`, when given.
  void Settle(Disposition d, const base::Context* ctx, frame::Reporter* reporter);

 private:
  // Deletes the claim, and the entry's progress, with the next Take or Flush.
  void release();

  Claims& claims_;
  Entry entry_;
  std::string claimKey_;  // where the entry lies now
  std::string digest_;    // once asked for
  bool settled_ = false;
  std::string dropReason_;
};

}  // namespace answerwc
