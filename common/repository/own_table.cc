#include "common/repository/own_table.h"

#include <string>

#include "base/errors.h"

namespace repository {

std::string_view StatementText(const sqlcgen::Statement& st) {
  std::string_view text = st.text;
  text.remove_prefix(text.find('\n') + 1);  // the "-- name:" line
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

absl::Status EnsureOwnTable(const base::Context& ctx, const OwnTable& table) {
  auto exists = table.exists(ctx);
  if (!exists.ok()) return exists.status();
  if (*exists) return absl::OkStatus();
  absl::Status created = table.create(ctx);
  if (created.ok()) return created;
  // Another instance starting at the same moment may have created it.
  exists = table.exists(ctx);
  if (exists.ok() && *exists) return absl::OkStatus();
  // No answer (the database out of reach, a time-out, a stop) is not the
  // operator's to mend by hand; a refusal by the server (a role without
  // CREATE on the schema) is.
  if (base::RetryLater(created) && base::KindOf(created) != base::ErrorKind::kServerError) return created;
  return base::WithKind(
      absl::FailedPreconditionError("table " + std::string(table.name) + " is missing and cannot be created (" +
                                    std::string(created.message()) +
                                    "); create it as a role that may, and grant this service " +
                                    std::string(table.grants) + " on it: " + std::string(table.statement)),
      base::ErrorKind::kRefused);
}

absl::Status EnsureOwnColumn(const base::Context& ctx, const OwnColumn& column) {
  auto exists = column.exists(ctx);
  if (!exists.ok()) return exists.status();
  if (*exists) return absl::OkStatus();
  absl::Status added = column.add(ctx);
  if (added.ok()) return added;
  exists = column.exists(ctx);
  if (exists.ok() && *exists) return absl::OkStatus();
  if (base::RetryLater(added) && base::KindOf(added) != base::ErrorKind::kServerError) return added;
  return base::WithKind(absl::FailedPreconditionError("column " + std::string(column.name) + " of table " +
                                                      std::string(column.table) + " is missing and cannot be added (" +
                                                      std::string(added.message()) +
                                                      "); add it as the table's owner: " +
                                                      std::string(column.statement)),
                        base::ErrorKind::kRefused);
}

}  // namespace repository
