// The few tables the service keeps of its own beside the product's schema:
// found at start, or created when missing.
#pragma once

#include <functional>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/sqlcgen/queries.h"

namespace repository {

struct OwnTable {
  std::string_view name;
  // The CREATE statement, as an operator runs it.
  std::string_view statement;
  // What the service needs granted on it, e.g. "SELECT, INSERT and UPDATE".
  std::string_view grants;
  std::function<absl::StatusOr<bool>(const base::Context&)> exists;
  std::function<absl::Status(const base::Context&)> create;
};

// The text of `st` without its "-- name:" line and trailing newlines.
std::string_view StatementText(const sqlcgen::Statement& st);

// Finds the table, or creates it when it is missing. When it can be neither
// found nor created because the server refuses (a role without CREATE on the
// schema), the error names the statement to run and the grants; a server out
// of reach gives its own error.
absl::Status EnsureOwnTable(const base::Context& ctx, const OwnTable& table);

// A column added to one of those tables since it was first made.
struct OwnColumn {
  std::string_view table;
  std::string_view name;
  // The ALTER TABLE ... ADD COLUMN IF NOT EXISTS statement, as an operator runs it.
  std::string_view statement;
  std::function<absl::StatusOr<bool>(const base::Context&)> exists;
  std::function<absl::Status(const base::Context&)> add;
};

// Finds the column, or adds it when it is missing (a table made by an
// earlier version). When the server refuses (a role that does not own the
// table), the error names the statement to run.
absl::Status EnsureOwnColumn(const base::Context& ctx, const OwnColumn& column);

}  // namespace repository
