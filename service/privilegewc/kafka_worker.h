// The tariff consumer: turns purchases read from the tariff topic into
// privileges of the buyer's account and moves the buyer's parked leads back
// into the delivery queue.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/kafka.h"
#include "base/redis.h"
#include "common/dal/dal.h"
#include "common/model/model.h"
#include "common/repository/account/account.h"

namespace privilegewc {

inline constexpr char kTariffGroup[] = "zarvo1";
// Bound of moving parked leads back after a purchase was written; it runs to
// the end even while the service stops, so granted purchases re-queue their leads.
inline constexpr std::chrono::seconds kResetTimeout{5};

struct Config {
  std::string KafkaBroker;  // the one seed broker, host:port
  std::string KafkaTopic;
  std::string ServiceKey;  // privileges of other services are skipped
  std::chrono::nanoseconds TickerInterval{std::chrono::seconds(10)};
  base::ErrorQueue* ErrChan = nullptr;  // the shared queue; nothing is sent on it
};

// Errors of a purchase that no retry can mend: the record is skipped. Any
// other failure (the database or the service stopping) rewinds the record so
// that it is handled again.
bool IsPermanent(const absl::Status& st);

class KafkaConsumerWorker {
 public:
  KafkaConsumerWorker(Config config, std::unique_ptr<base::kafka::Consumer> client,
                      std::shared_ptr<base::Redis> redis,
                      std::shared_ptr<repository::account::AccountRepository> accounts);

  // Polls at most once per tick until `ctx` ends, then commits what was
  // handled and leaves the group.
  void Start(const base::Context& ctx);
  // One poll and its records, in order. A record's offset is stored once it
  // was handled or skipped; a record that failed on an outage is rewound.
  void fetchMessages(const base::Context& ctx);
  // Adds the privileges to the account of `userID` in one transaction, then
  // moves its parked leads back. Repeated ids add up.
  absl::Status processValidMessage(const base::Context& ctx, const std::vector<model::PrivilegeMessage>& privileges,
                                   const std::string& userID);
  // Renames every "<accountID>:<key>" back to "<key>".
  absl::Status resetStaleMessages(const base::Context& ctx, const std::string& accountID);

  base::kafka::Consumer& client() { return *client_; }

 private:
  Config config_;
  std::unique_ptr<base::kafka::Consumer> client_;
  std::shared_ptr<base::Redis> redis_;
  std::shared_ptr<repository::account::AccountRepository> accounts_;
};

// Builds the consumer (group "zarvo1", the topic of `config`, starting at this
// moment for a new group) without waiting for the broker.
absl::StatusOr<std::shared_ptr<KafkaConsumerWorker>> NewKafkaConsumerWorker(Config config,
                                                                            std::shared_ptr<base::Redis> redis,
                                                                            const std::shared_ptr<dal::DAL>& dal);

}  // namespace privilegewc
