/*
 * Builds the shared outbound clients from the bound settings. The Redis client must answer a ping
 * before it is returned. The object-storage client is built only after its endpoint passes a
 * host[:port] check. The mail and customer clients are only constructed, so building them opens
 * nothing and cannot fail.
 */
#include "service/initialize/clients.h"

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/numbers.h"

namespace initialize {

absl::StatusOr<std::shared_ptr<base::Redis>> Redis(const base::Context& ctx, const Config& cfg) {
  auto client = std::make_shared<base::Redis>(
      base::RedisOptions{.addr = cfg.RedisHost, .password = cfg.RedisPassword, .db = cfg.RedisDB});
  // A failed ping returns its status in place of the client, so no caller holds a Redis client
  // that could not reach the server at start.
  if (auto st = client->Ping(ctx); !st.ok()) return st;
  return client;
}

absl::StatusOr<std::shared_ptr<MinioClient>> NewMinio(const Config& cfg) {
  const std::string& ep = cfg.S3Endpoint;
  auto bad = [&](std::string_view why) {
    return absl::InvalidArgumentError("Endpoint: " + ep + " " + std::string(why));
  };
  if (ep.empty()) return bad("does not follow ip address or domain name standards.");
  std::string host = ep;
  auto colon = ep.rfind(':');
  // The port is split off only when there is exactly one colon and no bracket. "store:9000" gives
  // host "store" and port 9000. "::1" has two colons and no leading '[', so it is kept whole and
  // checked as a host.
  if (colon != std::string::npos && ep.find(']') == std::string::npos && ep.find(':') == colon) {
    std::string port = ep.substr(colon + 1);
    int p = 0;
    // An empty port ("store:"), 0 or 65536 is rejected. A non-numeric port is rejected too.
    if (port.empty() || !absl::SimpleAtoi(port, &p) || p < 1 || p > 65535) {
      return bad("has an invalid port.");
    }
    host = ep.substr(0, colon);
  } else if (!ep.empty() && ep.front() == '[') {
    auto close = ep.find(']');
    if (close == std::string::npos) return bad("does not follow ip address or domain name standards.");
    std::string rest = ep.substr(close + 1);
    if (!rest.empty()) {
      int p = 0;
      if (rest[0] != ':' || !absl::SimpleAtoi(rest.substr(1), &p) || p < 1 || p > 65535) {
        return bad("has an invalid port.");
      }
    }
    host = ep.substr(1, close - 1);
  }
  bool ok = !host.empty() && host.size() <= 253;
  for (char ch : host) {
    ok = ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == ':' ||
                ch == '_');
  }
  // `ok` is false for an empty host, so the short-circuit keeps front() and back() from being read
  // on an empty string.
  if (!ok || host.front() == '-' || host.front() == '.' || host.back() == '-') {
    return bad("does not follow ip address or domain name standards.");
  }
  // The client keeps the endpoint exactly as configured, port included; only the check used the
  // split host.
  return std::make_shared<MinioClient>(
      MinioClient{ep, cfg.S3AccessKey, cfg.S3SecretKey, cfg.IsProd});
}

Clients NewClients(const Config& cfg, base::HttpObserver mailObserver) {
  Clients c;
  // max_idle is twice LEADS_IN_FLIGHT, so the default of 16 keeps up to 32 idle mail connections.
  c.MailClient = clients::NewSmtpClient(clients::Deps{
      .SmtpApiUrl = cfg.ApiUrl,
      .SmtpSender = cfg.Sender,
      .ApiKey = cfg.ApiKey,
      // The lead and the respondent scans each mail up to LEADS_IN_FLIGHT at once.
      .HttpClient = std::make_shared<base::HttpClient>(base::HttpClientOptions{
          .observer = std::move(mailObserver), .max_idle = 2 * static_cast<size_t>(cfg.LeadsInFlight)}),
  });
  c.CustomerClient = customer_clients::NewCustomersClient({.CustomerServiceHost = cfg.CustomerMicroserviceRPCURL});
  return c;
}

}  // namespace initialize
