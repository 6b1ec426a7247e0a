// Process entry: settings, signals, the assembly, exit status.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "service/app/app.h"
#include "service/initialize/config.h"

int main() {
  // Before any thread exists: SIGINT and SIGTERM are taken by one waiting
  // thread, so a second signal during shutdown is absorbed.
  // A peer that resets a connection gives EPIPE on the write, not a dead process.
  signal(SIGPIPE, SIG_IGN);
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
