// Decoding and validation of tariff purchases read from the tariff topic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/model/model.h"

namespace privilegewc {

struct ValidMessage {
  std::vector<model::PrivilegeMessage> privileges;  // this service's, in message order
  model::UserId userID;
};

// Decodes a record value and keeps the privileges whose service key is
// `serviceKey`. Fails (InvalidArgument) when the value does not decode, names
// no user or no privilege ("Invalid message structure"), or keeps nothing
// ("No valid privileges found"). Prints the "IVM" and "IVM1" lines.
absl::StatusOr<ValidMessage> IsValidMessage(std::string_view message, std::string_view serviceKey);

// Exact, case-sensitive comparison.
bool IsServiceKeyValid(std::string_view actual, std::string_view expected);

// The catalogue's display name of `privilegeID`; empty when it is not there.
std::string FindPrivilegeName(std::string_view privilegeID);

}  // namespace privilegewc
