/*
 * Serves template names to the Mustache engine from a TemplateData, building each value only when
 * it is asked for, and renders a template with it. push and pop track the list items being
 * rendered. get searches those items from the innermost outward, then the root fields. List items
 * are placeholders whose addresses tell which answer or custom field is meant.
 * generateTextFromTemplate reuses a parsed engine kept per thread, renders, and turns an engine
 * error or the first unknown name into an error, so a misspelt name fails the render instead of
 * printing nothing.
 */
#include "service/senders/view.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/errors.h"

namespace senders {

namespace mustache = kainjow::mustache;

namespace {

// Shared boolean values. Bool hands out their addresses, which stay valid for the whole program,
// so section flags need no storage per view.
const mustache::data kTrue(true);
const mustache::data kFalse(false);

const mustache::data* Bool(bool b) { return b ? &kTrue : &kFalse; }

// The contact-form texts by name.
const std::string* ContentText(const model::ResultContent& c, std::string_view name) {
  // Maps a field name to a member pointer. An unknown name gives nullptr, which Root passes on as
  // an unknown name.
  static const std::pair<std::string_view, std::string model::ResultContent::*> kFields[] = {
      {"Text", &model::ResultContent::Text},         {"Name", &model::ResultContent::Name},
      {"Email", &model::ResultContent::Email},       {"Phone", &model::ResultContent::Phone},
      {"Address", &model::ResultContent::Address},   {"Telegram", &model::ResultContent::Telegram},
      {"Wechat", &model::ResultContent::Wechat},     {"Viber", &model::ResultContent::Viber},
      {"Vk", &model::ResultContent::Vk},             {"Skype", &model::ResultContent::Skype},
      {"Whatsup", &model::ResultContent::Whatsup},   {"Messenger", &model::ResultContent::Messenger},
  };
  for (const auto& [n, field] : kFields) {
    if (n == name) return &(c.*field);
  }
  return nullptr;
}

bool Within(const mustache::data& list, const mustache::data* item, size_t& index) {
  const mustache::list& items = list.list_value();
  std::less<const mustache::data*> before;
  // std::less gives a total order even for pointers into unrelated objects, where a plain < has an
  // unspecified result; an empty list contains no item.
  if (items.empty() || before(item, items.data()) || !before(item, items.data() + items.size())) return false;
  // The item's index is its offset from the list start: the pointer to the third placeholder in
  // answers_ gives 2.
  index = static_cast<size_t>(item - items.data());
  return true;
}

}  // namespace

// answers_ and custom_ hold one placeholder true per answer or custom field, and only their
// addresses matter, through Within. rendered_ has one slot per answer, which RenderedAt fills.
View::View(const TemplateData& data)
    : data_(data),
      answers_(mustache::list(data.AllAnswers.size(), mustache::data(true))),
      custom_(mustache::list(data.AnswerContent.Custom.size(), mustache::data(true))),
      rendered_(data.AllAnswers.size()) {
  custom_keys_.reserve(data.AnswerContent.Custom.size());
  custom_values_.reserve(data.AnswerContent.Custom.size());
  // std::map iterates its keys in ascending byte order.
  for (const auto& [k, v] : data.AnswerContent.Custom) {
    // These point into the argument's Custom map, so that map must outlive the view. Index i in
    // both vectors is the i-th entry in map order.
    custom_keys_.push_back(&k);
    custom_values_.push_back(&v);
  }
}

void View::push(const mustache::data* d) { stack_.push_back(d); }
void View::pop() { stack_.pop_back(); }

// Each call stores a new copy, so a name used twice is stored twice.
const mustache::data* View::Text(std::string s) const { return &made_.emplace_back(std::move(s)); }

const mustache::data& View::RenderedAt(size_t i) const {
  // Renders each answer at most once per view, since both Rendered and RenderedCells ask for it.
  if (!rendered_[i]) rendered_[i].emplace(RenderAnswer(data_.AllAnswers[i].Content, data_.AllAnswers[i].Kind));
  return *rendered_[i];
}

const mustache::data* View::Answer(size_t i, std::string_view name) const {
  const model::ResultAnswer& a = data_.AllAnswers[i];
  auto title = data_.QuestionsMap.find(a.AnswerID);
  const bool has_title = title != data_.QuestionsMap.end();
  // An answer with no question gives an empty Title instead of counting as an unknown name.
  if (name == "Title") return Text(has_title ? title->second : std::string());
  if (name == "HasTitle") return Bool(has_title);
  if (name == "TitleNotEmpty") return Bool(has_title && !title->second.empty());
  if (name == "Rendered") return &RenderedAt(i);
  if (name == "RenderedCells") {
    // True only for an image answer whose rendering begins with a cell, so the template can wrap
    // the cells in a row.
    return Bool(a.Kind == model::AnswerKind::kImage && RenderedAt(i).string_value().starts_with("<td>"));
  }
  if (name == "Content") return Text(a.Content);
  if (name == "AnswerID") return Text(std::to_string(a.AnswerID));
  if (name == "QuestionID") return Text(std::to_string(a.QuestionID));
  return nullptr;
}

const mustache::data* View::Custom(size_t i, std::string_view name) const {
  if (name == "Key") return Text(*custom_keys_[i]);
  if (name == "Value") return Text(*custom_values_[i]);
  return nullptr;
}

const mustache::data* View::Root(std::string_view name) const {
  constexpr std::string_view kConfig = "QuizConfig.";
  constexpr std::string_view kContent = "AnswerContent.";
  if (name.starts_with(kConfig)) {
    std::string_view f = name.substr(kConfig.size());
    const model::ResultInfo& q = data_.QuizConfig;
    if (f == "Theme") return Text(q.Theme);
    if (f == "Reply") return Text(q.Reply);
    if (f == "When") return Text(q.When);
    if (f == "ReplName") return Text(q.ReplName);
    return nullptr;
  }
  if (name.starts_with(kContent)) {
    std::string_view f = name.substr(kContent.size());
    const model::ResultContent& c = data_.AnswerContent;
    // HasCustom is tested before the Has prefix because Custom is not among the contact texts.
    if (f == "Custom") return &custom_;
    if (f == "HasCustom") return Bool(!c.Custom.empty());
    if (f.starts_with("Has")) {
      // HasPhone, for example, looks up Phone and is true when Phone is non-empty; HasFoo with no
      // Foo field counts as an unknown name.
      const std::string* t = ContentText(c, f.substr(3));
      return t == nullptr ? nullptr : Bool(!t->empty());
    }
    const std::string* t = ContentText(c, f);
    return t == nullptr ? nullptr : Text(*t);
  }
  if (name == "AllAnswers") return &answers_;
  if (name == "HasAnswers") return Bool(!data_.AllAnswers.empty());
  if (name == "AnswerTime") return Text(data_.AnswerTime);
  if (name == "QuizID") return Text(std::to_string(data_.QuizID));
  return nullptr;
}

const mustache::data* View::get(const std::string& name) const {
  if (name == "." && !stack_.empty()) return stack_.back();
  // Innermost first: the list item being rendered, then the whole data.
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    size_t i = 0;
    // A name the item does not define, such as QuizID inside AllAnswers, falls through to the
    // outer items and then to Root.
    if (Within(answers_, *it, i)) {
      if (const mustache::data* d = Answer(i, name)) return d;
    } else if (Within(custom_, *it, i)) {
      if (const mustache::data* d = Custom(i, name)) return d;
    }
  }
  if (const mustache::data* d = Root(name)) return d;
  // Only the first unknown name is kept, for the error message; the engine gets nullptr and goes
  // on rendering.
  if (missing_.empty()) missing_ = name;
  return nullptr;
}

