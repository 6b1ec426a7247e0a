/*
 * Sends an owner a reminder in place of a lead, at most once per owner in a Scan, to each of the
 * lead's targets with the template picked by the target's type. The sets of a Scan are guarded by
 * one mutex, so leads handled on different lanes of the same scan can share it.
 */
#include "service/answerwc/reminder.h"

#include "base/diag.h"
#include "base/diag_lines.h"
#include "base/errors.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "service/senders/templates.h"

namespace answerwc {

bool Reminders::Scan::First(const model::AccountId& owner) {
  absl::MutexLock lock(&mu_);
  // insert's `second` is true only when the owner was not yet in the set, so the test and the
  // recording happen as one step under the lock: two lanes racing for one owner see true once.
  return reminded_.insert(owner).second;
}

void Reminders::Scan::MarkLocked(const model::AccountId& owner) {
  absl::MutexLock lock(&mu_);
  locked_.insert(owner);
}

bool Reminders::Scan::Locked(const model::AccountId& owner) {
  absl::MutexLock lock(&mu_);
  return locked_.contains(owner);
}

Reminders::Reminders(Delivery& delivery, frame::Reporter& reporter)
    : delivery_(delivery),
      reporter_(reporter),
      templates_{{std::string(model::LeadTargetEmail), senders::reminderTemplate},
                 {std::string(model::LeadTargetTg), senders::reminderTgTemplate},
                 {std::string(model::LeadTargetWhatsApp), senders::reminderWhatsAppTemplate}} {}

// Static: the reminder's mailing is built from the quiz name alone; Theme wraps the name in quotes
// after a fixed text, and Reply is kReminderReply.
model::QuizConfig Reminders::Config(const std::string& quizName) {
  model::QuizConfig c;
  c.Mailing.When = "email";
  c.Mailing.Theme = fmt::format("не удалось отправить заявку по опросу\"{}\"", quizName);
  c.Mailing.Reply = kReminderReply;
  c.Mailing.ReplName = "Reminder";
  return c;
}

void Reminders::Remind(const EntryContext& ctx, const Lead& lead, Scan& scan) {
  // The owner is marked as reminded before sending, so a failed send is not tried again by later
  // leads of the same scan.
  if (!scan.First(lead.account.ID)) return;
  absl::Status st = send(ctx, Config(lead.quiz.Name), lead.targets);
  // The diagnostic line shows "<nil>" when the send succeeded and the error text otherwise.
  base::Print(base::diag::kReminderSent, st.ok() ? std::string("<nil>") : base::ErrText(st));
  reporter_.Report(st, frame::What::Says(base::diag::kReminderFailed));
}

absl::Status Reminders::send(const EntryContext& ctx, const model::QuizConfig& config,
                             const std::vector<model::LeadTarget>& targets) {
  std::vector<Outgoing> mails;
  for (const auto& t : targets) {
    senders::TemplateData data;
    data.QuizConfig.When = config.Mailing.When;
    data.QuizConfig.Theme = config.Mailing.Theme;
    data.QuizConfig.ReplName = config.Mailing.ReplName;
    data.QuizConfig.Reply = t.Target;  // the reminder shows the address it goes to
    base::Print(base::diag::kReminderData, fmt::format("{{Theme:{} Reply:{}}}", data.QuizConfig.Theme, data.QuizConfig.Reply),
                    t.Target,
                    fmt::format("{{When:{} Theme:{} Reply:{} ReplName:{}}}", config.Mailing.When,
                                config.Mailing.Theme, config.Mailing.Reply, config.Mailing.ReplName));
    // Only the email, Tg and WhatsApp target types have templates; a target of any other type is
    // still queued, with an empty Template.
    auto tmpl = templates_.find(t.Type);
    mails.push_back(Outgoing{
        .target = t.ID,
        .type = t.Type,
        .data = senders::LeadData{
            .To = t.Target,
            .Subject = config.Mailing.Theme,
            .Template = tmpl == templates_.end() ? std::string() : std::string(tmpl->second),
            .TemplateData = std::move(data)}});
  }
  // The metric counts what SendGroups reports as sent, which may be fewer than the mails queued
  // here.
  reporter_.metrics().RemindersSent(delivery_.SendGroups(ctx, mails).sent);
  return absl::OkStatus();
}

}  // namespace answerwc
