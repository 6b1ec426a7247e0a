// The privilege expiry worker: deletes privileges that have run out and records
// each deletion in the owner's history at the customer service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error_queue.h"
#include "common/dal/dal.h"
#include "customer/customer_clients.h"

namespace privilegewc {

inline constexpr char kPrivilegeExpiredKey[] = "privilege_expired";
// Bound of the history writes of rows already deleted when the service stops.
inline constexpr std::chrono::seconds kHistoryTimeout{5};

struct Deps {
  std::shared_ptr<dal::DAL> PrivilegeDAL;
  std::chrono::nanoseconds TickerInterval{std::chrono::seconds(60)};
  std::vector<std::string> PrivilegeIDsDays;   // expire Amount days after CreatedAt
  std::vector<std::string> PrivilegeIDsCount;  // expire at Amount 0
  std::shared_ptr<customer_clients::CustomersClient> CustomerClient;
};

class CheckWorker {
 public:
  CheckWorker(Deps deps, base::ErrorQueue& errChan);

  // One pass per tick, the first one interval after start, until `ctx` ends.
  void Start(const base::Context& ctx);
  // Collects the expired rows of every listed id, deletes those still expired,
  // then writes one history entry per deleted row. Failures go to the error
  // queue and the pass goes on.
  void deleteExpired(const base::Context& ctx);

 private:
  std::shared_ptr<repository::account::AccountRepository> privilegeDAL;
  std::chrono::nanoseconds tickerInterval;
  base::ErrorQueue& errChan;
  std::vector<std::string> privilegeIDsDays;
  std::vector<std::string> privilegeIDsCount;
  std::shared_ptr<customer_clients::CustomersClient> customerClient;
};

std::shared_ptr<CheckWorker> NewCheckWorker(Deps deps, base::ErrorQueue& errChan);

}  // namespace privilegewc
