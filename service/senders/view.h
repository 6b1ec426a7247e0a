// The Mustache view of a TemplateData, and the helpers the renderers share.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

#include "service/senders/senders.h"

namespace senders {

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string EscapeHTML(std::string_view s);

// True when the URL's scheme is http or https (any letter case).
bool IsWebURL(std::string_view url);

// The view that templates are rendered over. Names follow TemplateData:
//   QuizConfig.{When,Theme,Reply,ReplName}, AnswerTime, QuizID
//   AnswerContent.{Text,Name,Email,Phone,Address,Telegram,Wechat,Viber,Vk,Skype,Whatsup,Messenger}
//   AnswerContent.Has<Field>   true when that text is not empty (every field above)
//   AnswerContent.HasCustom    true when there are custom fields
//   AnswerContent.Custom       list of {Key, Value}, keys in ascending byte order
//   HasAnswers                 true when AllAnswers is not empty
//   AllAnswers                 list of
//     AnswerID, QuestionID, Content,
//     Title           the answer's question title ("" when it has none)
//     HasTitle        the answer id is in QuestionsMap (also with an empty title)
//     TitleNotEmpty   the title is there and not empty
//     Rendered        RenderAnswer of Content by the answer's Kind: the only
//                     markup, printed with {{{ }}}
//     RenderedCells   Rendered is table cells (pictures), not a link or text
// Conditions are booleans. Texts are escaped by the template ({{ }}).
//
// It is a Mustache context: values are made when the template asks for them,
// so a rendering pays only for what the template prints. A name that resolves
// to nothing is remembered (missing()), so a template that asks for a field the
// data does not have can fail instead of printing nothing.
class View : public kainjow::mustache::basic_context<std::string> {
 public:
  // `data` must outlive the view.
  explicit View(const TemplateData& data);

  void push(const kainjow::mustache::data* d) override;
  void pop() override;
  const kainjow::mustache::data* get(const std::string& name) const override;
  const kainjow::mustache::data* get_partial(const std::string& name) const override;

  // The first name that resolved to nothing; empty when all did.
  const std::string& missing() const { return missing_; }

 private:
  const kainjow::mustache::data* Root(std::string_view name) const;
  const kainjow::mustache::data* Answer(size_t i, std::string_view name) const;
  const kainjow::mustache::data* Custom(size_t i, std::string_view name) const;
  const kainjow::mustache::data* Text(std::string s) const;
  const kainjow::mustache::data& RenderedAt(size_t i) const;

  const TemplateData& data_;
  // Lists of placeholders: Mustache iterates them, and the item being
  // rendered tells which answer or custom field a name refers to.
  kainjow::mustache::data answers_;
  kainjow::mustache::data custom_;
  std::vector<const std::string*> custom_keys_;
  std::vector<const std::string*> custom_values_;
  std::vector<const kainjow::mustache::data*> stack_;  // innermost last
  mutable std::vector<std::optional<kainjow::mustache::data>> rendered_;
  mutable std::deque<kainjow::mustache::data> made_;  // values handed out; addresses stay put
  mutable std::string missing_;
};

}  // namespace senders
