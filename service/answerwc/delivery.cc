#include "service/answerwc/delivery.h"

#include <set>

#include "base/errors.h"
#include "fmt/format.h"
#include "service/answerwc/queued_lead.h"
#include "service/senders/templates.h"

namespace answerwc {

Delivery::Delivery(std::vector<senders::LeadSender*> senders, frame::Reporter& reporter, MailVerdicts& verdicts,
                   UnknownRetry retry)
    : senders_(std::move(senders)),
      reporter_(reporter),
      verdicts_(verdicts),
      retry_(retry),
      templates_{{std::string(model::LeadTargetEmail), senders::toClientTemplate},
                 {std::string(model::LeadTargetTg), senders::toClientTgTemplate},
                 {std::string(model::LeadTargetWhatsApp), senders::toClientWhatsAppTemplate}} {}

SendResult Delivery::SendGroups(const EntryContext& ctx, const std::vector<Outgoing>& mails,
                                const Progress* progress) {
  SendResult r;
  for (const auto& sender : senders_) {
    for (const auto& m : mails) {
      if (m.type != sender->Name()) continue;
      const Judged j = JudgeSend(verdicts_, sender->SendLead(ctx.work, m.data), progress);
      switch (j.fate) {
        case MailFate::kDone:
          r.sent++;
          r.done.push_back(m.target);
          break;
        case MailFate::kHeld:
          r.held = true;
          [[fallthrough]];
        case MailFate::kRetry:
          if (r.outage.ok()) r.outage = j.st;
          break;
        case MailFate::kUnknown:
          // It may have reached the target: tried again there after its delay.
          if (r.unknown.ok()) r.unknown = j.st;
          break;
        case MailFate::kDrop:
          // The request itself is refused as malformed: sending it again to
          // this target would be refused alike.
          if (r.malformed.ok()) r.malformed = j.st;
          r.done.push_back(m.target);
          break;
      }
      reporter_.Report(j.st, frame::What::Says(fmt::format("{} {}", base::diag::kLeadSendFailed.text, sender->Name())));
    }
  }
  return r;
}

GateOutcome Delivery::Send(const EntryContext& ctx, const Lead& lead, Claim& claim) {
  const senders::TemplateData data =
      LeadTemplateData(lead.quizConfig.Mailing, lead.answerContent, lead.allAnswers, lead.questionsMap,
                       lead.answerTime, lead.quiz.Id);
  // The targets an earlier try reached (or that refused it for good) are not
  // sent to again.
  Progress progress = claim.progress();
  std::set<int64_t>& done = progress.targets;
  const bool doneBefore = !done.empty();
  std::vector<Outgoing> mails;
  for (const auto& t : lead.targets) {
    if (done.contains(t.ID)) continue;
    auto tmpl = templates_.find(t.Type);
    mails.push_back(Outgoing{.target = t.ID,
                             .type = t.Type,
                             .data = senders::LeadData{
                                 .To = t.Target,
                                 .Subject = lead.quizConfig.Mailing.Theme,
                                 .Template = tmpl == templates_.end() ? std::string() : std::string(tmpl->second),
                                 .TemplateData = data}});
  }
  // The failed sends are reported already.
  SendResult sent = SendGroups(ctx, mails, &progress);
  done.insert(sent.done.begin(), sent.done.end());
  const bool unknown = !sent.unknown.ok();
  const bool reached = sent.sent > 0 || doneBefore || unknown;
  if (!sent.outage.ok() || unknown) {
    // A later try may get through: the lead waits for the next scan (after
    // an unknown outcome, for its delay), and should some targets be done
    // with it, for the others only.
    if (NoteFates(progress, sent.held, unknown, retry_, NowUnixMs())) {
      return {Outcome::kSetAside, sent.unknown, true};
    }
    if (!sent.done.empty() || sent.held || unknown) {
      if (absl::Status st = claim.SaveProgress(progress); !st.ok()) {
        reporter_.Report(st, frame::What::Says(base::diag::kRedisWriteFailed));  // the done targets may get it once more
      }
    }
    return {Outcome::kKeep, absl::OkStatus(), reached};
  }
  // Every target it was sent to refused it as malformed.
  if (!reached && !sent.malformed.ok()) return {Outcome::kDrop, sent.malformed, false};
  return {Outcome::kDelivered, absl::OkStatus(), true};
}

}  // namespace answerwc
