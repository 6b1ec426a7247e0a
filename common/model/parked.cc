/*
 * Builds and recognises parked-lead keys. ParkedKey joins the account ID, a colon and the queue
 * key. IsParkedKey accepts a key only if it starts with a UUID-shaped head of hex digits and
 * dashes, then a colon, then a queue key beginning with the given prefix.
 */
#include "common/model/parked.h"

#include <cctype>

namespace model {

std::string ParkedPrefix(const AccountId& accountID) { return accountID.Value() + ":"; }

std::string ParkedKey(const AccountId& accountID, std::string_view queueKey) {
  return ParkedPrefix(accountID) + std::string(queueKey);
}

bool IsParkedKey(std::string_view key, std::string_view queuePrefix) {
  constexpr size_t kUUID = 36;  // 8-4-4-4-12 hexadecimal digits
  if (key.size() <= kUUID || key[kUUID] != ':' || key.substr(kUUID + 1).rfind(queuePrefix, 0) != 0) return false;
  for (size_t i = 0; i < kUUID; i++) {
    const char c = key[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace model
