#include "service/frame/start_position.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "base/errors.h"
#include "fmt/format.h"

namespace frame {

using base::kafka::StartLookups;

RecordMark RecordMark::Of(const base::kafka::Record& r) {
  // The key's length first, so that no other split of the same bytes into a
  // key and a value gives the same digest.
  const std::string keyLength = std::to_string(r.key.size()) + ":";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> h(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!h || EVP_DigestInit_ex(h.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(h.get(), keyLength.data(), keyLength.size()) != 1 ||
      EVP_DigestUpdate(h.get(), r.key.data(), r.key.size()) != 1 ||
      EVP_DigestUpdate(h.get(), r.value.data(), r.value.size()) != 1 || EVP_DigestFinal_ex(h.get(), md, &n) != 1) {
    throw std::bad_alloc();
  }
  RecordMark m{.timestamp_ms = r.timestamp_ms};
  m.digest.reserve(2 * n);
  for (unsigned int i = 0; i < n; i++) m.digest += fmt::format("{:02x}", md[i]);
  return m;
}

struct StartPosition::Starts {
  std::map<int32_t, int64_t> starts;  // the partitions decided
  // The first offsets and the ends, asked before any lookup by time: a
  // record appended after that lookup lies at or past them. The first
  // offset is where a replaced log starts.
  std::map<int32_t, StartLookups::Watermarks> ends;
  // Partitions that start at the start position.
  std::set<int32_t> fresh;
  std::vector<LogReplaced> replaced;
  std::map<int32_t, Check> checked;
};

StartPosition::StartPosition(std::string group, std::string topic, repository::offsets::OffsetRepository& offsets,
                             std::function<void(const LogReplaced&)> logReplaced)
    : group_(std::move(group)), topic_(std::move(topic)), offsets_(offsets), logReplaced_(std::move(logReplaced)) {}

std::map<int32_t, int64_t> StartPosition::Decide(StartLookups& lookups, const std::vector<int32_t>& partitions) {
  const std::optional<std::map<int32_t, Stored>> stored = StoredOffsets(lookups);
  if (!stored) return {};
  const auto committed = lookups.Committed(partitions);
  if (!committed) return {};
  Starts s;
  s.ends = lookups.Ends(partitions);
  for (int32_t partition : partitions) {
    auto c = committed->find(partition);
    Place(lookups, s, partition, c == committed->end() ? std::nullopt : c->second, *stored);
  }
  StartFresh(lookups, s);
  KeepChecks(s, partitions);
  ReportReplaced(s);
  return std::move(s.starts);
}

// The service's own next offsets of this group and topic; nullopt when they
// cannot be read now.
std::optional<std::map<int32_t, StartPosition::Stored>> StartPosition::StoredOffsets(StartLookups& lookups) {
  auto [ctx, cancel] = lookups.LookupContext();
  auto got = offsets_.StoredWithMarks(ctx, group_, topic_);
  cancel();
  if (!got.ok()) {
    lookups.AddError(base::Annotate(got.status(), "stored offsets"));
    return std::nullopt;
  }
  std::map<int32_t, Stored> out;
  for (auto& [partition, st] : *got) {
    out[partition].next = st.Next;
    if (st.LastTimestamp && st.LastDigest) {
      out[partition].last = RecordMark{.timestamp_ms = *st.LastTimestamp, .digest = *st.LastDigest};
    }
  }
  return out;
}

// Where one partition starts, from its end, its committed offset and its
// stored one; a partition without an end stays undecided.
void StartPosition::Place(StartLookups& lookups, Starts& s, int32_t partition, std::optional<int64_t> committed,
                          const std::map<int32_t, Stored>& stored) {
  auto marks = s.ends.find(partition);
  if (marks == s.ends.end()) return;
  const int64_t end = marks->second.end;
  committed = base::kafka::CommittedWithin(lookups, partition, committed, end);
  auto it = stored.find(partition);
  const std::optional<int64_t> own = it == stored.end() ? std::nullopt : std::optional<int64_t>(it->second.next);
  const int64_t first = marks->second.first;
  const bool otherRecord = own && *own <= end && KnownReplaced(partition);
  if (own && (*own > end || otherRecord)) {
    // Everything in the new log is new to us.
    s.replaced.push_back({.group = group_,
                          .topic = topic_,
                          .partition = partition,
                          .stored = *own,
                          .end = end,
                          .other_record = otherRecord});
    Start(lookups, s, partition, own, first);
    return;
  }
  // A stored offset past the committed one (a record applied, the process
  // ended before the broker heard of it; or the group's offsets expired or
  // were reset at the broker) wins.
  const int64_t resume = own && committed ? std::max(*own, *committed) : own ? *own : committed.value_or(-1);
  if (own && it->second.last && *own - 1 >= first) {
    // The record before it is checked first: the log may have been
    // replaced by one that grew past the stored offset.
    s.checked[partition] = Check{.offset = *own - 1, .mark = *it->second.last, .resume = resume};
    s.starts[partition] = *own - 1;
  } else if (own && (!committed || *committed < *own)) {
    s.starts[partition] = *own;
  } else if (committed) {
    s.starts[partition] = *committed;
  } else {
    s.fresh.insert(partition);
  }
}

// The partitions without a start of their own start at the first record
// stamped since the consumer was built: stored at once.
void StartPosition::StartFresh(StartLookups& lookups, Starts& s) {
  if (s.fresh.empty()) return;
  const std::map<int32_t, int64_t> found = lookups.FirstSinceStart({s.fresh.begin(), s.fresh.end()});
  for (int32_t partition : s.fresh) {
    // No record stamped since the start, or the lookup failed: the end, as
    // it was before the lookup.
    auto it = found.find(partition);
    Start(lookups, s, partition, std::nullopt, it != found.end() ? it->second : s.ends.at(partition).end);
  }
}

// The checks of the partitions decided now replace their earlier ones; a
// partition decided afresh forgets that its log was replaced.
void StartPosition::KeepChecks(Starts& s, const std::vector<int32_t>& partitions) {
  absl::MutexLock g(&mu_);
  for (int32_t partition : partitions) {
    checks_.erase(partition);
    if (s.starts.count(partition) > 0) replacedLogs_.erase(partition);
  }
  checks_.merge(s.checked);
}

void StartPosition::ReportReplaced(const Starts& s) {
  if (!logReplaced_) return;
  for (const LogReplaced& r : s.replaced) {
    if (s.starts.count(r.partition) > 0) logReplaced_(r);
  }
}

void StartPosition::Start(StartLookups& lookups, Starts& s, int32_t partition, std::optional<int64_t> expected,
                          int64_t next) {
  std::optional<int64_t> now = StoreOffset(lookups, partition, expected, next);
  if (!now) return;
  s.starts[partition] = *now;
  for (LogReplaced& r : s.replaced) {
    if (r.partition == partition) r.start = *now;
  }
}

std::optional<int64_t> StartPosition::StoreOffset(StartLookups& lookups, int32_t partition,
                                                  std::optional<int64_t> expected, int64_t next) {
  auto [ctx, cancel] = lookups.LookupContext();
  absl::StatusOr<int64_t> got = offsets_.Store(ctx, group_, topic_, partition, expected, next);
  cancel();
  if (!got.ok()) {
    lookups.AddError(base::Annotate(got.status(), fmt::format("store offset {} of partition {}", next, partition)));
    return std::nullopt;
  }
  return *got;
}

bool StartPosition::KnownReplaced(int32_t partition) const {
  absl::MutexLock g(&mu_);
  return replacedLogs_.count(partition) > 0;
}

std::set<int32_t> StartPosition::Withhold(std::vector<base::kafka::Record>& records) {
  std::set<int32_t> replaced;
  absl::MutexLock g(&mu_);
  if (checks_.empty()) return replaced;
  std::vector<base::kafka::Record> kept;
  kept.reserve(records.size());
  for (base::kafka::Record& r : records) {
    auto it = checks_.find(r.partition);
    if (it == checks_.end()) {
      kept.push_back(std::move(r));
      continue;
    }
    Check& c = it->second;
    if (!c.done && r.offset >= c.offset) {
      // A record past the checked one comes first when that one is gone
      // (the retention took it): there is nothing to compare.
      // The digest decides: a record with the same key and value at the
      // same offset is taken for the one applied (its timestamp is kept for
      // the operator; a producer that sent the same bytes again may stamp
      // them anew).
      if (r.offset == c.offset && RecordMark::Of(r).digest != c.mark.digest) {
        replacedLogs_.insert(r.partition);
        replaced.insert(r.partition);
        checks_.erase(it);
        continue;
      }
      c.done = true;
    }
    if (!c.done || r.offset < c.resume) continue;
    checks_.erase(it);
    kept.push_back(std::move(r));
  }
  records = std::move(kept);
  return replaced;
}

void StartPosition::Revoked() {
  absl::MutexLock g(&mu_);
  checks_.clear();
  replacedLogs_.clear();
}

}  // namespace frame
