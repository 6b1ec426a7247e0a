// Text forms of the values the tariff and expiry workers print in their
// diagnostic lines.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/gotime.h"
#include "common/model/model.h"

namespace privilegewc {

using base::FormatDuration;

// The error's message, or "<nil>" for none.
std::string ErrText(const absl::Status& st);
// "{ID:<uuid> UserID:<id> Deleted:false Privileges:map[quizCnt:{ID:7 Name:... Amount:5 CreatedAt:...}]}"
std::string FormatAccount(const model::Account& a);
// "[{PrivilegeID:quizCnt ServiceKey:zarvo Type:2 Value: Amount:3} ...]"
std::string FormatPrivileges(const std::vector<model::PrivilegeMessage>& ps);

}  // namespace privilegewc
