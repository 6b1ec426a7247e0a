/*
 * Builds the fixed notification templates as constant string views. Join glues each mail together
 * at compile time from a shared head, a shared header row, pieces of its own and the product URLs,
 * so each URL appears once in the source. The pieces are split exactly where a URL or address
 * goes: one piece ends inside an attribute or link, and the next begins by closing it. The results
 * are Mustache texts whose names, such as {{QuizConfig.Theme}} or the section {{#AllAnswers}},
 * View resolves when generateTextFromTemplate renders them. A name View does not know makes the
 * render fail.
 */
#include "service/senders/templates.h"

#include <array>
#include <cstddef>

namespace senders {

namespace {

// Joins constant texts at compile time.
template <const std::string_view&... Parts>
struct Join {
  // Runs only during constant evaluation, because kChars is constexpr, and copies every part in
  // order into one array.
  static constexpr auto Build() {
    // Total length of all parts, as a binary fold with 0 as its initial value.
    constexpr size_t n = (Parts.size() + ... + 0);
    // One extra slot keeps a final NUL in the value-initialized array: parts "ab" and "c" give n =
    // 3 and the four chars a, b, c, NUL.
    std::array<char, n + 1> out{};
    size_t i = 0;
    for (std::string_view p : {Parts...}) {
      for (char c : p) out[i++] = c;
    }
    return out;
  }
  // The array is a static member, so the view below points into storage that lasts for the whole
  // program.
  static constexpr auto kChars = Build();
  // Leaves the final NUL out of the view, so value.size() is the sum of the parts' sizes, which is
  // 3 in the example above.
  static constexpr std::string_view value{kChars.data(), kChars.size() - 1};
};

// Join takes its parts as references to objects with static storage, so the URLs must be named
// constexpr views and not literals; the exported constants below copy them for other files.
constexpr std::string_view SITE_URL = "https://zarvo.ru";
constexpr std::string_view SITE_ADDRESS = "zarvo.ru";
constexpr std::string_view LOGO_URL = "https://zarvo.ru/static/mail/logo.png";
constexpr std::string_view WALLET_URL = "https://zarvo.ru/static/mail/wallet.png";

}  // namespace

// Each initializer is a constant expression, so these views are constant-initialized and already
// hold their values when other files' dynamic initializers run.
const std::string_view kSiteURL = SITE_URL;
const std::string_view kSiteAddress = SITE_ADDRESS;
const std::string_view kLogoURL = LOGO_URL;
const std::string_view kWalletURL = WALLET_URL;

// The head shared by both mail templates, up to the narrow-screen rules.
constexpr std::string_view MAIL_HEAD = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Document</title>
<style>
body, h1, h2, h3, p, div, img, button, table, th, td { margin: 0; padding: 0; border: 0; font: inherit; }
body { background-color: #f2f2f7; font-family: Arial, sans-serif; font-size: 20px; color: #4d4d4d; }
table { border-collapse: separate; border-spacing: 0; }
.label { color: #9a9aaf; font-size: 20px; line-height: 24px; padding: 4px 16px 4px 0; vertical-align: top; }
.value { color: #4d4d4d; font-size: 20px; line-height: 24px; padding: 4px 0; vertical-align: top; }
.card { background-color: #ffffff; border-radius: 8px; max-width: 480px; width: 100%; padding: 16px; }
.answer a { color: #7e2aea; }
.answer td { vertical-align: top; }
.button { display: inline-block; background-color: #7e2aea; border: 1px solid #7e2aea; border-radius: 8px; color: #f2f3f7; font-size: 18px; line-height: 24px; padding: 10px 43px; text-align: center; text-decoration: none; }
)HTML";

// The first row of both mails: the logo and the product's caption.
constexpr std::string_view HEADER_ROW_1 = R"HTML(<tr>
<td>
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="width: 100%;">
<tr>
<td style="text-align: left; vertical-align: middle;"><img src=")HTML";
// Begins by closing the src attribute that HEADER_ROW_1 leaves open, whose value is LOGO_URL.
constexpr std::string_view HEADER_ROW_2 = R"HTML(" width="103" height="40" alt="Zarvo" style="display: block; width: 103px; height: 40px;"></td>
<td style="text-align: right; vertical-align: middle; color: #9a9aaf; font-size: 14px;">Квиз для вашего бизнеса</td>
</tr>
</table>
</td>
</tr>
)HTML";
// The complete header row is HEADER_ROW_1, then the logo URL, then HEADER_ROW_2; it is itself a
// Join part of both mails.
constexpr std::string_view HEADER_ROW = Join<HEADER_ROW_1, LOGO_URL, HEADER_ROW_2>::value;

// Must follow MAIL_HEAD, because it continues the style element MAIL_HEAD leaves open, adds
// narrow-screen rules and closes it, and then opens the outer layout table that HEADER_ROW and all
// later rows sit in.
constexpr std::string_view toClientTemplate_1 = R"HTML(@media (max-width: 600px) {
  h1 { font-size: 25px !important; }
  h4 { font-size: 20px !important; }
}
</style>
</head>
<body style="background-color: #f2f2f7; font-family: Arial, sans-serif;">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="width: 100%; padding: 16px; background-color: #f2f2f7; font-family: Arial, sans-serif; font-size: 20px;">
)HTML";
// The heading with the quiz theme and the answer time, then a button whose href is left open,
// because Join inserts SITE_URL right after this piece.
constexpr std::string_view toClientTemplate_2 = R"HTML(<tr>
<td>
<h1 style="font-size: 30px; font-weight: 600; line-height: 36px; color: #4d4d4d; margin: 50px 0 13px 0;">Поступила новая заявка с квиза “{{QuizConfig.Theme}}”!</h1>
</td>
</tr>
<tr>
<td style="color: #9a9aaf; font-size: 20px; padding-bottom: 50px;">Время заявки: {{AnswerTime}}</td>
</tr>
<tr>
<td style="padding-bottom: 50px;">
<a class="button" href=")HTML";
// Completes the button link: for quiz ID 42 the href becomes SITE_URL followed by /results/42.
// Each contact row sits in a section on a Has name, which View makes true only for a non-empty
// field, so an empty contact gives no row. The Custom section repeats its row once per extra
// field. HasTitle drops answers whose AnswerID is not in QuestionsMap. The triple braces insert
// Rendered without HTML escaping, and RenderedCells decides whether that markup, already made of
// cells, is wrapped in a table row.
constexpr std::string_view toClientTemplate_3 = R"HTML(/results/{{QuizID}}" target="_blank" style="display: inline-block; background-color: #7e2aea; border: 1px solid #7e2aea; border-radius: 8px; color: #f2f3f7; font-size: 18px; line-height: 24px; padding: 10px 43px; text-align: center; text-decoration: none;">Посмотреть в личном кабинете</a>
</td>
</tr>
<tr>
<td>
<h1 style="font-size: 25px; font-weight: 600; color: #4d4d4d; margin-bottom: 16px;">Контакты</h1>
</td>
</tr>
<tr>
<td style="padding-bottom: 30px;">
<table role="presentation" class="card" cellpadding="0" cellspacing="0" style="background-color: #ffffff; border-radius: 8px; max-width: 480px; width: 100%; padding: 16px;">
<tr><td class="label" style="color: #9a9aaf; padding: 4px 16px 4px 0; vertical-align: top;">Имя</td><td class="value" style="color: #4d4d4d; padding: 4px 0; vertical-align: top;">{{AnswerContent.Name}}</td></tr>
{{#AnswerContent.HasEmail}}
<tr><td class="label" style="color: #9a9aaf; padding: 4px 16px 4px 0; vertical-align: top;">Email</td><td class="value" style="color: #7e2aea; padding: 4px 0; vertical-align: top; word-break: break-all;">{{AnswerContent.Email}}</td></tr>
{{/AnswerContent.HasEmail}}
{{#AnswerContent.HasPhone}}
<tr><td class="label" style="color: #9a9aaf; padding: 4px 16px 4px 0; vertical-align: top;">Телефон</td><td class="value" style="color: #4d4d4d; padding: 4px 0; vertical-align: top;">{{AnswerContent.Phone}}</td></tr>
{{/AnswerContent.HasPhone}}
{{#AnswerContent.HasTelegram}}
<tr><td class="label" style="color: #9a9aaf; padding: 4px 16px 4px 0; vertical-align: top;">Telegram</td><td class="value" style="color: #4d4d4d; padding: 4px 0; vertical-align: top;">{{AnswerContent.Telegram}}</td></tr>
{{/AnswerContent.HasTelegram}}
{{#AnswerContent.HasWechat}}
<tr><td class="label" style="color: #9a9aaf; padding: 4px 16px 4px 0; vertical-align: top;">Wechat</td><td class="value" style="color: #4d4d4d; padding: 4px 0; vertical-align: top;">{{AnswerContent.Wechat}}</td></tr>
{{/AnswerContent.HasWechat}}
{{#AnswerContent.HasViber}}
<tr><td class="label" style="color: #9a9aaf; padding: 4px 16px 4px 0; vertical-align: top;">Viber</td><td class="value" style="color: #4d4d4d; padding: 4px 0; vertical-align: top;">{{AnswerContent.Viber}}</td></tr>
{{/AnswerContent.HasViber}}
{{#AnswerContent.HasVk}}
<tr><td class="label" style="color: #9a9aaf; padding: 4px 16px 4px 0; vertical-align: top;">Vk</td><td class="value" style="color: #4d4d4d; padding: 4px 0; vertical-align: top;">{{AnswerContent.Vk}}</td></tr>
{{/AnswerContent.HasVk}}
{{#AnswerContent.HasSkype}}
<tr><td class="label" style="color: #9a9aaf; padding: 4px 16px 4px 0; vertical-align: top;">Skype</td><td class="value" style="color: #4d4d4d; padding: 4px 0; vertical-align: top;">{{AnswerContent.Skype}}</td></tr>
{{/AnswerContent.HasSkype}}
{{#AnswerContent.HasWhatsup}}
<tr><td class="label" style="color: #9a9aaf; padding: 4px 16px 4px 0; vertical-align: top;">Whatsup</td><td class="value" style="color: #4d4d4d; padding: 4px 0; vertical-align: top;">{{AnswerContent.Whatsup}}</td></tr>
{{/AnswerContent.HasWhatsup}}
{{#AnswerContent.HasMessenger}}
<tr><td class="label" style="color: #9a9aaf; padding: 4px 16px 4px 0; vertical-align: top;">Messenger</td><td class="value" style="color: #4d4d4d; padding: 4px 0; vertical-align: top;">{{AnswerContent.Messenger}}</td></tr>
{{/AnswerContent.HasMessenger}}
{{#AnswerContent.HasAddress}}
<tr><td class="label" style="color: #9a9aaf; padding: 4px 16px 4px 0; vertical-align: top;">Адрес</td><td class="value" style="color: #4d4d4d; padding: 4px 0; vertical-align: top;">{{AnswerContent.Address}}</td></tr>
{{/AnswerContent.HasAddress}}
{{#AnswerContent.Custom}}
<tr><td class="label" style="color: #9a9aaf; padding: 4px 16px 4px 0; vertical-align: top;">{{Key}}</td><td class="value" style="color: #4d4d4d; padding: 4px 0; vertical-align: top;">{{Value}}</td></tr>
{{/AnswerContent.Custom}}
</table>
</td>
</tr>
<tr>
<td>
<h1 style="font-size: 25px; font-weight: 600; color: #4d4d4d; margin-bottom: 16px;">Ответы</h1>
</td>
</tr>
{{#AllAnswers}}
{{#HasTitle}}
<tr><td style="padding-bottom: 15px;"><table role="presentation" class="card" cellpadding="0" cellspacing="0" style="background-color: #ffffff; border-radius: 8px; max-width: 480px; width: 100%; padding: 16px;"><tr><th colspan="2" style="text-align: left; color: #4d4d4d; font-size: 20px; font-weight: 600; padding-bottom: 10px;">{{Title}}</th></tr>
<tr><td class="answer" colspan="2" style="color: #9a9aaf; font-size: 20px; line-height: 24px; word-break: break-word;">{{#RenderedCells}}<table role="presentation" cellpadding="0" cellspacing="0" style="border-spacing: 8px 0; margin: 0 -8px;"><tr>{{{Rendered}}}</tr></table>{{/RenderedCells}}{{^RenderedCells}}{{{Rendered}}}{{/RenderedCells}}</td></tr></table></td></tr>
{{/HasTitle}}
{{/AllAnswers}}
<tr>
<td style="text-align: center; padding-top: 35px;">
<a href=")HTML";
// Closes the footer link's href, which holds SITE_URL, and opens the link text, which Join fills
// with SITE_ADDRESS.
constexpr std::string_view toClientTemplate_4 = R"HTML(" style="color: #7e2aea; font-size: 20px; text-decoration: none;">)HTML";
// Closes the footer link, the outer table and the document that MAIL_HEAD opened.
constexpr std::string_view toClientTemplate_5 = R"HTML(</a>
</td>
</tr>
</table>
</body>
</html>
)HTML";
// The order of the pieces matters. Each URL or address sits between the piece that leaves its
// attribute or link text open and the piece that closes it. MAIL_HEAD must come first because
// toClientTemplate_1 closes the style element MAIL_HEAD opens.
const std::string_view toClientTemplate = Join<MAIL_HEAD, toClientTemplate_1, HEADER_ROW, toClientTemplate_2, SITE_URL, toClientTemplate_3, SITE_URL, toClientTemplate_4, SITE_ADDRESS, toClientTemplate_5>::value;

// Telegram text that uses asterisks for emphasis; it holds no URL, so it needs no Join.
// TitleNotEmpty leaves out answers with a missing or empty title, and Content is shown as given
// instead of Rendered. Double-brace values still go through the HTML escape that the template
// cache sets for every template.
const std::string_view toClientTgTemplate = R"TEXT(*Квиз для вашего бизнеса*

*Поступила новая заявка с квиза "{{QuizConfig.Theme}}"!*
Время заявки: {{AnswerTime}}

Имя: {{AnswerContent.Name}}
{{#AnswerContent.HasEmail}}Email: {{AnswerContent.Email}}{{/AnswerContent.HasEmail}}
{{#AnswerContent.HasPhone}}Телефон: {{AnswerContent.Phone}}{{/AnswerContent.HasPhone}}
{{#AnswerContent.HasTelegram}}Telegram: {{AnswerContent.Telegram}}{{/AnswerContent.HasTelegram}}
{{#AnswerContent.HasWechat}}Wechat: {{AnswerContent.Wechat}}{{/AnswerContent.HasWechat}}
{{#AnswerContent.HasViber}}Viber: {{AnswerContent.Viber}}{{/AnswerContent.HasViber}}
{{#AnswerContent.HasVk}}Vk: {{AnswerContent.Vk}}{{/AnswerContent.HasVk}}
{{#AnswerContent.HasSkype}}Skype: {{AnswerContent.Skype}}{{/AnswerContent.HasSkype}}
{{#AnswerContent.HasWhatsup}}Whatsup: {{AnswerContent.Whatsup}}{{/AnswerContent.HasWhatsup}}
{{#AnswerContent.HasMessenger}}Messenger: {{AnswerContent.Messenger}}{{/AnswerContent.HasMessenger}}
{{#AnswerContent.HasAddress}}Адрес: {{AnswerContent.Address}}{{/AnswerContent.HasAddress}}
{{#AnswerContent.Custom}}{{Key}}: {{Value}}{{/AnswerContent.Custom}}

*Ответы:*
{{#AllAnswers}}
{{#TitleNotEmpty}}
    *{{Title}}*
    {{Content}}
{{/TitleNotEmpty}}
{{/AllAnswers}}
)TEXT";

const std::string_view toClientWhatsAppTemplate = "";

// Takes the place of toClientTemplate_1 in the reminder. Its own narrow-screen rules, at a smaller
// width, also cover the balance text and the wallet image; then it closes the style element and
// opens the outer table in the same way.
constexpr std::string_view reminderTemplate_1 = R"HTML(@media (max-width: 400px) {
  h1 { font-size: 25px !important; }
  h4 { font-size: 20px !important; }
  p.balance { font-size: 15px !important; }
  img.image { max-width: 223px !important; height: 208px !important; }
}
</style>
</head>
<body style="background-color: #f2f2f7; font-family: Arial, sans-serif;">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="width: 100%; padding: 16px; background-color: #f2f2f7; font-family: Arial, sans-serif; font-size: 20px;">
)HTML";
// The heading and the notice about the empty balance, then an image whose src is left open for
// WALLET_URL.
constexpr std::string_view reminderTemplate_2 = R"HTML(<tr>
<td>
<h1 style="font-size: 30px; font-weight: 600; line-height: 36px; color: #4d4d4d; margin: 50px 0 16px 0;">Поступила новая заявка с квиза “{{QuizConfig.Theme}}”!</h1>
</td>
</tr>
<tr>
<td>
<p class="balance" style="color: #4d4d4d; font-size: 20px; margin-bottom: 30px;">Но у вас закончились средства на балансе :(</p>
</td>
</tr>
<tr>
<td style="text-align: center; padding-bottom: 40px;">
<img class="image" src=")HTML";
// Closes the image src, shows the owner's address from QuizConfig.Reply, then opens the button
// href for SITE_URL. Unlike the new-lead mail, this link gets no results path.
constexpr std::string_view reminderTemplate_3 = R"HTML(" alt="Кошелёк" style="display: inline-block; width: 100%; max-width: 440px; height: 280px;">
</td>
</tr>
<tr>
<td>
<h1 style="font-size: 25px; font-weight: 600; color: #4d4d4d; margin-bottom: 16px;">Аккаунт</h1>
</td>
</tr>
<tr>
<td style="padding-bottom: 40px;">
<table role="presentation" class="card" cellpadding="0" cellspacing="0" style="background-color: #ffffff; border-radius: 8px; max-width: 480px; width: 100%; padding: 16px;">
<tr><td class="label" style="color: #4d4d4d; padding: 4px 16px 4px 0; vertical-align: top;">Email</td><td class="value" style="color: #7e2aea; padding: 4px 0; vertical-align: top; word-break: break-all;">{{QuizConfig.Reply}}</td></tr>
</table>
</td>
</tr>
<tr>
<td style="text-align: center;">
<p class="balance" style="color: #9a9aaf; font-size: 20px; text-align: center; margin-bottom: 24px;">Пополните баланс и посмотрите заявку в личном кабинете:</p>
</td>
</tr>
<tr>
<td style="text-align: center; padding-bottom: 40px;">
<a class="button" href=")HTML";
// Closes the button link, then adds a rule and a footer link whose href is left open for SITE_URL.
constexpr std::string_view reminderTemplate_4 = R"HTML(" style="display: inline-block; box-sizing: border-box; width: 100%; max-width: 312px; background-color: #7e2aea; border: 1px solid #7e2aea; border-radius: 8px; color: #f2f3f7; font-size: 18px; line-height: 24px; padding: 10px 12px; text-align: center; text-decoration: none;">Посмотреть в личном кабинете</a>
</td>
</tr>
<tr>
<td style="text-align: center;">
<hr style="border: 0; border-top: 2px solid rgba(126, 42, 234, 0.2); margin: 0 0 24px 0;">
<a href=")HTML";
// Closes the footer href and opens the link text for SITE_ADDRESS.
constexpr std::string_view reminderTemplate_5 = R"HTML(" style="color: #7e2aea; font-size: 20px; text-decoration: none;">)HTML";
// Closes the footer link, the outer table and the document.
constexpr std::string_view reminderTemplate_6 = R"HTML(</a>
</td>
</tr>
</table>
</body>
</html>
)HTML";
// Follows the same scheme as toClientTemplate, with WALLET_URL placed between the pieces that open
// and close the image source.
const std::string_view reminderTemplate = Join<MAIL_HEAD, reminderTemplate_1, HEADER_ROW, reminderTemplate_2, WALLET_URL, reminderTemplate_3, SITE_URL, reminderTemplate_4, SITE_URL, reminderTemplate_5, SITE_ADDRESS, reminderTemplate_6>::value;

// Markdown for Telegram. Each piece ends with an opening bracket or parenthesis and the next piece
// begins by closing it. Join thus yields an image link to WALLET_URL, a link to SITE_URL, and a
// last link with SITE_ADDRESS as its text and SITE_URL as its target.
constexpr std::string_view reminderTgTemplate_1 = R"TEXT(# Поступила новая заявка с квиза “{{QuizConfig.Theme}}”!
Но у вас закончились средства на балансе :(
![Wallet]()TEXT";
constexpr std::string_view reminderTgTemplate_2 = R"TEXT()
## Аккаунт
**Email:** {{QuizConfig.Reply}}
Пополните баланс и посмотрите заявку в личном кабинете:
[Посмотреть в личном кабинете]()TEXT";
constexpr std::string_view reminderTgTemplate_3 = R"TEXT()
---
[)TEXT";
constexpr std::string_view reminderTgTemplate_4 = R"TEXT(]()TEXT";
constexpr std::string_view reminderTgTemplate_5 = R"TEXT()
)TEXT";
// The parts follow the order of the links in the text: the image, the button link, then the footer
// text and its target.
const std::string_view reminderTgTemplate = Join<reminderTgTemplate_1, WALLET_URL, reminderTgTemplate_2, SITE_URL, reminderTgTemplate_3, SITE_ADDRESS, reminderTgTemplate_4, SITE_URL, reminderTgTemplate_5>::value;

const std::string_view reminderWhatsAppTemplate = "";

}  // namespace senders
