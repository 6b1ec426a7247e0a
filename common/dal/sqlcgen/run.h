// Running a fixed statement by its kind and reading its rows: for the files
// of the statement set (and the statements of test support).
#pragma once

#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/pg.h"
#include "common/dal/sqlcgen/statement.h"

namespace sqlcgen {

// "many": every row in the server's order; a row that cannot be read fails the whole call.
template <class Row, class ScanFn>
absl::StatusOr<std::vector<Row>> Many(dal::DBTX& db, const base::Context& ctx, const Statement& st,
                                      const std::vector<dal::Param>& args, ScanFn scan) {
  auto res = db.QueryPrepared(ctx, st.name, st.text, args);
  if (!res.ok()) return res.status();
  std::vector<Row> rows;
  rows.reserve(res->Rows());
  for (int i = 0; i < res->Rows(); ++i) {
    Row r;
    if (absl::Status s = scan(*res, i, r); !s.ok()) return s;
    rows.push_back(std::move(r));
  }
  return rows;
}

// "one": the single row; no row is the no-rows error.
template <class Row, class ScanFn>
absl::StatusOr<Row> One(dal::DBTX& db, const base::Context& ctx, const Statement& st,
                        const std::vector<dal::Param>& args, ScanFn scan) {
  auto res = db.QueryPrepared(ctx, st.name, st.text, args);
  if (!res.ok()) return res.status();
  if (res->Rows() == 0) return dal::ErrNoRows();
  Row r;
  if (absl::Status s = scan(*res, 0, r); !s.ok()) return s;
  return r;
}

// "exec": the statement's error or none.
inline absl::Status Exec(dal::DBTX& db, const base::Context& ctx, const Statement& st,
                         const std::vector<dal::Param>& args) {
  return db.QueryPrepared(ctx, st.name, st.text, args).status();
}

}  // namespace sqlcgen
