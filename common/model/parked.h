// Where a lead waits for its owner's purchase: its queue key under the owner's
// account, "<account ID>:<queue key>" (the account ID a UUID).
#pragma once

#include <string>
#include <string_view>

#include "common/model/model.h"

namespace model {

// The key of the lead under `queueKey` parked under account `accountID`.
std::string ParkedKey(const AccountId& accountID, std::string_view queueKey);
// What every key parked under account `accountID` begins with.
std::string ParkedPrefix(const AccountId& accountID);
// True for a key parked under some account whose queue key begins with
// `queuePrefix`.
bool IsParkedKey(std::string_view key, std::string_view queuePrefix);

}  // namespace model
