#include "service/answerwc/gate.h"

namespace answerwc {

bool IsPrivilegeExpired(const model::ShortPrivilege& p, const model::Time& now) {
  constexpr int64_t kDay = 24 * 60 * 60;
  // Amount is a day count far below any overflow of seconds; clamp anyway.
  int64_t days = p.Amount > static_cast<uint64_t>(INT64_MAX / kDay / 2)
                     ? INT64_MAX / kDay / 2
                     : static_cast<int64_t>(p.Amount);
  model::Time end = model::Time::FromUnix(p.CreatedAt.Unix() + days * kDay, p.CreatedAt.Nanosecond());
  return now.Compare(end) < 0;
}

bool HasUnlimitedPrivilege(const std::vector<model::ShortPrivilege>& privileges, const model::Time& now) {
  for (const auto& p : privileges) {
    if (p.PrivilegeID == kQuizUnlimTime) return IsPrivilegeExpired(p, now);
  }
  return false;
}

std::optional<model::ShortPrivilege> FindQuizCntPrivilege(
    const std::vector<model::ShortPrivilege>& privileges) {
  for (const auto& p : privileges) {
    if (p.PrivilegeID == kQuizCnt && p.Amount > 0) return p;
  }
  return std::nullopt;
}

}  // namespace answerwc
