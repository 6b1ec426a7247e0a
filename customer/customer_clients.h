// Client of the customer service: writes history entries over gRPC.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "base/context.h"

namespace customer_clients {

// Upper bound of one InsertHistory call; a caller's earlier deadline wins.
inline constexpr std::chrono::seconds kCallTimeout{10};

// The records a failed call is logged under.
inline constexpr char kConnectFailed[] = "failed to connect on <InsertHistory> of <CustomerClient>";
inline constexpr char kCallFailed[] = "failed insert history on <InsertHistory> of <CustomerClient>";

struct CustomersClientDeps {
  // gRPC target "host:port", used as given.
  std::string CustomerServiceHost;
};

struct InsertHistoryDeps {
  std::string UserID;   // the account owner's user id
  std::string Comment;  // free text about the event
  std::string Key;      // kind of event, e.g. "privilege_expired"
};

// The key of the entry that records an expired privilege.
inline constexpr char kPrivilegeExpiredKey[] = "privilege_expired";
// The entry recording that the privilege `privilegeID` of user `userID`,
// created at `createdAtUnix` (seconds), has expired.
InsertHistoryDeps PrivilegeExpired(std::string userID, std::string_view privilegeID, int64_t createdAtUnix);

// Opens a plaintext connection per call and closes it before returning; holds
// nothing between calls, so one client is shared freely between threads.
class CustomersClient {
 public:
  explicit CustomersClient(CustomersClientDeps deps);

  // Writes one history entry. Errors come back with the gRPC status code mapped
  // to the same absl code and the peer's message; a call ended by `ctx` gives
  // ctx.Err(). Nothing is logged here: a failure carries the record its
  // caller's report writes (base::RecordOf), kConnectFailed with the field
  // "customer host" when the target cannot be used, else kCallFailed.
  absl::Status InsertHistory(const base::Context& ctx, const InsertHistoryDeps& deps) const;

 private:
  std::string customerServiceHost;
};

std::shared_ptr<CustomersClient> NewCustomersClient(CustomersClientDeps deps);

}  // namespace customer_clients
