/*
 * Turns the process environment, optionally seeded from ./.env, into a validated Config, and holds
 * the settings table that both the defaults and --help come from. LoadConfig parses .env with
 * ParseDotenv and sets only the variables that are not already present. It then snapshots environ
 * and hands the snapshot to BindConfig, which fills defaults from Settings() and validates each
 * value, stopping at the first bad one. The build identity is read apart, from the stamp and the
 * environment. PlainLog writes single timestamped lines straight to standard error.
 */
#include "service/initialize/config.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "base/diag.h"
#include "base/gotime.h"
#include "fmt/format.h"
#include "service/initialize/stamp.h"

// The process environment, walked whole by EnvSnapshot; getenv alone cannot list it.
extern char** environ;

namespace initialize {
namespace {

// An unset variable gives "", the same as one set but empty.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Each entry is split at its first '=', so a value may itself hold '=' ("A=b=c" gives A → "b=c").
// Entries without '=' are skipped, and emplace keeps the first of any duplicate names.
std::map<std::string, std::string> EnvSnapshot() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

// Only these twelve exact spellings are taken. "yes", "TRUE " or "1 " fails with an error naming
// the variable.
absl::StatusOr<bool> ParseBool(const std::string& name, const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return absl::InvalidArgumentError(
      absl::StrCat("env: parse error on field \"", name, "\": invalid boolean value \"", v, "\""));
}

// A dotenv name is letters, digits, '_' and '.', and must not start with a digit. "1A" is
// rejected; "A.B" and "_X" pass.
bool ValidKey(std::string_view k) {
  if (k.empty() || std::isdigit(static_cast<unsigned char>(k[0]))) return false;
  for (char c : k) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  }
  return true;
}

}  // namespace

Build StampedBuild() { return Build{stamp::kCommit, stamp::kVersion}; }

// Each field is overridden on its own: an unset or empty COMMIT keeps the stamped commit even when
// VERSION is replaced.
Build ReadBuild() {
  Build build = StampedBuild();
  if (std::string commit = Getenv("COMMIT"); !commit.empty()) build.Commit = std::move(commit);
  if (std::string version = Getenv("VERSION"); !version.empty()) build.Version = std::move(version);
  return build;
}

