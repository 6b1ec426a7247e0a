/*
 * Runs the set-aside command: "list" prints every recorded task, failing or set aside, as one JSON
 * line each, and "retry [id]" runs the set-aside tasks again through the scheduler's
 * retrySetAside. It returns an exit status: 0 on success, 1 on any failure, 2 on bad arguments.
 * The task rows are read once and filtered here. The scheduler comes from tools.Scheduler() only
 * after at least one task is chosen.
 */
#include "service/gigachatwc/set_aside.h"

#include "absl/strings/numbers.h"
#include "base/errors.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "nlohmann/json.hpp"

namespace gigachatwc {

namespace {

// One task as one line: control characters in the message or the error are
// escaped, never printed raw.
std::string Line(const repository::setaside::Task& t) {
  // ordered_json keeps the keys in this order. A task without SetAsideAt is still counted as
  // failing, not set aside.
  nlohmann::ordered_json j = {{"id", t.ID},
                              {"state", t.SetAsideAt ? "set_aside" : "failing"},
                              {"group", t.ConsumerGroup},
                              {"topic", t.Topic},
                              {"partition", t.Partition},
                              {"offset", t.Offset},
                              {"tries", t.Tries},
                              {"first_failure", t.FirstFailure},
                              {"last_failure", t.LastFailure},
                              {"set_aside_at", t.SetAsideAt.value_or("")},
                              {"last_error", t.LastError},
                              {"message", t.Message}};
  // dump(-1) writes compact JSON on one line, and the replace handler substitutes invalid UTF-8
  // instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string_view OutcomeText(frame::TaskOutcome o) {
  switch (o) {
    case frame::TaskOutcome::kDone: return "done: its copies are stored";
    case frame::TaskOutcome::kAlreadyApplied: return "retried by someone else meanwhile";
    // Also covers kDropped, the one remaining OK outcome that retrySetAside reports.
    default: return "dropped: its data cannot be rewritten (kept in the table)";
  }
}

}  // namespace

int SetAsideCommand(const base::Context& ctx, const std::vector<std::string>& args, const SetAsideTools& tools,
                    std::string& out) {
  const bool list = args.size() == 1 && args[0] == "list";
  const bool retry = !args.empty() && args.size() <= 2 && args[0] == "retry";
  int64_t only = 0;
  // Exit 2 for an unknown verb, extra arguments, or a retry id that is not a positive integer;
  // only == 0 means every set-aside task.
  if ((!list && !retry) || (retry && args.size() == 2 && (!absl::SimpleAtoi(args[1], &only) || only <= 0))) {
    out += "usage: zarvo-worker set-aside list | set-aside retry [id]\n";
    return 2;
  }
  auto tasks = tools.SetAside.List(ctx);
  if (!tasks.ok()) {
    out += fmt::format("set-aside: cannot read the set-aside tasks: {}\n", base::ErrText(tasks.status()));
    return 1;
  }
  if (list) {
    for (const auto& t : *tasks) out += Line(t);
    return 0;
  }
  std::vector<repository::setaside::Task> chosen;
  for (const auto& t : *tasks) {
    // Rows still failing are skipped: for example, "retry 7" on a task 7 without SetAsideAt
    // reports no set-aside task 7 and exits 1.
    if (t.SetAsideAt && (only == 0 || t.ID == only)) chosen.push_back(t);
  }
  if (chosen.empty()) {
    out += only == 0 ? "set-aside: no task is set aside\n" : fmt::format("set-aside: no set-aside task {}\n", only);
    return only == 0 ? 0 : 1;
  }
  auto scheduler = tools.Scheduler();
  if (!scheduler.ok()) {
    out += fmt::format("set-aside: cannot reach GigaChat: {}\n", base::ErrText(scheduler.status()));
    return 1;
  }
  // One task failing again or being dropped sets status 1, but the remaining tasks are still
  // retried.
  int status = 0;
  for (const auto& t : chosen) {
    frame::TaskOutcome finished = frame::TaskOutcome::kDone;
    absl::Status st = (*scheduler)->retrySetAside(ctx, t, finished);
    if (!st.ok()) {
      out += fmt::format("set-aside task {}: failed again, kept: {}\n", t.ID, base::ErrText(st));
      status = 1;
      continue;
    }
    out += fmt::format("set-aside task {}: {}\n", t.ID, OutcomeText(finished));
    if (finished == frame::TaskOutcome::kDropped) status = 1;
  }
  return status;
}

}  // namespace gigachatwc
