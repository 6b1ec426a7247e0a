/*
 * Runs the set-aside operator command. It loads the settings, builds a logger, reaches PostgreSQL
 * under kSetupBound and makes sure the set-aside table exists, then hands
 * gigachatwc::SetAsideCommand a tool set. The tool set holds the set-aside store and a factory
 * that connects Redis, GigaChat and the Kafka task scheduler only when the command calls it. The
 * command writes its output into a string, which is printed after it returns; then the reporter is
 * flushed and the pool closed.
 */
#include "service/app/set_aside_cmd.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/http.h"
#include "base/logger.h"
#include "base/strings.h"
#include "common/clients/gigachat.h"
#include "common/dal/dal.h"
#include "service/frame/reporter.h"
#include "service/gigachatwc/set_aside.h"
#include "service/initialize/clients.h"
#include "service/initialize/config.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// Bound of reaching the database and finding the table.
constexpr auto kSetupBound = 10s;

// Writes the bytes as given, with no newline added, so callers end each message themselves.
void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int RunSetAside(const std::vector<std::string>& args) {
  auto cfg = initialize::LoadConfig();
  if (!cfg.ok()) {
    initialize::PlainLog(absl::StrCat("Failed to load config: ", cfg.status().message()));
    return 1;
  }
  auto logger = base::Logger::New(base::LoggerOptions{.production = cfg->LoggerProdMode});
  if (!logger.ok()) {
    initialize::PlainLog(absl::StrCat("failed init logger: ", logger.status().message()));
    return 1;
  }
  const base::Context ctx = base::Context::Background();
  // Only setup is bounded: `cancel` below releases the timer once the table check is done, and the
  // command itself runs under the unbounded `ctx`.
  auto [setup, cancel] = base::WithTimeout(ctx, kSetupBound);
  auto database = dal::New(setup, cfg->PostgresURL, nullptr, dal::PoolOptions{.max_conns = 2});
  // A failed dal::New passes its own status on, so a pool that cannot be made and a missing table
  // give the same message and exit status.
  absl::Status st = database.ok() ? (*database)->SetAside().EnsureTable(setup) : database.status();
  cancel();
  if (!st.ok()) {
    Print(absl::StrCat("set-aside: cannot reach the database: ", base::ErrText(st), "\n"));
    return 1;
  }
  // `st` being ok implies `database` was ok, so the dereference is reached only with a pool.
  dal::DAL& db = **database;
  base::ErrorQueue errq;
  frame::Reporter reporter(errq, *logger, nullptr, "rewriting");
  // Kept at this scope so the Redis connection and GigaChat client made by the factory are not
  // released when it returns.
  std::shared_ptr<base::Redis> redis;
  std::shared_ptr<gigachat::GigaChatClient> chat;
  // The factory captures locals by reference, so it may be called only while this function runs,
  // that is, within SetAsideCommand.
  gigachatwc::SetAsideTools tools{
      .SetAside = db.SetAside(),
      .Scheduler = [&]() -> absl::StatusOr<std::unique_ptr<gigachatwc::GigaChatTaskScheduler>> {
        auto r = initialize::Redis(ctx, *cfg);
        if (!r.ok()) return r.status();
        redis = *r;
        auto c = gigachat::NewGigaChatClient(
            ctx, gigachat::Deps{.Logger = *logger,
                                .Client = std::make_shared<base::HttpClient>(
                                    base::HttpClientOptions{.ca_file = cfg->GigaChatCAFile}),
                                .BaseURL = cfg->GigaChatApiBaseURL,
                                .AuthKey = cfg->GigaChatApiAuthKey,
                                .RedisClient = redis,
                                .OAuthURL = cfg->GigaChatOAuthURL});
        if (!c.ok()) return c.status();
        chat = *c;
        return std::make_unique<gigachatwc::GigaChatTaskScheduler>(
            gigachatwc::Deps{.KafkaBrokers = cfg->KafkaBrokers,
                             .KafkaTopic = cfg->KafkaTopicGigaChat,
                             .GigaChatClient = *chat,
                             .Reporter = reporter,
                             .Questions = db.Questions(),
                             .Offsets = db.Offsets(),
                             .SetAside = db.SetAside()},
            nullptr);
      }};
  std::string out;
  const int status = gigachatwc::SetAsideCommand(ctx, args, tools, out);
  Print(out);
  // Flushed before the pool closes, so what the command reported reaches the log.
  reporter.Flush();
  // A close failure is ignored: the exit status is the command's alone.
  db.Close(ctx).IgnoreError();
  return status;
}

}  // namespace app