// The table is built once, on first call. BindConfig looks defaults up here by name, so changing a
// default here changes binding as well as --help.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> kSettings = {
      {"POSTGRES_URL", kDefaultPostgresURL, "PostgreSQL connection string (key=value or URL form)"},
      {"POSTGRES_MAX_CONNS", "8", "database connections kept open at most (1 to 1000)"},
      {"DB_LOCK_TIMEOUT", "2s",
       "how long a database statement waits for a row or lock another transaction holds (a duration; 0: up to "
       "the statement's deadline)"},
      {"REDIS_HOST", "localhost:6379", "Redis address, host:port"},
      {"REDIS_PASSWORD", "", "Redis password"},
      {"REDIS_DB", "0", "Redis database number"},
      {"KAFKA_BROKERS", "localhost:6379", "the one Kafka seed broker, host:port"},
      {"KAFKA_TOPIC_TARIFF", "test-topic", "topic of tariff purchases (consumer group zarvo1)"},
      {"SERVICE_NAME", "zarvo", "service key that purchases must carry to count"},
      {"KAFKA_TOPIC_GIGA_CHAT", "", "topic of rewriting tasks (consumer group gigachat1)"},
      {"GIGA_CHAT_API_BASE_URL", "", "GigaChat chat API base URL; /chat/completions is appended"},
      {"GIGA_CHAT_API_AUTH_KEY", "", "GigaChat authorization key"},
      {"GIGA_CHAT_OAUTH_URL", kDefaultGigaChatOAuthURL, "GigaChat token endpoint"},
      {"GIGA_CHAT_CA_FILE", "", "extra CA bundle (PEM) trusted for GigaChat"},
      {"API_URL", kDefaultApiUrl, "the mail-sending API's send URL"},
      {"MAIL_API_KEY", "", "the mail-sending API's key"},
      {"MAIL_SENDER", kDefaultSender, "sender address of every mail"},
      {"CUSTOMER_MICROSERVICE_RPC_URL", "localhost:9001", "customer service, gRPC host:port"},
      {"S3_ENDPOINT", "localhost:3002", "object storage host:port (answer-file links)"},
      {"S3_ACCESS_KEY", "", "object storage access key"},
      {"S3_SECRET_KEY", "", "object storage secret key"},
      {"IS_PROD", "false", "object storage over HTTPS (true) or HTTP"},
      {"IS_PROD_LOG", "false", "JSON log lines from info level (true), or console lines from debug level"},
      {"LEADS_IN_FLIGHT", "16", "leads (and respondent copies) handled side by side at a scan (1 to 256)"},
      {"METRICS_ADDR", kDefaultMetricsAddr,
       "host:port of /metrics, /healthz and /readyz; set but empty turns them off"},
      {"DEAD_LETTER_TTL", "336h",
       "keep queue entries dropped as bad data (or set aside) under dead:<key> this long (a duration such as "
       "168h); 0 keeps none. `zarvo-worker replay` puts them back"},
      {"MAIL_UNKNOWN_LIMIT", "10",
       "mails of unknown outcome (sent, then a time-out, a lost connection, 500, 502 or 504) a lead or respondent "
       "copy meets before it is set aside as a dead letter, its charge kept (1 to 1000); it is tried again after "
       "1, 2, 4, ... scan periods, at most an hour"},
      {"QUEUE_VALUE_LIMIT", "1048576",
       "longest lead or respondent copy read from Redis, in bytes (1024 to 1048576); a longer one is dropped as bad "
       "data without being read"},
      {"LEAD_CHARGE_RETENTION", "720h",
       "how long the record of a charged lead is kept (a duration such as 720h); within it a lead met again "
       "is never charged again"},
      {"QUEUE_NOTIFICATIONS", "true",
       "take leads and respondent copies as soon as Redis says they were written (keyspace notifications; the "
       "scans stay as the safety net); false: by the scans alone"},
      {"QUEUE_SAFETY_SCAN_PERIOD", "5m",
       "while keyspace notifications are live, how often the lead and respondent scans walk their queue (a "
       "duration, at least 1s); they still tick at their periods, and walk at every tick while notifications "
       "are off"},
      {"LEAD_SCAN_PERIOD", "30s",
       "how often the lead queue is scanned, the first time one period after start (a duration, at least 1s)"},
      {"RESPONDENT_SCAN_PERIOD", "30s",
       "how often the respondent queue is scanned, the first time one period after start (at least 1s)"},
      {"EXPIRY_PERIOD", "60s", "how often expired privileges are deleted, the first time one period after start "
                               "(at least 1s)"},
      {"REWRITING_PERIOD", "",
       "how often rewriting tasks are polled, the first time one period after start (at least 1s); none or 0: "
       "tasks are taken as they come, each poll waiting up to 1s for them"},
      {"REWRITING_TASK_DEADLINE", "1h",
       "how long a rewriting task may keep failing with \"retry later\" (GigaChat or the database out of reach, "
       "5xx, time-outs) before it is set aside (zarvo-worker set-aside list) and the tasks behind it go on; a "
       "duration, at least 1s"},
      {"DEADLINE_PERIOD", "60s",
       "how often quizzes past their deadline are marked timed out, the first time one period after start (at "
       "least 1s)"},
      {"STATISTICS_PERIOD", "300s",
       "how often the quizzes' short statistics are recomputed, the first time one period after start (at least "
       "1s)"},
      {"PENDING_PURCHASE_PERIOD", "5s",
       "how often purchases waiting for their account are looked at, the first time one period after start (at "
       "least 1s)"},
      {"COMMIT", "", "commit on every log record in place of the one stamped at build time (read from the "
                     "environment only)"},
      {"VERSION", "", "version on every log record in place of the one stamped at build time (read from the "
                      "environment only)"},
  };
  return kSettings;
}

