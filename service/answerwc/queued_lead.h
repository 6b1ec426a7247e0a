// What the lead and the respondent worker both do with a queued lead: decode
// it, and fill the data of the mail that shows it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/model/model.h"
#include "service/answerwc/claim.h"
#include "service/answerwc/queue.h"
#include "service/senders/senders.h"

namespace answerwc {

// A queued lead: the answer record and the contact form its content carries.
struct QueuedLead {
  model::Answer answer;
  model::ResultContent content;
};

// The report messages of a lead that does not decode; each worker words its own.
struct DecodeMessages {
  std::string_view answer;   // the value is no answer record
  std::string_view content;  // its content is no contact form
};

// Decodes the claimed entry's value (model::Decode<model::Answer>) and the
// contact form in its content (senders::ProcessAnswer). A value that does not
// decode is bad in itself: the failure is reported with the message of the
// step that failed and noted as the entry's drop reason (Claim::Drop), and
// nullopt returned, for the caller to give kDrop.
std::optional<QueuedLead> DecodeQueuedLead(frame::Reporter& reporter, Claim& claim, const DecodeMessages& msgs);

// The data of a mail showing a lead: `mailing` with its Theme set to its Reply,
// the contact form, the answers with their titles by answer id, the answer
// time as senders::FormatAnswerTime writes it, and the quiz id.
senders::TemplateData LeadTemplateData(const model::ResultInfo& mailing,
                                       const model::ResultContent& answerContent,
                                       const std::vector<model::ResultAnswer>& allAnswers,
                                       const std::map<uint64_t, std::string>& questionsMap,
                                       const model::Time& answerTime, model::QuizId quizID);

}  // namespace answerwc
