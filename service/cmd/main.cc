// Process entry: settings, signals, the assembly, exit status.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "service/answerwc/replay.h"
#include "service/app/app.h"
#include "service/app/set_aside_cmd.h"
#include "service/initialize/clients.h"
#include "service/initialize/config.h"

namespace {

// The bound of a whole replay run.
constexpr std::chrono::minutes kReplayTimeout{10};

// Writes `text` to `fd` whole.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w <= 0) return;
    text.remove_prefix(static_cast<size_t>(w));
  }
}

// `zarvo-worker replay [pattern]`: puts dead letters back in their queues
// (answerwc/replay.h), one line each on standard output, then a summary. Exit
// status 1 when the letters cannot be listed or some could not be put back.
int Replay(std::string_view pattern) {
  auto cfg = initialize::LoadConfig();
  if (!cfg.ok()) {
    initialize::PlainLog(absl::StrCat("Failed to load config: ", cfg.status().message()));
    return 1;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kReplayTimeout);
  absl::Cleanup done = [cancel = cancel] { cancel(); };
  auto redis = initialize::Redis(ctx, *cfg);
  if (!redis.ok()) {
    initialize::PlainLog(absl::StrCat("replay: Redis: ", redis.status().message()));
    return 1;
  }
  auto summary = answerwc::ReplayDeadLetters(ctx, **redis, pattern,
                                             [](const std::string& line) { WriteAll(1, line + "\n"); });
  if (!summary.ok()) {
    initialize::PlainLog(absl::StrCat("replay: listing the dead letters: ", summary.status().message()));
    return 1;
  }
  WriteAll(1, answerwc::SummaryLine(*summary) + "\n");
  return summary->failed > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --help and --version need no server and no setting.
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      WriteAll(1, initialize::HelpText());
      return 0;
    }
    if (argc == 2 && arg == "--version") {
      // What the binary was built from, whatever the environment says.
      const initialize::Build build = initialize::StampedBuild();
      WriteAll(1, absl::StrCat("zarvo-worker ", build.Version, " (commit ", build.Commit, ")\n"));
      return 0;
    }
    // The operator's command on set-aside rewriting tasks; it ends when done.
    if (arg == "set-aside") {
      signal(SIGPIPE, SIG_IGN);
      return app::RunSetAside(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (arg == "replay" && argc <= 3) return Replay(argc == 3 ? argv[2] : "*");
    WriteAll(2, absl::StrCat("zarvo-worker: unknown argument \"", std::string(arg), "\"; try --help\n"));
    return 2;
  }
  // Before any thread exists: SIGINT and SIGTERM are taken by one waiting
  // thread, so a second signal during shutdown is absorbed.
  // A peer that resets a connection gives EPIPE on the write, not a dead process.
  signal(SIGPIPE, SIG_IGN);
  // Buffers of 128 KiB and more (a long lead being decoded and rendered) are
  // mapped on their own and go back to the system when freed. Left to itself,
  // glibc raises this threshold after such a free, and later long buffers then
  // stay in the heap of each thread that had one.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  static sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  initialize::Build build = initialize::ReadBuild();
  auto cfg = initialize::LoadConfig();
  if (!cfg.ok()) {
    initialize::PlainLog(absl::StrCat("Failed to load config: ", cfg.status().message()));
    return 1;
  }

  auto [root, cancel] = base::WithCancel(base::Context::Background());
  std::thread([cancel = cancel] {
    for (;;) {
      int sig = 0;
      if (sigwait(&sigs, &sig) == 0) cancel();
    }
  }).detach();

  auto app = app::App::Start(root, build, *cfg);
  if (!app.ok()) {
    initialize::PlainLog(absl::StrCat("App exited with error: ", app.status().message()));
    if (app::TasksStillRunning(app.status())) std::_Exit(1);
    return 1;
  }
  (*app)->Wait(root);
  absl::Status st = (*app)->Shutdown();
  if (!st.ok()) {
    initialize::PlainLog(absl::StrCat("App exited with error: ", st.message()));
    // Tasks that overran the shutdown budget still use the App: end now,
    // without destroying it.
    if (app::TasksStillRunning(st)) std::_Exit(1);
    return 1;
  }
  return 0;
}
