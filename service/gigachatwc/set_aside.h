// The operator's command on rewriting tasks that were set aside after failing
// past their deadline: list them, or run them again now.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/repository/setaside/setaside.h"
#include "service/gigachatwc/gigachatwc.h"

namespace gigachatwc {

struct SetAsideTools {
  repository::setaside::SetAsideRepository& SetAside;
  // The scheduler that runs a task again (without a consumer); asked only by
  // "retry".
  std::function<absl::StatusOr<std::unique_ptr<GigaChatTaskScheduler>>()> Scheduler;
};

// `args` after "set-aside":
//   list        every task set aside, and every one failing now (state
//               "failing"), the oldest first, one JSON object a line;
//   retry [id]  every set-aside task, or the one with that id, run again now
//               through the same rewriting path: its copies are stored in one
//               transaction that takes it out of the table, so a task retried
//               twice at once is stored once. One that fails again stays, with
//               its last error.
// Writes what it did to `out`; gives the exit status: 0 when all went well, 1
// when a task or the database failed, 2 for arguments it does not take.
int SetAsideCommand(const base::Context& ctx, const std::vector<std::string>& args, const SetAsideTools& tools,
                    std::string& out);

}  // namespace gigachatwc
