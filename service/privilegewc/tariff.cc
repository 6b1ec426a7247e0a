/*
 * Decodes a tariff purchase record as a protobuf message, prints the decode result and each
 * privilege it carries, and keeps only the privileges whose service key equals this service's, as
 * model::PrivilegeMessage values in message order. QuietProtobufLog runs before every decode but
 * acts only the first time; it turns off the protobuf runtime's own log output, so an undecodable
 * record is reported through the returned status and the diagnostic line only.
 */
#include "service/privilegewc/tariff.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>

#include "absl/strings/escaping.h"
#include "base/diag.h"
#include "base/diag_lines.h"
#include "common/model/tariff/models.pb.h"

namespace privilegewc {

namespace {

// The protobuf runtime reports undecodable strings on standard error by
// itself; the caller reports the failure instead.
void QuietProtobufLog() {
  // call_once makes the handler change happen exactly once, even when several threads decode their
  // first records at the same moment.
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

}  // namespace

bool IsServiceKeyValid(std::string_view actual, std::string_view expected) { return actual == expected; }

std::string FindPrivilegeName(std::string_view privilegeID) { return model::PrivilegeName(privilegeID); }

absl::StatusOr<ValidMessage> IsValidMessage(std::string_view message, std::string_view serviceKey) {
  QuietProtobufLog();
  tariff::TariffMessage msg;
  absl::Status decodeErr;
  if (!msg.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    decodeErr = absl::InvalidArgumentError(
        "cannot decode tariff.TariffMessage: invalid wire format or a string that is not UTF-8");
  }
  // The raw value is printed escaped so that no byte of it can break the line.
  base::Print(base::diag::kTariffDecoded, decodeErr.ok() ? std::string("<nil>") : std::string(decodeErr.message()), absl::Utf8SafeCEscape(absl::string_view(message.data(), message.size())));
  // The diagnostic line is printed before the failure is returned, so an undecodable value still
  // appears there, escaped, next to its error.
  if (!decodeErr.ok()) return decodeErr;

  // An empty user id or an empty privilege list is rejected before any privilege is printed or
  // compared.
  if (msg.userid().empty() || msg.privileges_size() == 0) {
    return absl::InvalidArgumentError("Invalid message structure");
  }
  ValidMessage out;
  for (const tariff::PrivilegeMessage& p : msg.privileges()) {
    base::Print(base::diag::kTariffPrivilege, absl::Utf8SafeCEscape(p.servicekey()), p.ShortDebugString());
    // A privilege for another service is still printed but skipped; with keys "a" and "b" checked
    // against "b", only the second is kept.
    if (!IsServiceKeyValid(p.servicekey(), serviceKey)) continue;
    // The protobuf enum is cast straight to model::PrivilegeType, so both enums must keep the same
    // numbering.
    out.privileges.push_back(model::PrivilegeMessage{.PrivilegeID = p.privilegeid(),
                                                     .ServiceKey = p.servicekey(),
                                                     .Type = static_cast<model::PrivilegeType>(p.type()),
                                                     .Value = p.value(),
                                                     .Amount = p.amount()});
  }
  // A message that decodes and is well formed still fails here when none of its privileges belongs
  // to this service.
  if (out.privileges.empty()) return absl::InvalidArgumentError("No valid privileges found");
  out.userID = model::UserId(msg.userid());
  return out;
}

}  // namespace privilegewc
