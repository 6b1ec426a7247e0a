/*
 * Decodes a claimed queue entry into its answer record and contact form, dropping the claim with
 * the failing step's message when either step fails, and builds the template data of the mail that
 * shows a lead; both the lead and the respondent worker call these two functions.
 */
#include "service/answerwc/queued_lead.h"

#include <chrono>
#include <utility>

#include "service/senders/content.h"

namespace answerwc {

std::optional<QueuedLead> DecodeQueuedLead(frame::Reporter& reporter, Claim& claim, const DecodeMessages& msgs) {
  // The record is decoded first; on failure the error is reported and Claim::Drop records the
  // reason before nullopt is returned, so the caller only has to answer kDrop.
  auto answer = model::Decode<model::Answer>(claim.value());
  if (!answer.ok()) {
    reporter.Report(answer.status(), frame::What::Says(msgs.answer));
    claim.Drop(msgs.answer, answer.status());
    return std::nullopt;
  }
  // A missing time (the zero time) or one out of the clock's range measures no wait.
  using Sys = std::chrono::system_clock::time_point;
  // Sys() maps the zero time to Sys::min() and an out-of-range time to Sys::max(); only a time
  // strictly between them is stored, so those claims carry no created time.
  if (const Sys created = answer->CreatedAt.Sys(); created != Sys::min() && created != Sys::max()) {
    claim.SetCreatedAt(created);
  }
  // The contact form is decoded only after the record has decoded and its time was noted, so a bad
  // form still leaves the created time on the claim.
  auto content = senders::ProcessAnswer(answer->Content);
  if (!content.ok()) {
    reporter.Report(content.status(), frame::What::Says(msgs.content));
    claim.Drop(msgs.content, content.status());
    return std::nullopt;
  }
  return QueuedLead{.answer = *std::move(answer), .content = *std::move(content)};
}

senders::TemplateData LeadTemplateData(const model::ResultInfo& mailing,
                                       const model::ResultContent& answerContent,
                                       const std::vector<model::ResultAnswer>& allAnswers,
                                       const std::map<uint64_t, std::string>& questionsMap,
                                       const model::Time& answerTime, model::QuizId quizID) {
  senders::TemplateData data;
  data.QuizConfig = mailing;
  // Theme is copied from Reply, overwriting whatever Theme `mailing` carried.
  data.QuizConfig.Theme = mailing.Reply;
  data.AnswerContent = answerContent;
  data.AllAnswers = allAnswers;
  data.QuestionsMap = questionsMap;
  data.AnswerTime = senders::FormatAnswerTime(answerTime);
  data.QuizID = static_cast<int64_t>(quizID.Value());  // the mail shows it as the signed number
  return data;
}

}  // namespace answerwc