std::string HelpText() {
  std::string out =
      "zarvo-worker: the background worker of the quiz builder (leads, respondent copies, tariff purchases,\n"
      "privilege expiry, question rewriting, quiz maintenance).\n\n"
      "Usage: zarvo-worker [--help | --version | replay [pattern] | set-aside list | set-aside retry [id]]\n\n"
      "  --help                this text\n"
      "  --version             the version and the commit this binary was built from\n"
      "  replay [pattern]      puts the dead letters dead:<key> whose key matches the pattern (a Redis\n"
      "                        glob; all when none: answer:*, toRespondent:*, ...) back under <key>,\n"
      "                        each only when <key> is free, and says what became of each; reads the\n"
      "                        REDIS_* settings; exit status 1 when some could not be put back\n"
      "  set-aside list        rewriting tasks set aside after failing past REWRITING_TASK_DEADLINE, and those\n"
      "                        failing now, one JSON object a line (needs the database)\n"
      "  set-aside retry [id]  run every set-aside task, or the one with that id, again now (needs the database,\n"
      "                        Redis and GigaChat); one done leaves the table, one that fails again stays\n\n"
      "Settings come from environment variables, optionally seeded from a .env file in the working\n"
      "directory (a variable already set, even empty, wins). An empty variable takes the default.\n\n";
  for (const Setting& st : Settings()) {
    // An empty default prints as "none", e.g. "  REDIS_PASSWORD\n      Redis password\n
    // default: none".
    out += fmt::format("  {}\n      {}\n      default: {}\n", st.name, st.use, st.def.empty() ? "none" : st.def);
  }
  return out;
}

// Bracketed input needs "]:": "[::1]:9464" gives close=4, host "::1" and port "9464". Unbracketed
// input splits at the last colon, so ":9464" gives an empty host. "::1:80" is rejected because its
// host "::1" still holds a colon.
absl::StatusOr<HostPort> SplitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return absl::InvalidArgumentError(fmt::format("address \"{}\": {}", addr, why));
  };
  HostPort hp;
  std::string_view port;
  if (addr.starts_with("[")) {
    const size_t close = addr.find("]:");
    if (close == std::string_view::npos) return bad("want [host]:port");
    hp.host = std::string(addr.substr(1, close - 1));
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("want host:port");
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return bad("an IPv6 host goes in brackets");
    port = addr.substr(colon + 1);
  }
  // The port must be one to five ASCII digits, so signs and spaces fail. "99999" passes the digit
  // check and then fails the range; "0" passes.
  bool digits = !port.empty() && port.size() <= 5;
  for (char ch : port) digits = digits && std::isdigit(static_cast<unsigned char>(ch));
  if (!digits || !absl::SimpleAtoi(std::string(port), &hp.port) || hp.port > 65535) {
    return bad("want a port from 0 to 65535");
  }
  // An empty host passes this loop; only non-empty hosts are checked character by character.
  for (char ch : hp.host) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == ':' || ch == '_')) {
      return bad("not a host name or address");
    }
  }
  return hp;
}

absl::StatusOr<ListenAddr> ParseListenAddr(std::string_view text) {
  auto parts = SplitHostPort(text);
  if (!parts.ok()) return parts.status();
  return ListenAddr{.text = std::string(text), .parts = *std::move(parts)};
}

