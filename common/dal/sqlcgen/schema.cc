/*
 * Runs the schema checks declared in schema.h on the DBTX given at construction, through the Many
 * and One helpers, each scan lambda reading one result row into its row type.
 */
#include "common/dal/sqlcgen/schema.h"

#include "common/dal/sqlcgen/run.h"

namespace sqlcgen {

using dal::Arg;
using dal::Param;

absl::StatusOr<std::vector<MissingIndexRow>> SchemaQueries::MissingIndexes(
    const base::Context& ctx) {
  return Many<MissingIndexRow>(*db_, ctx, kMissingIndexes, {},
                               [](const dal::Result& r, int i, MissingIndexRow& x) {
                                 return r.Scan(i, x.Table, x.Column, x.UsedBy);
                               });
}

absl::StatusOr<bool> SchemaQueries::OwnColumnExists(const base::Context& ctx,
                                                    const std::string& table,
                                                    const std::string& column) {
  // SELECT EXISTS yields exactly one row, so One never gives the no-rows error here; when
  // to_regclass finds no table it gives NULL, nothing matches, and the answer is false.
  return One<bool>(*db_, ctx, kOwnColumnExists, {Arg(table), Arg(column)},
                   [](const dal::Result& r, int i, bool& exists) { return r.Scan(i, exists); });
}

}  // namespace sqlcgen
