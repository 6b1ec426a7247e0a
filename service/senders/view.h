// The Mustache view of a TemplateData, and the helpers the renderers share.
#pragma once

#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

#include "service/senders/senders.h"

namespace senders {

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string EscapeHTML(std::string_view s);

// True when the URL's scheme is http or https (any letter case).
bool IsWebURL(std::string_view url);

// The view that templates are rendered over. Paths follow TemplateData:
//   QuizConfig.{When,Theme,Reply,ReplName}, AnswerTime, QuizID
//   AnswerContent.{Text,Name,Email,Phone,Address,Telegram,Wechat,Viber,Vk,Skype,Whatsup,Messenger}
//   AnswerContent.Has<Field>     true when that text is not empty (every field above)
//   AnswerContent.HasCustom      true when there are custom fields
//   AnswerContent.Custom         list of {Key, Value}, keys in ascending byte order
//   AllAnswers                   list of {AnswerID, QuestionID, Content, Title,
//                                         HasTitle (id is in QuestionsMap), TitleNotEmpty,
//                                         Rendered (RenderImage of Content: markup, use {{{ }}}),
//                                         RenderedCells (Rendered is table cells, not text)}
//   HasAnswers                   true when AllAnswers is not empty
// Texts are escaped by the template ({{ }}); only Rendered is markup.
kainjow::mustache::data MakeView(const TemplateData& data);

}  // namespace senders
