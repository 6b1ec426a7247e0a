// Template data, HTML stripping and template rendering for the notifications.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/model/model.h"

namespace senders {

// The single record every notification template is rendered over.
struct TemplateData {
  model::ResultInfo QuizConfig;
  model::ResultContent AnswerContent;
  std::vector<model::ResultAnswer> AllAnswers;
  // Question title by answer id; answers without an entry are not shown.
  std::map<uint64_t, std::string> QuestionsMap;
  std::string AnswerTime;
  int64_t QuizID = 0;
};

// The text of `html` without markup: each text run on its own line, the first
// attribute of every "a" tag on its own line (an empty line for "</a>"),
// nothing for other tags and comments; leading and trailing white space removed.
std::string StripHTML(std::string_view html);

model::ResultInfo stripHTMLResultInfo(const model::ResultInfo& in);
model::ResultContent stripHTMLResultContent(const model::ResultContent& in);
std::vector<model::ResultAnswer> stripHTMLResultAnswers(const std::vector<model::ResultAnswer>& in);
// A copy of `data` with every text stripped; QuizID and all keys kept.
TemplateData sanitizeHTMLData(const TemplateData& data);

// An answer's content as mail markup, by what its question holds (never by
// what the text looks like): RenderImage for a picture answer, SplitContent
// for a file answer, RenderText for every other answer.
std::string RenderAnswer(std::string_view content, model::AnswerKind kind);
// A picture answer: one cell per ImageContent object (one object, or several
// backtick-quoted ones joined by "`,`"); RenderText when it is not that.
// Only http and https URLs become pictures.
std::string RenderImage(std::string_view content);
// A file answer "url|base64(name)": a download link; RenderText when it is not
// that, or the url is not http or https.
std::string SplitContent(std::string_view content);
// Text: HTML-escaped, with "<br>" for line feeds.
std::string RenderText(std::string_view content);

// Renders `tmpl` (a Mustache text) over `data`. Errors:
// "error parsing template: ..." and "error executing template: ...".
absl::StatusOr<std::string> generateTextFromTemplate(const TemplateData& data, std::string_view tmpl);

}  // namespace senders