// The prefix uses local time with the layout year/month/day hour:minute:second.
void PlainLog(std::string_view msg) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // One line whatever the message carries (a peer's error text may hold line
  // feeds): a final line feed ends it, any other control character is escaped.
  std::string line = prefix;
  // Only one trailing line feed is dropped before escaping. Without this, a message ending in '\n'
  // would show an escaped line feed and then a second newline.
  base::AppendEscapingControls(line, msg.ends_with('\n') ? msg.substr(0, msg.size() - 1) : msg);
  line += '\n';
  std::string_view rest = line;
  // write may take only part of the line, so the loop goes on from where it stopped. A zero or
  // failed write ends it, and the rest of the line is lost.
  while (!rest.empty()) {
    ssize_t w = ::write(2, rest.data(), rest.size());
    if (w <= 0) break;
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

// Lines are trimmed, and blank or '#' lines are skipped. `lineno` counts every line, those
// included, so error numbers match the file. A later duplicate key overwrites an earlier one.
absl::StatusOr<std::map<std::string, std::string>> ParseDotenv(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string raw;
  int lineno = 0;
  while (std::getline(in, raw)) {
    lineno++;
    std::string_view line = base::Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // Only "export " with a space is stripped, then any further leading blanks; "exportX=1" stays
    // a key named exportX.
    if (line.starts_with("export ")) line = base::TrimLeft(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return absl::InvalidArgumentError(absl::StrCat(".env line ", lineno, ": missing '='"));
    }
    std::string key(base::Trim(line.substr(0, eq)));
    if (!ValidKey(key)) {
      return absl::InvalidArgumentError(absl::StrCat(".env line ", lineno, ": invalid name"));
    }
    std::string_view val = base::Trim(line.substr(eq + 1));
    std::string value;
    if (!val.empty() && (val[0] == '"' || val[0] == '\'')) {
      char q = val[0];
      auto end = val.find(q, 1);
      while (q == '"' && end != std::string_view::npos && val[end - 1] == '\\') end = val.find(q, end + 1);
      if (end == std::string_view::npos) {
        return absl::InvalidArgumentError(absl::StrCat(".env line ", lineno, ": unterminated quote"));
      }
      // After the closing quote only blanks or a '#' comment may follow; `"x" y` fails.
      std::string_view rest = base::Trim(val.substr(end + 1));
      if (!rest.empty() && rest[0] != '#') {
        return absl::InvalidArgumentError(absl::StrCat(".env line ", lineno, ": text after quote"));
      }
      std::string_view inner = val.substr(1, end - 1);
      if (q == '"') {
        // Escapes: "\n" becomes a line feed, and any other escaped character is kept without its
        // backslash ("\\" → "\", "\t" → "t"). A lone trailing backslash is kept.
        for (size_t i = 0; i < inner.size(); i++) {
          if (inner[i] == '\\' && i + 1 < inner.size()) {
            char n = inner[++i];
            value += n == 'n' ? '\n' : n;
          } else {
            value += inner[i];
          }
        }
      } else {
        // Single-quoted text is taken verbatim, backslashes included.
        value = std::string(inner);
      }
    } else {
      // An unquoted comment starts only at " #": "a#b" stays whole, while "a # b" becomes "a".
      auto hash = val.find(" #");
      if (hash != std::string_view::npos) val = base::TrimRight(val.substr(0, hash));
      value = std::string(val);
    }
    out[key] = value;
  }
  return out;
}

// BindConfig reads only the given map, never the live environment. It returns the first error met,
// leaving no partial Config.
absl::StatusOr<Config> BindConfig(const std::map<std::string, std::string>& env) {
  // The variable's value, or its default (Settings) when it is unset or empty.
  auto text = [&](std::string_view name) {
    auto it = env.find(std::string(name));
    if (it != env.end() && !it->second.empty()) return it->second;
    for (const Setting& st : Settings()) {
      if (st.name == name) return std::string(st.def);
    }
    return std::string();
  };
  Config c;
  c.ServiceName = text("SERVICE_NAME");
  c.KafkaBrokers = text("KAFKA_BROKERS");
  c.KafkaTopicTariff = text("KAFKA_TOPIC_TARIFF");
  // These three have non-empty defaults, so each one is always parsed. Any spelling ParseBool does
  // not take fails the whole bind.
  for (auto [name, field] : {std::pair{"IS_PROD_LOG", &c.LoggerProdMode}, {"IS_PROD", &c.IsProd},
                              {"QUEUE_NOTIFICATIONS", &c.QueueNotifications}}) {
    std::string v = text(name);
    if (v.empty()) continue;
    auto b = ParseBool(name, v);
    if (!b.ok()) return b.status();
    *field = *b;
  }
  c.S3Endpoint = text("S3_ENDPOINT");
  c.S3AccessKey = text("S3_ACCESS_KEY");
  c.S3SecretKey = text("S3_SECRET_KEY");
  c.PostgresURL = text("POSTGRES_URL");
  // Empty: the client's own default (localhost:6379).
  if (auto it = env.find("REDIS_HOST"); it != env.end()) c.RedisHost = it->second;
  c.RedisPassword = text("REDIS_PASSWORD");
  // Digits only, so "-1" and "+1" are rejected. SimpleAtoi into the uint64_t also fails on
  // overflow.
  if (std::string db = text("REDIS_DB"); !db.empty()) {
    bool digits = !db.empty();
    for (char ch : db) digits = digits && std::isdigit(static_cast<unsigned char>(ch));
    if (!digits || !absl::SimpleAtoi(db, &c.RedisDB)) {
      return absl::InvalidArgumentError(
          absl::StrCat("env: parse error on field \"REDIS_DB\": invalid unsigned integer \"", db, "\""));
    }
  }
  c.Sender = text("MAIL_SENDER");
  c.ApiKey = text("MAIL_API_KEY");
  c.ApiUrl = text("API_URL");
  c.CustomerMicroserviceRPCURL = text("CUSTOMER_MICROSERVICE_RPC_URL");
  c.KafkaTopicGigaChat = text("KAFKA_TOPIC_GIGA_CHAT");
  c.GigaChatApiBaseURL = text("GIGA_CHAT_API_BASE_URL");
  c.GigaChatApiAuthKey = text("GIGA_CHAT_API_AUTH_KEY");
  c.GigaChatOAuthURL = text("GIGA_CHAT_OAUTH_URL");
  c.GigaChatCAFile = text("GIGA_CHAT_CA_FILE");
  // A whole number from `lo` to `hi`.
  auto count = [&](const char* name, int lo, int hi, int& out) -> absl::Status {
    std::string n = text(name);
    if (n.empty()) return absl::OkStatus();
    bool digits = true;
    for (char ch : n) digits = digits && std::isdigit(static_cast<unsigned char>(ch));
    if (!digits || !absl::SimpleAtoi(n, &out) || out < lo || out > hi) {
      return absl::InvalidArgumentError(absl::StrCat("env: parse error on field \"", name,
                                                     "\": want a whole number from ", lo, " to ", hi, ", got \"", n,
                                                     "\""));
    }
    return absl::OkStatus();
  };
  if (absl::Status st = count("LEADS_IN_FLIGHT", 1, 256, c.LeadsInFlight); !st.ok()) return st;
  if (absl::Status st = count("POSTGRES_MAX_CONNS", 1, 1000, c.PostgresMaxConns); !st.ok()) return st;
  if (absl::Status st = count("MAIL_UNKNOWN_LIMIT", 1, 1000, c.MailUnknownLimit); !st.ok()) return st;
  // `count` writes an int, so the limit is bound into a local int first. It takes 1024 to
  // kMaxQueueValueLimit (1048576) and is then widened to size_t.
  int valueLimit = static_cast<int>(kDefaultQueueValueLimit);
  if (absl::Status st = count("QUEUE_VALUE_LIMIT", 1024, kMaxQueueValueLimit, valueLimit); !st.ok()) return st;
  c.QueueValueLimit = static_cast<size_t>(valueLimit);
  // Unlike the others, METRICS_ADDR set but empty means "no endpoints".
  auto metrics = env.find("METRICS_ADDR");
  // An unset METRICS_ADDR gets the default. A set one is used even when empty, and an empty value
  // leaves MetricsAddr empty. A bad address reports SplitHostPort's message under the field's
  // name.
  const std::string metricsAddr = metrics == env.end() ? std::string(kDefaultMetricsAddr) : metrics->second;
  if (!metricsAddr.empty()) {
    auto addr = ParseListenAddr(metricsAddr);
    if (!addr.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat("env: parse error on field \"METRICS_ADDR\": ", addr.status().message()));
    }
    c.MetricsAddr = *std::move(addr);
  }
  // Zero is taken, and only a negative value is rejected. The value is rounded up to whole
  // milliseconds, so "1500us" becomes 2ms.
  if (std::string ttl = text("DEAD_LETTER_TTL"); !ttl.empty()) {
    auto d = base::ParseDuration(ttl);
    if (!d.ok() || d->count() < 0) {
      return absl::InvalidArgumentError(absl::StrCat("env: parse error on field \"DEAD_LETTER_TTL\": ",
                                                     d.ok() ? "negative duration" : d.status().message()));
    }
    c.DeadLetterTTL = std::chrono::ceil<std::chrono::milliseconds>(*d);
  }
  // At least 1h is required. The value is rounded up to whole seconds, so "90m" becomes 5400s and
  // "1500ms" is rejected as shorter than 1h.
  if (std::string keep = text("LEAD_CHARGE_RETENTION"); !keep.empty()) {
    auto d = base::ParseDuration(keep);
    if (!d.ok() || *d < std::chrono::hours(1)) {
      return absl::InvalidArgumentError(absl::StrCat("env: parse error on field \"LEAD_CHARGE_RETENTION\": ",
                                                     d.ok() ? "shorter than 1h" : d.status().message()));
    }
    c.LeadChargeRetention = std::chrono::ceil<std::chrono::seconds>(*d);
  }
  // REWRITING_PERIOD 0 takes tasks as they come, as when it is unset.
  if (std::string v = text("REWRITING_PERIOD"); !v.empty()) {
    // Exactly zero is accepted; anything else must be at least 1s, so "500ms" is rejected.
    auto d = base::ParseDuration(v);
    if (!d.ok() || (d->count() != 0 && *d < kMinLoopPeriod)) {
      return absl::InvalidArgumentError(absl::StrCat("env: parse error on field \"REWRITING_PERIOD\": ",
                                                     d.ok() ? "shorter than 1s" : d.status().message()));
    }
    c.Periods.Rewriting = *d;
  }
  if (std::string v = text("REWRITING_TASK_DEADLINE"); !v.empty()) {
    auto d = base::ParseDuration(v);
    // Unlike REWRITING_PERIOD, zero is not accepted here: "0s" fails as shorter than 1s.
    if (!d.ok() || *d < kMinLoopPeriod) {
      return absl::InvalidArgumentError(absl::StrCat("env: parse error on field \"REWRITING_TASK_DEADLINE\": ",
                                                     d.ok() ? "shorter than 1s" : d.status().message()));
    }
    c.RewritingTaskDeadline = *d;
  }
  if (std::string wait = text("DB_LOCK_TIMEOUT"); !wait.empty()) {
    auto d = base::ParseDuration(wait);
    // Zero is accepted (no separate lock wait) and negative values are rejected; there is no 1s
    // floor.
    if (!d.ok() || d->count() < 0) {
      return absl::InvalidArgumentError(absl::StrCat("env: parse error on field \"DB_LOCK_TIMEOUT\": ",
                                                     d.ok() ? "negative duration" : d.status().message()));
    }
    c.DbLockTimeout = *d;
  }
  // Every loop period, the queue safety scan included, must be at least kMinLoopPeriod (1s). An
  // empty value keeps the LoopPeriods default.
  for (auto [name, field] : {std::pair{"LEAD_SCAN_PERIOD", &c.Periods.LeadScan},
                             {"RESPONDENT_SCAN_PERIOD", &c.Periods.RespondentScan},
                             {"EXPIRY_PERIOD", &c.Periods.Expiry},
                             {"DEADLINE_PERIOD", &c.Periods.Deadline},
                             {"STATISTICS_PERIOD", &c.Periods.Statistics},
                             {"PENDING_PURCHASE_PERIOD", &c.Periods.PendingPurchases},
                             {"QUEUE_SAFETY_SCAN_PERIOD", &c.QueueSafetyScan}}) {
    std::string v = text(name);
    if (v.empty()) continue;
    auto d = base::ParseDuration(v);
    if (!d.ok() || *d < kMinLoopPeriod) {
      return absl::InvalidArgumentError(absl::StrCat("env: parse error on field \"", name, "\": ",
                                                     d.ok() ? "shorter than 1s" : d.status().message()));
    }
    *field = *d;
  }
  return c;
}

// The file is looked up in the working directory. `vars` starts as NotFound, so a file that cannot
// be opened, a read error and a parse error all log the same line. Binding then goes on from the
// environment alone.
absl::StatusOr<Config> LoadConfig() {
  std::ifstream f(".env", std::ios::binary);
  absl::StatusOr<std::map<std::string, std::string>> vars =
      absl::NotFoundError("no .env file");
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    if (!f.bad()) vars = ParseDotenv(ss.str());
  }
  if (!vars.ok()) {
    PlainLog("No .env file found");
  } else {
    for (const auto& [k, v] : *vars) {
      // Only variables absent from the environment are set; one present but empty is left as it
      // is. Overwrite 0 keeps that rule in setenv too.
      if (std::getenv(k.c_str()) == nullptr) setenv(k.c_str(), v.c_str(), 0);
    }
  }
  // The snapshot is taken after seeding, so the .env values reach BindConfig through the
  // environment.
  return BindConfig(EnvSnapshot());
}

}  // namespace initialize
