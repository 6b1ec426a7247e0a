// `zarvo-worker set-aside ...`: the operator's command on set-aside rewriting
// tasks (gigachatwc::SetAsideCommand), with the service's settings.
#pragma once

#include <string>
#include <vector>

namespace app {

// Runs the command with `args` (those after "set-aside"), writes its output
// to standard output and its log to standard error, and gives the exit status.
int RunSetAside(const std::vector<std::string>& args);

}  // namespace app
