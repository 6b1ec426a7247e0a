// The PostgreSQL layer's values: parameters in text form, column readers and
// fully read results.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/errors.h"
#include "common/model/time.h"

namespace dal {

struct UUID {
  std::array<uint8_t, 16> b{};
  // Canonical 36-character lower-case text.
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};
// Accepts the canonical form, upper-case digits, braces and the 32-digit form.
absl::StatusOr<UUID> ParseUUID(std::string_view s);

// A bound parameter in text form; nullopt is NULL. The server infers its type.
using Param = std::optional<std::string>;

Param Arg(std::nullopt_t);
Param Arg(const std::string& v);
Param Arg(std::string_view v);
Param Arg(const char* v);
Param Arg(int64_t v);
Param Arg(int32_t v);
Param Arg(int16_t v);
Param Arg(uint64_t v);
Param Arg(bool v);
Param Arg(const model::Time& v);  // sent at UTC
Param Arg(const UUID& v);
Param Arg(const std::vector<int32_t>& v);  // array literal "{1,2,3}"
template <class T>
Param Arg(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return Arg(*v);
}

// Column readers: a NULL into a plain value fails, into std::optional reads
// nullopt. Arrays read NULL as an empty list.
absl::Status ScanValue(const char* v, bool null, std::string& out);
absl::Status ScanValue(const char* v, bool null, int64_t& out);
absl::Status ScanValue(const char* v, bool null, int32_t& out);
absl::Status ScanValue(const char* v, bool null, int16_t& out);
absl::Status ScanValue(const char* v, bool null, bool& out);
absl::Status ScanValue(const char* v, bool null, model::Time& out);
absl::Status ScanValue(const char* v, bool null, UUID& out);
absl::Status ScanValue(const char* v, bool null, std::vector<int32_t>& out);
template <class T>
absl::Status ScanValue(const char* v, bool null, std::optional<T>& out) {
  if (null) {
    out.reset();
    return absl::OkStatus();
  }
  T val{};
  if (absl::Status st = ScanValue(v, false, val); !st.ok()) return st;
  out = std::move(val);
  return absl::OkStatus();
}

// ---- results ----

// A fully read result; rows are read by position.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : res_(r, &PQclear) {}

  int Rows() const { return res_ ? PQntuples(res_.get()) : 0; }
  // The server's command tag: "COMMIT", "ROLLBACK", "INSERT 0 1", ...
  std::string CommandTag() const { return res_ ? PQcmdStatus(res_.get()) : ""; }
  int Columns() const { return res_ ? PQnfields(res_.get()) : 0; }

  // Reads the columns of `row`, in order, into `outs`.
  template <class... T>
  absl::Status Scan(int row, T&... outs) const {
    if (static_cast<int>(sizeof...(T)) > Columns()) {
      return absl::InternalError("expected " + std::to_string(sizeof...(T)) + " destination arguments in Scan, not " +
                                 std::to_string(Columns()));
    }
    absl::Status st;
    int col = 0;
    auto one = [&](auto& out) {
      if (st.ok()) st = ScanColumn(row, col, out);
      ++col;
    };
    (one(outs), ...);
    return st;
  }

 private:
  template <class T>
  absl::Status ScanColumn(int row, int col, T& out) const {
    bool null = PQgetisnull(res_.get(), row, col);
    absl::Status st = ScanValue(null ? nullptr : PQgetvalue(res_.get(), row, col), null, out);
    if (!st.ok()) {
      return base::Annotate(st, "can't scan into column " + std::to_string(col) + " (" + PQfname(res_.get(), col) + ")");
    }
    return st;
  }

  std::shared_ptr<PGresult> res_;
};

}  // namespace dal
