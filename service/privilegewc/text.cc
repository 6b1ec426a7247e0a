/*
 * Builds one-line text forms of statuses, accounts and privilege lists for the diagnostic lines.
 * Strings that come from users or messages pass through Utf8SafeCEscape, so none of their bytes
 * can break a line.
 */
#include "service/privilegewc/text.h"

#include "absl/strings/escaping.h"
#include "common/model/time.h"
#include "fmt/format.h"

namespace privilegewc {

std::string ErrText(const absl::Status& st) { return st.ok() ? "<nil>" : std::string(st.message()); }

std::string FormatAccount(const model::Account& a) {
  std::string out = fmt::format("{{ID:{} UserID:{} Deleted:{} Privileges:map[", a.ID.Value(), absl::Utf8SafeCEscape(a.UserID.Value()),
                                a.Deleted);
  // first puts one space between entries and none before the first one, giving "map[a:{...}
  // b:{...}]".
  bool first = true;
  for (const auto& [id, p] : a.Privileges) {
    out += fmt::format("{}{}:{{ID:{} Name:{} Amount:{} CreatedAt:{}}}", first ? "" : " ", absl::Utf8SafeCEscape(id),
                       p.ID.String(), p.PrivilegeName, static_cast<int64_t>(p.Amount),
                       model::FormatRFC3339Nano(p.CreatedAt));
    first = false;
  }
  return out + "]}";
}

std::string FormatPrivileges(const std::vector<model::PrivilegeMessage>& ps) {
  std::string out = "[";
  for (size_t i = 0; i < ps.size(); ++i) {
    const auto& p = ps[i];
    // The index does the same job as first in FormatAccount: a space before every entry but the
    // first.
    out += fmt::format("{}{{PrivilegeID:{} ServiceKey:{} Type:{} Value:{} Amount:{}}}", i ? " " : "",
                       absl::Utf8SafeCEscape(p.PrivilegeID), absl::Utf8SafeCEscape(p.ServiceKey), p.Type,
                       absl::Utf8SafeCEscape(p.Value), p.Amount);
  }
  return out + "]";
}

}  // namespace privilegewc
