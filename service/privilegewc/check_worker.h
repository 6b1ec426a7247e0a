// The privilege expiry worker: deletes privileges that have run out and records
// each deletion in the owner's history at the customer service.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "common/repository/account/account.h"
#include "customer/customer_clients.h"
#include "service/frame/periodic.h"
#include "service/frame/reporter.h"

namespace privilegewc {

// Bound of the history writes of rows already deleted when the service stops.
inline constexpr std::chrono::seconds kHistoryTimeout{5};

struct Deps {
  repository::account::AccountRepository& PrivilegeDAL;
  std::chrono::nanoseconds TickerInterval{std::chrono::seconds(60)};
  std::vector<std::string> PrivilegeIDsDays;   // expire Amount days after CreatedAt
  std::vector<std::string> PrivilegeIDsCount;  // expire at Amount 0
  customer_clients::CustomersClient& CustomerClient;
};

class CheckWorker {
 public:
  CheckWorker(Deps deps, frame::Reporter& reporter);

  // One pass per tick, the first one interval after start, until `ctx` ends.
  void Start(const base::Context& ctx);
  // Collects the expired rows of every listed id, deletes those still expired,
  // then writes one history entry per deleted row. Failures are reported and
  // the pass goes on.
  void deleteExpired(const base::Context& ctx);

 private:
  repository::account::AccountRepository& privilegeDAL;
  std::vector<std::string> privilegeIDsDays;
  std::vector<std::string> privilegeIDsCount;
  customer_clients::CustomersClient& customerClient;
  frame::Reporter& reporter;
  frame::PeriodicJob job;
};

}  // namespace privilegewc
