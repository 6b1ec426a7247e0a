// Privilege tests of the lead gate.
#pragma once

#include <optional>
#include <vector>

#include "common/model/model.h"
#include "common/model/time.h"

namespace answerwc {

inline constexpr char kQuizUnlimTime[] = "quizUnlimTime";
inline constexpr char kQuizCnt[] = "quizCnt";

// True while the privilege is in force: `now` is earlier than its CreatedAt plus
// Amount days of exactly 24 hours.
bool IsPrivilegeExpired(const model::ShortPrivilege& p, const model::Time& now = model::Time::Now());

// IsPrivilegeExpired of the first "quizUnlimTime" in the list; false without one.
bool HasUnlimitedPrivilege(const std::vector<model::ShortPrivilege>& privileges,
                           const model::Time& now = model::Time::Now());

// The first "quizCnt" whose Amount is above zero.
std::optional<model::ShortPrivilege> FindQuizCntPrivilege(
    const std::vector<model::ShortPrivilege>& privileges);

}  // namespace answerwc
