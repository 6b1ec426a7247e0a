// The lead gate: whether a lead goes out, and what it costs its owner.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "common/model/model.h"
#include "common/model/time.h"
#include "common/repository/charges/charges.h"
#include "customer/customer_clients.h"
#include "service/answerwc/claim.h"
#include "service/answerwc/delivery.h"
#include "service/answerwc/queue.h"
#include "service/answerwc/reminder.h"
#include "service/frame/reporter.h"

namespace answerwc {

inline constexpr char kQuizUnlimTime[] = "quizUnlimTime";
inline constexpr char kQuizCnt[] = "quizCnt";
// Bound of giving a spent count back, which runs even while stopping.
inline constexpr std::chrono::seconds kRefundTimeout{5};

// True while the privilege is in force: `now` is earlier than its CreatedAt plus
// Amount days of exactly 24 hours.
bool IsPrivilegeInForce(const model::ShortPrivilege& p, const model::Time& now = model::Time::Now());

// IsPrivilegeInForce of the first "quizUnlimTime" in the list; false without one.
bool HasUnlimitedPrivilege(const std::vector<model::ShortPrivilege>& privileges,
                           const model::Time& now = model::Time::Now());

// The first "quizCnt" whose Amount is above zero.
std::optional<model::ShortPrivilege> FindQuizCntPrivilege(
    const std::vector<model::ShortPrivilege>& privileges);

class Gate {
 public:
  Gate(repository::charges::LeadChargeRepository& charges, customer_clients::CustomersClient& customers,
       Delivery& delivery, Reminders& reminders, frame::Reporter& reporter);

  // Decides, charges and sends. The owner's expired privileges are recorded
  // at the customer service first. A lead of an owner without an unlimited
  // privilege is charged in the database (repository/charges) before it goes
  // out, unless it was charged before; when nothing is left to spend, the
  // owner is reminded (once a scan) and the lead is to be parked. The charge
  // is the one step decided per owner, and the database decides it: one
  // owner's leads are read, charged and mailed side by side. A use spent now
  // is given back when the lead reached no target.
  GateOutcome Pass(const EntryContext& ctx, const Lead& lead, Claim& claim, Reminders::Scan& scan);

 private:
  // Writes the history entry of each of the owner's privileges that expired.
  absl::Status recordExpired(const base::Context& ctx, const model::Account& account,
                             const std::vector<model::ShortPrivilege>& privileges);

  repository::charges::LeadChargeRepository& charges_;
  customer_clients::CustomersClient& customers_;
  Delivery& delivery_;
  Reminders& reminders_;
  frame::Reporter& reporter_;
};

}  // namespace answerwc
