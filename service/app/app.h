// Assembly of the service: shared clients, every worker as a task, shutdown.
#pragma once

#include "absl/status/status.h"
#include "base/context.h"
#include "hlog/hlog.h"
#include "service/initialize/config.h"

namespace app {

struct InfoSvcStarted {};
struct InfoSvcReady {};

// Runs the service until `root` is cancelled, then shuts down. Returns the
// start-up or shutdown error, or OK.
absl::Status New(const base::Context& root, const initialize::Build& build, initialize::Config cfg);

// True for the shutdown error of New that left worker tasks running.
bool TasksStillRunning(const absl::Status& st);

}  // namespace app

HLOG_EVENT(app::InfoSvcStarted, "/internal/app");
HLOG_EVENT(app::InfoSvcReady, "/internal/app");