const mustache::data* View::get_partial(const std::string& name) const {
  // No partials exist, so the name is recorded with a > prefix, which makes the render fail.
  if (missing_.empty()) missing_ = "> " + name;
  return nullptr;
}

namespace {

// Collects the engine's output without the cost of a stream.
struct StringSink {
  std::string out;
  StringSink& operator<<(const std::string& s) {
    out += s;
    return *this;
  }
};

// Parsed templates by text. Parsing costs far more than rendering, and the
// service renders a handful of fixed texts, so each thread keeps the ones it
// parsed; a parse failure is never kept. Per thread, because an engine object
// is not safe to render from two threads at once.
class TemplateCache {
 public:
  static constexpr size_t kMaxEntries = 32;

  // The parsed template, or the parse error.
  absl::StatusOr<mustache::mustache*> Get(std::string_view text) {
    if (auto it = entries_.find(text); it != entries_.end()) return it->second.get();
    auto engine = std::make_unique<mustache::mustache>(std::string(text));
    // A failed parse is returned without being stored, so the next call parses the text again.
    if (!engine->is_valid()) return absl::InvalidArgumentError("error parsing template: " + engine->error_message());
    // Every template, mail or not, escapes its double-brace values with EscapeHTML.
    engine->set_custom_escape([](const std::string& s) { return EscapeHTML(s); });
    // At 32 entries the whole cache is emptied before the new one is added. Earlier pointers then
    // dangle, but generateTextFromTemplate uses its pointer only until its next Get.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    mustache::mustache* out = engine.get();
    entries_.emplace(std::string(text), std::move(engine));
    return out;
  }

  // Drops a template whose engine failed while rendering.
  void Evict(std::string_view text) {
    if (auto it = entries_.find(text); it != entries_.end()) entries_.erase(it);
  }

 private:
  std::map<std::string, std::unique_ptr<mustache::mustache>, std::less<>> entries_;
};

}  // namespace

absl::StatusOr<std::string> generateTextFromTemplate(const TemplateData& data, std::string_view tmpl) {
  thread_local TemplateCache cache;
  absl::StatusOr<mustache::mustache*> parsed = cache.Get(tmpl);
  if (!parsed.ok()) return parsed.status();
  mustache::mustache& engine = **parsed;

  View view(data);
  StringSink sink;
  // Reserves one and a half times the template size, for example 6000 bytes for a 4000-byte
  // template.
  sink.out.reserve(tmpl.size() + tmpl.size() / 2);
  engine.render(view, sink);
  std::string out = std::move(sink.out);
  if (!engine.is_valid()) {
    // The message is built before Evict, which destroys the engine it is read from; evicting keeps
    // the failed engine from being reused.
    std::string msg = "error executing template: " + engine.error_message();
    cache.Evict(tmpl);
    return base::WithKind(absl::InternalError(msg), base::ErrorKind::kBadData);
  }
  // An unknown name fails the render even when the engine reported no error.
  if (!view.missing().empty()) {
    return base::WithKind(
        absl::InternalError("error executing template: no value for \"" + view.missing() + "\""),
        base::ErrorKind::kBadData);
  }
  return out;
}

}  // namespace senders
