#include "service/senders/view.h"

#include <string>
#include <utility>

namespace senders {

namespace mustache = kainjow::mustache;

namespace {

// Looks names up like Mustache's own context, but remembers the first name
// that resolves to nothing, so a template that asks for a field the data does
// not have fails instead of printing nothing.
class StrictContext : public mustache::basic_context<std::string> {
 public:
  explicit StrictContext(const mustache::data* root) : inner_(root) {}

  void push(const mustache::data* d) override { inner_.push(d); }
  void pop() override { inner_.pop(); }
  const mustache::data* get(const std::string& name) const override {
    const mustache::data* d = inner_.get(name);
    if (d == nullptr && missing_.empty()) missing_ = name;
    return d;
  }
  const mustache::data* get_partial(const std::string& name) const override {
    const mustache::data* d = inner_.get_partial(name);
    if (d == nullptr && missing_.empty()) missing_ = "> " + name;
    return d;
  }
  const std::string& missing() const { return missing_; }

 private:
  mustache::context<std::string> inner_;
  mutable std::string missing_;
};

void AddText(mustache::object& obj, const char* name, const std::string& value) {
  obj.emplace(name, value);
  obj.emplace(std::string("Has") + name, mustache::data(!value.empty()));
}

}  // namespace

mustache::data MakeView(const TemplateData& data) {
  mustache::object quiz_config{
      {"When", data.QuizConfig.When},
      {"Theme", data.QuizConfig.Theme},
      {"Reply", data.QuizConfig.Reply},
      {"ReplName", data.QuizConfig.ReplName},
  };

  const model::ResultContent& c = data.AnswerContent;
  mustache::object content;
  AddText(content, "Text", c.Text);
  AddText(content, "Name", c.Name);
  AddText(content, "Email", c.Email);
  AddText(content, "Phone", c.Phone);
  AddText(content, "Address", c.Address);
  AddText(content, "Telegram", c.Telegram);
  AddText(content, "Wechat", c.Wechat);
  AddText(content, "Viber", c.Viber);
  AddText(content, "Vk", c.Vk);
  AddText(content, "Skype", c.Skype);
  AddText(content, "Whatsup", c.Whatsup);
  AddText(content, "Messenger", c.Messenger);
  // std::map iterates its keys in ascending byte order.
  mustache::list custom;
  for (const auto& [k, v] : c.Custom) custom.push_back(mustache::object{{"Key", k}, {"Value", v}});
  content.emplace("HasCustom", mustache::data(!custom.empty()));
  content.emplace("Custom", std::move(custom));

  mustache::list answers;
  answers.reserve(data.AllAnswers.size());
  for (const model::ResultAnswer& a : data.AllAnswers) {
    auto title = data.QuestionsMap.find(a.AnswerID);
    const bool has_title = title != data.QuestionsMap.end();
    std::string rendered = RenderImage(a.Content);
    const bool cells = rendered.starts_with("<td>");
    answers.push_back(mustache::object{
        {"AnswerID", std::to_string(a.AnswerID)},
        {"QuestionID", std::to_string(a.QuestionID)},
        {"Content", a.Content},
        {"Title", has_title ? title->second : std::string()},
        {"HasTitle", mustache::data(has_title)},
        {"TitleNotEmpty", mustache::data(has_title && !title->second.empty())},
        {"Rendered", std::move(rendered)},
        {"RenderedCells", mustache::data(cells)},
    });
  }

  mustache::object view;
  view.emplace("QuizConfig", std::move(quiz_config));
  view.emplace("AnswerContent", std::move(content));
  view.emplace("HasAnswers", mustache::data(!answers.empty()));
  view.emplace("AllAnswers", std::move(answers));
  view.emplace("AnswerTime", data.AnswerTime);
  view.emplace("QuizID", std::to_string(data.QuizID));
  return mustache::data(std::move(view));
}

absl::StatusOr<std::string> generateTextFromTemplate(const TemplateData& data, std::string_view tmpl) {
  mustache::mustache engine{std::string(tmpl)};
  if (!engine.is_valid()) return absl::InvalidArgumentError("error parsing template: " + engine.error_message());
  engine.set_custom_escape([](const std::string& s) { return EscapeHTML(s); });

  const mustache::data view = MakeView(data);
  StrictContext ctx(&view);
  std::string out = engine.render(ctx);
  if (!engine.is_valid()) return absl::InternalError("error executing template: " + engine.error_message());
  if (!ctx.missing().empty()) {
    return absl::InternalError("error executing template: no value for \"" + ctx.missing() + "\"");
  }
  return out;
}

}  // namespace senders
