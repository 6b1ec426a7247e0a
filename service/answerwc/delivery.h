// A lead's mails to its owner's targets: what a lead is by the time it goes
// out, and the sending through the sender of each target's type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "common/model/model.h"
#include "service/answerwc/claim.h"
#include "service/answerwc/mailrules.h"
#include "service/answerwc/queue.h"
#include "service/frame/reporter.h"
#include "service/senders/lead_sender.h"

namespace answerwc {

// Everything the gate needs of one lead, gathered once by the lead worker.
struct Lead {
  model::Quiz quiz;
  // The quiz's configuration, its Mailing.Reply set to the quiz's name and an
  // empty Mailing.Theme defaulted to it.
  model::QuizConfig quizConfig;
  std::map<uint64_t, std::string> questionsMap;  // titles by answer id
  std::vector<model::ShortPrivilege> privileges;
  model::Account account;
  std::vector<model::ResultAnswer> allAnswers;  // cleaned and ordered by page
  model::ResultContent answerContent;
  model::Time answerTime;
  // The owner's lead targets for all quizzes, then for this one.
  std::vector<model::LeadTarget> targets;
};

// What became of a lead at the gate.
enum class Outcome {
  kDelivered,  // went out to the targets (or there were none)
  kParked,     // a reminder went out instead: the lead waits under the owner's key
  kKeep,       // an outside failure: tried again next scan, for the targets it has not reached
  kDrop,       // every target it was sent to said the request is malformed: no retry mends it
  kSetAside,   // its mail met its limit of unknown outcomes (mailrules.h): dead-lettered, its charge kept
};

struct GateOutcome {
  Outcome outcome = Outcome::kDelivered;
  absl::Status err;  // the failure to report, if any (for kDrop, kSetAside: why it is dropped)
  // Some target got the lead, in this handling or an earlier one, or may have
  // (an unknown outcome): a use spent for it is not given back.
  bool reached = false;
};

// One mail of a lead or reminder, to the target `target` of type `type`.
struct Outgoing {
  int64_t target = 0;
  std::string type;
  senders::LeadData data;
};

// What became of the mails of one lead or reminder.
struct SendResult {
  int sent = 0;
  std::vector<int64_t> done;  // targets reached, or refused for good
  absl::Status outage;        // the first failure a later try may get past
  absl::Status malformed;     // the first failure no later try mends
  absl::Status unknown;       // the first send of unknown outcome
  bool held = false;          // some were called malformed, not (yet) the lead's fault
};

class Delivery {
 public:
  // `verdicts` and `retry` are the rules of mailrules.h.
  Delivery(std::vector<senders::LeadSender*> senders, frame::Reporter& reporter, MailVerdicts& verdicts,
           UnknownRetry retry);

  // Sends the lead to each of its targets not done with it yet (Claim::DoneTargets);
  // when some are reached and others must be tried again, keeps which are
  // done, and what mailrules.h keeps of held and unknown outcomes.
  GateOutcome Send(const EntryContext& ctx, const Lead& lead, Claim& claim);
  // Sends each mail through the sender serving its target type (senders in
  // their order, each one's mails in theirs), reporting each failure, judged
  // as mailrules.h says for an entry with `progress` (none for a reminder).
  // Mails of a type no sender serves are not sent.
  SendResult SendGroups(const EntryContext& ctx, const std::vector<Outgoing>& mails,
                        const Progress* progress = nullptr);

 private:
  std::vector<senders::LeadSender*> senders_;
  frame::Reporter& reporter_;
  MailVerdicts& verdicts_;
  const UnknownRetry retry_;
  std::map<std::string, std::string_view, std::less<>> templates_;
};

}  // namespace answerwc
