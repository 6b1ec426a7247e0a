// Rows of the product's tables as its other services write them, for tests
// to start from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/pgdb.h"

namespace testsupport {

// A privilege of an account.
struct PrivilegeRow {
  std::string account;  // account.id
  std::string id;       // privilegeid: "quizCnt", "quizUnlimTime", ...
  int64_t amount = 0;
  // How long ago it was created: an interval such as "31 days".
  std::string age = "0";
  // privilege_name; the id when not given.
  std::optional<std::string> name;
};

// Inserts `row` into `db`; gives its row id.
inline std::string InsertPrivilege(const TestDB& db, const PrivilegeRow& row) {
  return db.One(
      "INSERT INTO privileges (privilegeid, account_id, privilege_name, amount, created_at) "
      "VALUES ($1, $2, $3, $4, now() - $5::interval) RETURNING id",
      {row.id, row.account, row.name.value_or(row.id), std::to_string(row.amount), row.age});
}

}  // namespace testsupport
