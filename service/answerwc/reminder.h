// The top-up reminder an owner gets instead of a lead that found nothing left
// to spend.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "common/model/model.h"
#include "service/answerwc/delivery.h"
#include "service/frame/reporter.h"

namespace answerwc {

// The no-reply address the reminder's configuration carries.
inline constexpr char kReminderReply[] = "noreply@mail.zarvo.ru";

class Reminders {
 public:
  // What the leads of one scan share: the owners reminded in it, so that an
  // owner gets one reminder a scan however many leads wait for a purchase;
  // and the owners whose privilege row another transaction holds locked, so
  // that their other leads wait for the next scan at once instead of each
  // waiting out the lock wait on a lane and a connection.
  class Scan {
   public:
    // True the first time it is asked for `owner`.
    bool First(const model::AccountId& owner);
    // A statement of this scan found the owner's row locked past the lock wait.
    void MarkLocked(const model::AccountId& owner);
    bool Locked(const model::AccountId& owner);

   private:
    absl::Mutex mu_;
    std::set<model::AccountId> reminded_ ABSL_GUARDED_BY(mu_);
    std::set<model::AccountId> locked_ ABSL_GUARDED_BY(mu_);
  };

  Reminders(Delivery& delivery, frame::Reporter& reporter);

  // Reminds the owner of `lead` (to each of its targets) unless this scan did already.
  void Remind(const EntryContext& ctx, const Lead& lead, Scan& scan);

  // The reminder's configuration for a quiz of that name.
  static model::QuizConfig Config(const std::string& quizName);

 private:
  // Mails the reminder of configuration `config` to each of the owner's targets.
  absl::Status send(const EntryContext& ctx, const model::QuizConfig& config,
                    const std::vector<model::LeadTarget>& targets);

  Delivery& delivery_;
  frame::Reporter& reporter_;
  std::map<std::string, std::string_view, std::less<>> templates_;
};

}  // namespace answerwc
