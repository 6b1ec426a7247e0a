// Answer rendering: stripping, cleaning, answer markup, answer time and the built-in templates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/model/time.h"
#include "service/senders/templates.h"
#include "service/senders/senders.h"
#include "service/senders/content.h"
#include "tests/support/sample_lead.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sets only the content and the two ids; every other field keeps its default, and the question id
// is 0 unless given.
model::ResultAnswer Ans(std::string content, uint64_t answer_id, uint64_t question_id = 0) {
  model::ResultAnswer a;
  a.Content = std::move(content);
  a.AnswerID = answer_id;
  a.QuestionID = question_id;
  return a;
}

struct Case {
  std::string in;
  std::string want;
};

// Tags become line breaks between pieces of text, entities are decoded, comments and DOCTYPE
// vanish, and script and style keep their text. The result is trimmed of spaces, NBSP and surplus
// breaks. A link gives its href, or its title when both are present, and one without attributes
// gives an empty line. A "<" that opens no tag stays as text.
TEST(StripHTML, Table) {
  const std::vector<Case> cases = {
      {"", ""},
      {"  plain text  ", "plain text"},
      {"a<b>c</b>d", "a\nc\nd"},
      {"see<a href=\"u\">here</a>", "see\nu\nhere"},
      {"<p>Hi &amp; bye</p>", "Hi & bye"},
      {"&lt;b&gt; &copy; &#x41;", "<b> \u00a9 A"},
      {"<a href=\"u\"></a>", "u"},
      {"x<a>t</a>y", "x\n\nt\n\ny"},  // no attribute: an empty line for the start tag
      {"<a title=\"T\" href=\"u\">x</a>", "T\nx"},
      {"<a href=\"?a=1&amp;b=2\">x</a>", "?a=1&b=2\nx"},
      {"x<a href=\"u\"/>y", "x\ny"},  // self-closing "a": nothing
      {"<!-- note -->", ""},
      {"x<!-- note -->y", "x\ny"},
      {"<!DOCTYPE html>", ""},
      {"<script>alert(\"x\")</script>", "alert(\"x\")"},
      {"<style>p { color: red }</style>", "p { color: red }"},
      {"l1\r\nl2\rl3", "l1\nl2\nl3"},
      {"До 1,5 млн ₽ <без мебели>", "До 1,5 млн ₽ <без мебели>"},
      {"\u00a0 nbsp around \u00a0", "nbsp around"},
      // line breaks as CleanNullContent writes them, and a "<" that opens no tag
      {"a<br>b", "a\nb"},
      {"<br>a<br><br>b<br>", "a\nb"},
      {"1 < 2<br>3 <= 4 <", "1 < 2\n3 <= 4 <"},
      {"a<br/>b<BR>c", "a\nb\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(senders::StripHTML(c.in), c.want) << "input: " << c.in;
}

// Markup far beyond any real answer is stripped in one bounded pass: deep
// nesting neither exhausts the stack nor takes seconds.
TEST(StripHTML, MarkupHeavyInput) {
  // 200000 opening and 200000 closing div tags surround one text; the decimal entity must decode
  // to the code point the expectation names.
  std::string deep;
  for (int i = 0; i < 200000; i++) deep += "<div>";
  deep += "deep &amp; text &#1071;";
  for (int i = 0; i < 200000; i++) deep += "</div>";
  EXPECT_EQ(senders::StripHTML(deep), "deep & text \u042f");

  std::string links, want;
  // Each repetition adds the decoded href, the link text, a blank line and the bold text, each
  // ended by a newline.
  for (int i = 0; i < 5000; i++) {
    links += "<a href=\"https://x/?a=1&amp;b=2\">go</a><!-- c --><b>t</b>";
    want += "https://x/?a=1&b=2\ngo\n\nt\n";
  }
  // The output is trimmed, so the last repetition's trailing newline is not produced.
  want.pop_back();
  EXPECT_EQ(senders::StripHTML(links), want);
}

// CleanNullContent returns a new vector in which answers with empty content are dropped. The "`,`"
// joint between backtick-quoted pieces and every newline become <br>, and ids and version are
// copied unchanged.
TEST(CleanNullContent, JoinsPiecesAndLinesAndDropsEmpty) {
  std::vector<model::ResultAnswer> in = {
      Ans("", 1),
      Ans("x", 2),
      Ans("`a`,`b`", 3),
      Ans("l1\nl2", 4, 7),
  };
  in[3].Version = 2;
  auto out = senders::CleanNullContent(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Content, "x");
  EXPECT_EQ(out[1].Content, "`a`<br>`b`");
  EXPECT_EQ(out[2].Content, "l1<br>l2");
  EXPECT_EQ(out[2].AnswerID, 4u);
  EXPECT_EQ(out[2].QuestionID, 7u);
  EXPECT_EQ(out[2].Version, 2);
  // The input answers are left as they were.
  EXPECT_EQ(in[3].Content, "l1\nl2");
}

// Keys match regardless of letter case, as "EMAIL" filling Email shows; the "customs" object fills
// Custom, and text that is not JSON gives an error status.
TEST(ProcessAnswer, ParsesTheContactFormOrFails) {
  auto ok = senders::ProcessAnswer(R"({"name":"Анна","EMAIL":"a@b.c","customs":{"k":"v"}})");
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_EQ(ok->Name, "Анна");
  EXPECT_EQ(ok->Email, "a@b.c");
  EXPECT_EQ(ok->Custom.at("k"), "v");
  EXPECT_FALSE(senders::ProcessAnswer("not json").ok());
}

// Expected cell for one picture: the caption, a break, then an img with a fixed size style and the
// address as src.
std::string Cell(const std::string& caption, const std::string& url) {
  return "<td>" + caption +
         "<br><img class=\"image\" style=\"width:100%; max-width:250px; max-height:250px\" src=\"" + url +
         "\"/></td>";
}

// How an answer is shown depends on what its question holds, never on what
// the answer looks like: only a picture question's answer becomes pictures,
// only a file question's answer a download link.
TEST(RenderAnswer, Table) {
  using K = model::AnswerKind;
  // Pairs the answer kind of the question with the raw content and the expected HTML.
  struct KindCase {
    K kind;
    std::string in;
    std::string want;
  };
  // The red piece gives its address as http, yet its cell shows https. The blue piece uses
  // lower-case keys, so both spellings of the keys are read.
  const std::string red = R"({"Description":"Red","Image":"http://img.example/r.png"})";
  const std::string blue = R"({"description":"Blue","image":"https://img.example/b.png"})";
  const std::string two = "`" + red + "`,`" + blue + "`";
  const std::string twoCells = Cell("Red", "https://img.example/r.png") + Cell("Blue", "https://img.example/b.png");
  const std::vector<KindCase> cases = {
      {K::kImage, red, Cell("Red", "https://img.example/r.png")},
      {K::kImage, blue, Cell("Blue", "https://img.example/b.png")},
      {K::kImage, two, twoCells},
      // the same two pieces after CleanNullContent and stripping
      {K::kImage, "`" + red + "`\n`" + blue + "`", twoCells},
      {K::kImage, R"j({"Description":"<b>&","Image":"https://x/?a=1&b=\"2\""})j",
       Cell("&lt;b&gt;&amp;", "https://x/?a=1&amp;b=&#34;2&#34;")},
      // a broken piece renders the whole content as text
      {K::kImage, "`" + red + "`,`{broken`",
       "`{&#34;Description&#34;:&#34;Red&#34;,&#34;Image&#34;:&#34;http://img.example/r.png&#34;}`,`{broken`"},
      // unsafe or missing picture address: caption and address as text, no picture
      {K::kImage, R"j({"Description":"A","Image":"javascript:alert(1)"})j", "<td>A<br>javascript:alert(1)</td>"},
      {K::kImage, "{}", "<td><br></td>"},
      // a picture question's answer shaped like a file link stays text
      {K::kImage, "https://s3.example/f.pdf|YQ==", "https://s3.example/f.pdf|YQ=="},
      // file links
      {K::kFile, "https://s3.example/f.pdf|0L7RgtGH0ZHRgi5wZGY=", "<a href=\"https://s3.example/f.pdf\" download>отчёт.pdf</a>"},
      {K::kFile, " http://s3.example/f | YS50eHQ= ", "<a href=\"http://s3.example/f\" download>a.txt</a>"},
      {K::kFile, "https://s3.example/f|???", "<a href=\"https://s3.example/f\" download>invalid filename</a>"},
      {K::kFile, "https://s3.example/f|YQ", "<a href=\"https://s3.example/f\" download>invalid filename</a>"},
      {K::kFile, "https://s3.example/f?a=1&b=\"2\"|YQ==",
       "<a href=\"https://s3.example/f?a=1&amp;b=&#34;2&#34;\" download>a</a>"},
      {K::kFile, "javascript:alert(1)|YQ==", "javascript:alert(1)|YQ=="},
      {K::kFile, "word|YQ==", "word|YQ=="},
      {K::kFile, "a|b|c", "a|b|c"},
      // a file question's answer shaped like a picture stays text
      {K::kFile, blue, "{&#34;description&#34;:&#34;Blue&#34;,&#34;image&#34;:&#34;https://img.example/b.png&#34;}"},
      // text, whatever it looks like
      {K::kText, "x < y\nz", "x &lt; y<br>z"},
      {K::kText, "", ""},
      {K::kText, "42", "42"},
      {K::kText, "null", "null"},
      {K::kText, "https://evil.example/pay|0JLQsNGIINGB0YfRkdGC", "https://evil.example/pay|0JLQsNGIINGB0YfRkdGC"},
      {K::kText, R"({"Image":"https://tracker.example/p.gif"})",
       "{&#34;Image&#34;:&#34;https://tracker.example/p.gif&#34;}"},
      {K::kText, two, "`{&#34;Description&#34;:&#34;Red&#34;,&#34;Image&#34;:&#34;http://img.example/r.png&#34;}`,"
                      "`{&#34;description&#34;:&#34;Blue&#34;,&#34;image&#34;:&#34;https://img.example/b.png&#34;}`"},
  };
  for (const auto& c : cases) {
    // The kind is cast to int so that a failing case names it.
    EXPECT_EQ(senders::RenderAnswer(c.in, c.kind), c.want) << "kind " << static_cast<int>(c.kind) << ", input: " << c.in;
  }
}

// The weekday, day, month in the genitive, year, hours and minutes are taken in the offset the
// parsed time carries. Seconds and fractions are dropped, and Z shows as UTC+00:00. For example,
// 23:30 at -04:30 on 29 February stays on that Thursday instead of moving to the next UTC day.
TEST(FormatAnswerTime, InTheOffsetTheTimeCarries) {
  const std::vector<Case> cases = {
      {"2025-05-05T09:07:00+03:00", "понедельник, 5 мая 2025 г., 09:07 (UTC+03:00)"},
      {"2026-01-01T00:00:00+05:00", "четверг, 1 января 2026 г., 00:00 (UTC+05:00)"},
      {"2026-12-15T11:50:55.5Z", "вторник, 15 декабря 2026 г., 11:50 (UTC+00:00)"},
      {"2024-02-29T23:30:00-04:30", "четверг, 29 февраля 2024 г., 23:30 (UTC-04:30)"},
      {"2023-07-02T18:05:00+00:00", "воскресенье, 2 июля 2023 г., 18:05 (UTC+00:00)"},
  };
  for (const auto& c : cases) {
    auto t = model::ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in;
    EXPECT_EQ(senders::FormatAnswerTime(*t), c.want) << c.in;
  }
  // The weekday and month name tables must hold exactly 7 and 12 entries.
  EXPECT_EQ(senders::DaysOfWeek.size(), 7u);
  EXPECT_EQ(senders::MonthsOfYear.size(), 12u);
}

// sanitizeHTMLData returns a copy in which the text fields checked here, answer contents, custom
// values and question titles go through StripHTML. Custom keys, ids, flags and QuizID are copied
// as they are. For example, "<b>A</b> &amp; B" becomes "A\n & B": the leading break is trimmed,
// the closing tag leaves one break, and the entity is decoded.
TEST(SanitizeHTMLData, StripsEveryTextIntoACopy) {
  senders::TemplateData d;
  d.QuizConfig.When = "<i>w</i>";
  d.QuizConfig.Theme = "<b>T</b>";
  d.QuizConfig.Reply = "r";
  d.QuizConfig.ReplName = "<p>n</p>";
  d.AnswerContent.Name = "<b>A</b> &amp; B";
  d.AnswerContent.Messenger = "<i>m</i>";
  d.AnswerContent.Custom = {{"<k>", "<b>v</b>"}};
  d.AnswerContent.Start = true;
  d.AllAnswers = {Ans("<p>one</p>", 9, 5), Ans("two", 8)};
  d.QuestionsMap = {{9, "<h1>Title</h1>"}, {8, ""}};
  d.AnswerTime = "<span>t</span>";
  d.QuizID = -3;

  senders::TemplateData s = senders::sanitizeHTMLData(d);
  EXPECT_EQ(s.QuizConfig.When, "w");
  EXPECT_EQ(s.QuizConfig.Theme, "T");
  EXPECT_EQ(s.QuizConfig.ReplName, "n");
  EXPECT_EQ(s.AnswerContent.Name, "A\n & B");
  EXPECT_EQ(s.AnswerContent.Messenger, "m");
  EXPECT_EQ(s.AnswerContent.Custom.at("<k>"), "v");
  EXPECT_TRUE(s.AnswerContent.Start);
  ASSERT_EQ(s.AllAnswers.size(), 2u);
  EXPECT_EQ(s.AllAnswers[0].Content, "one");
  EXPECT_EQ(s.AllAnswers[0].AnswerID, 9u);
  EXPECT_EQ(s.AllAnswers[0].QuestionID, 5u);
  EXPECT_EQ(s.AllAnswers[1].Content, "two");
  EXPECT_EQ(s.QuestionsMap.at(9), "Title");
  EXPECT_EQ(s.QuestionsMap.at(8), "");
  EXPECT_EQ(s.AnswerTime, "t");
  EXPECT_EQ(s.QuizID, -3);
  EXPECT_EQ(d.AnswerContent.Name, "<b>A</b> &amp; B");  // the caller's record is untouched
}

// Failures come back as statuses whose messages tell parsing from executing. An unclosed section
// fails to parse, while a name the data lacks fails only when executed.
TEST(GenerateTextFromTemplate, ReportsParseAndExecutionErrors) {
  senders::TemplateData d;
  auto parse = senders::generateTextFromTemplate(d, "{{#AllAnswers}}never closed");
  ASSERT_FALSE(parse.ok());
  EXPECT_THAT(std::string(parse.status().message()), StartsWith("error parsing template: "));

  auto exec = senders::generateTextFromTemplate(d, "{{AnswerContent.Nickname}}");
  ASSERT_FALSE(exec.ok());
  EXPECT_THAT(std::string(exec.status().message()), StartsWith("error executing template: "));

  // With empty data, the WhatsApp template renders to an empty string without error.
  auto empty = senders::generateTextFromTemplate(d, senders::toClientWhatsAppTemplate);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

// Labels of the contacts card, in order.
std::vector<std::string> ContactLabels(const std::string& html) {
  std::vector<std::string> labels;
  // The label text is captured only up to the next "<", so a label holding markup would not be
  // matched.
  static const std::regex kLabel(R"re(<td class="label"[^>]*>([^<]*)</td>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kLabel); it != std::sregex_iterator(); ++it) {
    labels.push_back((*it)[1]);
  }
  return labels;
}

// Titles of the answer cards, in order.
std::vector<std::string> AnswerTitles(const std::string& html) {
  std::vector<std::string> titles;
  // Answer card titles are th cells spanning two columns.
  static const std::regex kTitle(R"re(<th colspan="2"[^>]*>([^<]*)</th>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kTitle); it != std::sregex_iterator(); ++it) {
    titles.push_back((*it)[1]);
  }
  return titles;
}

// Renders the sanitized copy. On error it records a failure and returns an empty string, so the
// matchers after it still run.
std::string Render(const senders::TemplateData& d, std::string_view tmpl) {
  auto out = senders::generateTextFromTemplate(senders::sanitizeHTMLData(d), tmpl);
  EXPECT_TRUE(out.ok()) << out.status();
  return out.ok() ? *out : std::string();
}

TEST(LeadMail, ShowsWhatTheOwnerNeeds) {
  senders::TemplateData d;
  d.QuizConfig.Theme = "Ремонт";
  d.AnswerTime = "понедельник, 5 мая 2025 г., 09:07 (UTC+03:00)";
  d.QuizID = 42;
  d.AnswerContent.Name = "A &amp; B";  // stripping decodes it, rendering escapes it again
  d.AnswerContent.Custom = {{"b", "2"}, {"a", "1"}};
  d.AllAnswers = {Ans("first", 3),
                  Ans("untitled", 1),
                  Ans("hidden", 7),
                  Ans("x < y", 2)};
  // Question 7 has no entry here, so its answer is left out of the mail. Question 1's empty title
  // still gets a card with an empty heading.
  d.QuestionsMap = {{3, "Q3"}, {1, ""}, {2, "Q2"}};
  std::string html = Render(d, senders::toClientTemplate);

  EXPECT_THAT(html, StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(html, HasSubstr("Поступила новая заявка с квиза “Ремонт”!"));
  EXPECT_THAT(html, HasSubstr("Время заявки: понедельник, 5 мая 2025 г., 09:07 (UTC+03:00)"));
  EXPECT_THAT(html, HasSubstr("href=\"https://zarvo.ru/results/42\""));
  EXPECT_THAT(html, HasSubstr(">A &amp; B</td>"));
  // Custom fields follow the name row sorted by key, whatever order they were given in.
  EXPECT_THAT(ContactLabels(html), ::testing::ElementsAre("Имя", "a", "b"));
  EXPECT_THAT(AnswerTitles(html), ::testing::ElementsAre("Q3", "", "Q2"));
  EXPECT_THAT(html, HasSubstr("x &lt; y"));
  EXPECT_THAT(html, Not(HasSubstr("hidden")));

  // only the filled contacts, in the fixed order; an empty name still gets its row
  senders::TemplateData full;
  // Each pair names a ResultContent member through a pointer to member, so one loop fills all ten
  // contacts.
  for (auto [field, value] : {std::pair{&model::ResultContent::Email, "e@x"}, {&model::ResultContent::Phone, "p"},
                              {&model::ResultContent::Address, "addr"}, {&model::ResultContent::Telegram, "t"},
                              {&model::ResultContent::Wechat, "w"}, {&model::ResultContent::Viber, "v"},
                              {&model::ResultContent::Vk, "vk"}, {&model::ResultContent::Skype, "s"},
                              {&model::ResultContent::Whatsup, "wa"}, {&model::ResultContent::Messenger, "m"}}) {
    full.AnswerContent.*field = value;
  }
  // Labels come out in the template's fixed order, not the order set above: the address comes
  // last.
  EXPECT_THAT(ContactLabels(Render(full, senders::toClientTemplate)),
              ::testing::ElementsAre("Имя", "Email", "Телефон", "Telegram", "Wechat", "Viber", "Vk", "Skype",
                                     "Whatsup", "Messenger", "Адрес"));
  senders::TemplateData phone_only;
  phone_only.AnswerContent.Phone = "+7";
  // The name row appears even when the name is empty.
  EXPECT_THAT(ContactLabels(Render(phone_only, senders::toClientTemplate)), ::testing::ElementsAre("Имя", "Телефон"));
}

// In the Telegram text, an answer is listed only when its question has a non-empty title, unlike
// the mail, which also shows empty titles. Custom fields are sorted and written with no separator
// between them.
TEST(LeadTelegramText, ListsTitledAnswersAndSortedCustomFields) {
  senders::TemplateData d;
  d.QuizConfig.Theme = "Q";
  d.AnswerContent.Name = "N";
  d.AnswerContent.Custom = {{"b", "2"}, {"a", "1"}};
  d.AllAnswers = {Ans("c1", 1), Ans("c2", 2), Ans("c3", 3)};
  d.QuestionsMap = {{1, "T1"}, {2, ""}};
  std::string text = Render(d, senders::toClientTgTemplate);
  EXPECT_THAT(text, HasSubstr("*Поступила новая заявка с квиза \"Q\"!*"));
  EXPECT_THAT(text, HasSubstr("a: 1b: 2\n"));
  EXPECT_THAT(text, HasSubstr("    *T1*\n    c1\n"));
  EXPECT_THAT(text, Not(HasSubstr("c2")));
  EXPECT_THAT(text, Not(HasSubstr("c3")));
}

TEST(ReminderMail, ShowsTheThemeAndTheOwnersAddress) {
  senders::TemplateData d;
  d.QuizConfig.Theme = "Закончились средства";
  d.QuizConfig.Reply = "owner@example.com";
  // The reminder shows the owner's reply address and the wallet link; its Telegram form labels the
  // email in bold markup.
  std::string html = Render(d, senders::reminderTemplate);
  EXPECT_THAT(html, HasSubstr("Поступила новая заявка с квиза “Закончились средства”!"));
  EXPECT_THAT(html, HasSubstr("Но у вас закончились средства на балансе :("));
  EXPECT_THAT(html, HasSubstr(">owner@example.com</td>"));
  EXPECT_THAT(html, HasSubstr(std::string(senders::kWalletURL)));

  std::string text = Render(d, senders::reminderTgTemplate);
  EXPECT_THAT(text, HasSubstr("**Email:** owner@example.com"));
}

// The two mails a quiz owner receives, kept as fixtures that show their look.
// ZARVO_UPDATE_FIXTURES=1 rewrites them from the current templates.
std::string Fixture(const std::string& name, const std::string& rendered) {
  // ZARVO_SOURCE_DIR comes from the build, so the kept files are read from the source tree.
  const std::string path = std::string(ZARVO_SOURCE_DIR) + "/tests/unit/testdata/" + name;
  // With the variable set to 1, the rendered text is written first and then read back, so that run
  // always matches. A missing file reads as empty and fails the comparison.
  if (const char* u = std::getenv("ZARVO_UPDATE_FIXTURES"); u && std::string(u) == "1") {
    std::ofstream(path, std::ios::binary) << rendered;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MailFixtures, RenderedMailsMatchTheKeptFiles) {
  senders::TemplateData lead = testsupport::SampleLead();
  lead.AllAnswers = senders::CleanNullContent(lead.AllAnswers);  // as the lead worker does
  std::string lead_html = Render(lead, senders::toClientTemplate);
  // The sample lead must hold a picture answer and a file answer whose name shows decoded in the
  // link.
  EXPECT_THAT(lead_html, HasSubstr("src=\"https://cdn.example.com/styles/scandi.jpg\""));
  EXPECT_THAT(lead_html, HasSubstr(">План квартиры.pdf</a>"));
  EXPECT_EQ(lead_html, Fixture("lead_mail.html", lead_html));

  std::string reminder_html = Render(testsupport::SampleReminder(), senders::reminderTemplate);
  EXPECT_EQ(reminder_html, Fixture("reminder_mail.html", reminder_html));
}

}  // namespace
