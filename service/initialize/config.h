// Settings: their defaults, parsing and validation, and the build identity.
// The shared clients built from them are clients.h's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/logger.h"

namespace initialize {

struct Build {
  std::string Commit;
  std::string Version;
};

// The identity stamped at build time (stamp.h).
Build StampedBuild();
// What the logs carry: "COMMIT" and "VERSION" from the process environment
// where they are set and not empty, else the stamped ones. Read before any
// .env file is loaded, so a value there is never seen.
Build ReadBuild();

inline constexpr int kDefaultLeadsInFlight = 16;
// Database connections at most: the lead and respondent workers' leads in
// flight at the default (16 each) and the other workers, with a little room.
inline constexpr int kDefaultPostgresMaxConns = 8;
// 1 MiB: far beyond any real lead. It is also the most the setting takes: the
// entries in hand cost the service many times their values' bytes, and its
// memory stays bounded (below 64 MB) only up to this limit.
inline constexpr size_t kDefaultQueueValueLimit = size_t{1} << 20;
inline constexpr int kMaxQueueValueLimit = 1 << 20;

// How often each worker loop runs; the first run of each comes one period
// after start. Settable so that tests and demonstrations need not wait out
// the production periods.
struct LoopPeriods {
  std::chrono::nanoseconds LeadScan{std::chrono::seconds(30)};        // "LEAD_SCAN_PERIOD"
  std::chrono::nanoseconds RespondentScan{std::chrono::seconds(30)};  // "RESPONDENT_SCAN_PERIOD"
  std::chrono::nanoseconds Expiry{std::chrono::seconds(60)};          // "EXPIRY_PERIOD"
  std::chrono::nanoseconds Rewriting{0};  // "REWRITING_PERIOD"; zero: tasks are taken as they come
  std::chrono::nanoseconds Deadline{std::chrono::seconds(60)};        // "DEADLINE_PERIOD"
  std::chrono::nanoseconds Statistics{std::chrono::seconds(300)};     // "STATISTICS_PERIOD"
  std::chrono::nanoseconds PendingPurchases{std::chrono::seconds(5)}; // "PENDING_PURCHASE_PERIOD"
};
// The shortest period a setting takes.
inline constexpr std::chrono::seconds kMinLoopPeriod{1};

// A listening address taken apart: "127.0.0.1:9464", "[::1]:9464", ":9464"
// (every interface); the port may be 0 (any free one).
struct HostPort {
  std::string host;  // without brackets; empty for every interface
  int port = 0;
};
absl::StatusOr<HostPort> SplitHostPort(std::string_view addr);

// A listening address as its setting gives it, taken apart once, when the
// settings are bound: `text` for messages, `parts` to listen on.
struct ListenAddr {
  std::string text;  // empty: none
  HostPort parts;
  bool empty() const { return text.empty(); }
};
// SplitHostPort, keeping the text.
absl::StatusOr<ListenAddr> ParseListenAddr(std::string_view text);

struct Config {
  std::string ServiceName;
  std::string KafkaBrokers;
  std::string KafkaTopicTariff;
  bool LoggerProdMode = false;
  bool IsProd = false;
  std::string S3Endpoint;
  std::string S3AccessKey;
  std::string S3SecretKey;
  std::string PostgresURL;
  std::string RedisHost;
  std::string RedisPassword;
  uint64_t RedisDB = 0;
  std::string Sender;
  std::string ApiKey;
  std::string ApiUrl;
  std::string CustomerMicroserviceRPCURL;
  std::string KafkaTopicGigaChat;
  std::string GigaChatApiBaseURL;
  std::string GigaChatApiAuthKey;
  std::string GigaChatOAuthURL;
  std::string GigaChatCAFile;
  // Leads (and, apart, respondent copies) handled side by side ("LEADS_IN_FLIGHT").
  int LeadsInFlight = kDefaultLeadsInFlight;
  // Connections the database pool keeps open at most ("POSTGRES_MAX_CONNS").
  int PostgresMaxConns = kDefaultPostgresMaxConns;
  // How long a statement waits for a lock another transaction holds
  // ("DB_LOCK_TIMEOUT"); zero: as long as the statement's deadline allows.
  std::chrono::nanoseconds DbLockTimeout{std::chrono::seconds(2)};
  // host:port of the metrics and health endpoints ("METRICS_ADDR"); empty: none.
  ListenAddr MetricsAddr;
  // How long dropped queue entries are kept as dead letters ("DEAD_LETTER_TTL"); zero: not kept.
  std::chrono::milliseconds DeadLetterTTL{std::chrono::hours(336)};
  // Mails of unknown outcome a queue entry meets before it is set aside ("MAIL_UNKNOWN_LIMIT").
  int MailUnknownLimit = 10;
  // The longest queue value read, in bytes ("QUEUE_VALUE_LIMIT"); a longer one is dropped unread.
  size_t QueueValueLimit = kDefaultQueueValueLimit;
  // How long the record of a charged lead is kept ("LEAD_CHARGE_RETENTION"): a
  // lead met again within it is never charged again.
  std::chrono::seconds LeadChargeRetention{std::chrono::hours(24 * 30)};
  // How long a rewriting task may keep failing with "retry later" before it
  // is set aside ("REWRITING_TASK_DEADLINE").
  std::chrono::nanoseconds RewritingTaskDeadline{std::chrono::hours(1)};
  LoopPeriods Periods;
  // Queued keys taken as soon as Redis says they were written ("QUEUE_NOTIFICATIONS").
  bool QueueNotifications = true;
  // While they are live, how often the scans of the lead and respondent
  // queues walk them ("QUEUE_SAFETY_SCAN_PERIOD"); they tick at their periods.
  std::chrono::nanoseconds QueueSafetyScan{std::chrono::minutes(5)};
};

// One setting: its variable, what an unset (or, but for METRICS_ADDR, empty)
// variable gives ("" for nothing), and what it is for.
struct Setting {
  std::string_view name;
  std::string_view def;
  std::string_view use;
};
// Every setting, in the order --help lists them.
const std::vector<Setting>& Settings();
// The text of --help: what the program is, its options and every setting with its default.
std::string HelpText();

inline constexpr char kDefaultPostgresURL[] =
    "host=localhost port=5432 user=zarvo dbname=zarvo sslmode=disable";
inline constexpr char kDefaultSender[] = "noreply@mail.zarvo.ru";
inline constexpr char kDefaultApiUrl[] = "https://api.smtp.zarvo.ru/v1/smtp/send";
inline constexpr char kDefaultGigaChatOAuthURL[] =
    "https://ngw.devices.sberbank.ru:9443/api/v2/oauth";
inline constexpr char kDefaultMetricsAddr[] = "127.0.0.1:9464";

// Parses dotenv text (KEY=VALUE lines; blank lines, # comments, an "export "
// prefix and single or double quotes allowed). Fails on any other line.
absl::StatusOr<std::map<std::string, std::string>> ParseDotenv(const std::string& text);

// Binds the settings from a snapshot of the environment.
absl::StatusOr<Config> BindConfig(const std::map<std::string, std::string>& env);

// Loads ./.env into the environment (present variables win; "No .env file
// found" on standard error when it cannot be used), then binds the settings.
absl::StatusOr<Config> LoadConfig();

// The plain standard-error logger: "2026/12/15 11:50:55 message".
void PlainLog(std::string_view msg);

}  // namespace initialize
