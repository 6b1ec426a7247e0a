/*
 * Runs the two quiz upkeep statements through the shared Exec helper, with no arguments, and
 * returns only their status.
 */
#include "common/dal/sqlcgen/maintenance.h"

#include "common/dal/sqlcgen/run.h"

namespace sqlcgen {

using dal::Arg;
using dal::Param;

absl::Status MaintenanceQueries::WorkerStatProcess(const base::Context& ctx) {
  return Exec(*db_, ctx, kWorkerStatProcess, {});
}

absl::Status MaintenanceQueries::WorkerTimeoutProcess(const base::Context& ctx) {
  return Exec(*db_, ctx, kWorkerTimeoutProcess, {});
}

}  // namespace sqlcgen
