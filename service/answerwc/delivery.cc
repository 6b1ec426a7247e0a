#include "service/answerwc/delivery.h"

#include <set>

#include "base/errors.h"
#include "fmt/format.h"
#include "service/answerwc/queued_lead.h"
#include "service/senders/templates.h"

namespace answerwc {

Delivery::Delivery(std::vector<senders::LeadSender*> senders, frame::Reporter& reporter)
    : senders_(std::move(senders)),
      reporter_(reporter),
      templates_{{std::string(model::LeadTargetEmail), senders::toClientTemplate},
                 {std::string(model::LeadTargetTg), senders::toClientTgTemplate},
                 {std::string(model::LeadTargetWhatsApp), senders::toClientWhatsAppTemplate}} {}

SendResult Delivery::SendGroups(const EntryContext& ctx, const std::vector<Outgoing>& mails) {
  SendResult r;
  for (const auto& sender : senders_) {
    for (const auto& m : mails) {
      if (m.type != sender->Name()) continue;
      absl::Status st = sender->SendLead(ctx.work, m.data);
      if (st.ok()) {
        r.sent++;
        r.done.push_back(m.target);
      } else if (base::RetryLater(st)) {
        if (r.outage.ok()) r.outage = st;
      } else {
        // The request itself is refused as malformed: sending it again to
        // this target would be refused alike.
        if (r.malformed.ok()) r.malformed = st;
        r.done.push_back(m.target);
      }
      reporter_.Report(st, fmt::format("Error sending lead through {}", sender->Name()));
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
  std::set<int64_t> done = claim.DoneTargets();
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
  SendResult sent = SendGroups(ctx, mails);
  done.insert(sent.done.begin(), sent.done.end());
  const bool reached = sent.sent > 0 || doneBefore;
  if (!sent.outage.ok()) {
    // A later try may get through: the lead waits for the next scan, and
    // should some targets be done with it, for the others only.
    if (!sent.done.empty()) {
      if (absl::Status st = claim.SaveDoneTargets(done); !st.ok()) {
        reporter_.Report(st, "Error setting redis value");  // the done targets may get it once more
      }
    }
    return {Outcome::kKeep, absl::OkStatus(), reached};
  }
  // Every target it was sent to refused it as malformed.
  if (!reached && !sent.malformed.ok()) return {Outcome::kDrop, sent.malformed, false};
  return {Outcome::kDelivered, absl::OkStatus(), true};
}

}  // namespace answerwc
