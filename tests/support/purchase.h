// Tariff purchases as the tariff topic carries them (link tariff_proto).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/model/tariff/models.pb.h"

namespace testsupport {

// One privilege bought.
struct Bought {
  std::string id;  // PrivilegeID
  uint64_t amount = 0;
  std::string service = "zarvo";  // ServiceKey: the service the privilege belongs to
  int type = 0;                   // PrivilegeType
  std::string value;              // Value
};

// The encoded purchase of `user` (a user id) buying `bought`, in order.
inline std::string Purchase(const std::string& user, const std::vector<Bought>& bought) {
  tariff::TariffMessage m;
  m.set_userid(user);
  for (const Bought& b : bought) {
    auto* p = m.add_privileges();
    p->set_privilegeid(b.id);
    p->set_servicekey(b.service);
    p->set_amount(b.amount);
    p->set_type(static_cast<tariff::PrivilegeType>(b.type));
    p->set_value(b.value);
  }
  return m.SerializeAsString();
}

}  // namespace testsupport
