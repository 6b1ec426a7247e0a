// What the statement set runs on: the pool, or a transaction of it.
#pragma once

#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/pg_values.h"

namespace dal {

// What the statement set runs on: the pool (a transaction would do as well).
class DBTX {
 public:
  virtual ~DBTX() = default;
  // A statement without rows.
  virtual absl::Status Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args) = 0;
  // A query; every row of the result.
  virtual absl::StatusOr<Result> Query(const base::Context& ctx, std::string_view sql,
                                       const std::vector<Param>& args) = 0;
  // A fixed statement known by `name`: where the connection keeps prepared
  // statements it is parsed once and then run by name. By default it runs as
  // any query.
  virtual absl::StatusOr<Result> QueryPrepared(const base::Context& ctx, std::string_view name, std::string_view sql,
                                               const std::vector<Param>& args) {
    (void)name;
    return Query(ctx, sql, args);
  }
};

}  // namespace dal
