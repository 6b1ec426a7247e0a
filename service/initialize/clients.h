// The shared clients, built from the settings (config.h): Redis, object
// storage, the mail API and the customer service.
#pragma once

#include <memory>

#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/http.h"
#include "base/redis.h"
#include "common/clients/smtp.h"
#include "common/storage/minio.h"
#include "customer/customer_clients.h"
#include "service/initialize/config.h"

namespace initialize {

// A connected Redis client (PING under `ctx`).
absl::StatusOr<std::shared_ptr<base::Redis>> Redis(const base::Context& ctx, const Config& cfg);

// The object-storage client (shared with the answer store). Creation checks
// that the endpoint is host[:port].
using MinioClient = storage::MinioClient;
absl::StatusOr<std::shared_ptr<MinioClient>> NewMinio(const Config& cfg);

// The shared outbound clients; built once, shared by every task.
struct Clients {
  std::shared_ptr<clients::SmtpClient> MailClient;
  std::shared_ptr<customer_clients::CustomersClient> CustomerClient;
};

// Builds the clients; opens nothing and cannot fail. The mail client has an
// HTTP client of its own, whose requests `mailObserver` (when given) sees.
Clients NewClients(const Config& cfg, base::HttpObserver mailObserver = {});

}  // namespace initialize
