// Answer markup, sanitising of template data, and template execution.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "fmt/format.h"
#include "service/senders/senders.h"
#include "service/senders/view.h"

namespace senders {

namespace {

// The raw joint between the backtick-quoted pieces of a multi-part answer.
constexpr std::string_view kPieceSeparator = "`,`";
// What the separator becomes once CleanNullContent has turned it into "`<br>`"
// and stripping has turned the tag into a line break.
constexpr std::string_view kCleanedPieceSeparator = "`\n`";

// Splits at every "`,`" and every "`\n`".
std::vector<std::string_view> SplitPieces(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t a = s.find(kPieceSeparator, start);
    size_t b = s.find(kCleanedPieceSeparator, start);
    // The smaller position is the separator that comes first, and npos is the largest value. Both
    // separators are three bytes long, which is why start moves on by 3.
    size_t at = std::min(a, b);
    if (at == std::string_view::npos) {
      // "`a`,`b`" yields "`a" and "b`"; RenderImage trims the outer backticks.
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 3;
  }
}

// n separators give n+1 parts, empty ones included: "a||b" split at "|" gives "a", "", "b".
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// Standard Base64 (with "+", "/" and padding); line breaks are ignored.
std::optional<std::string> DecodeBase64(std::string_view in) {
  // The table is built at compile time with -1 for every byte outside the alphabet, so a single
  // lookup both checks and decodes a character.
  static constexpr auto kTable = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    // Line breaks are dropped before the length check, so a wrapped encoding is judged by its data
    // characters only.
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  // After line breaks are removed the length must be a multiple of 4; unpadded input fails.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only in its final one or two places.
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      // A data character after "=" in the same quantum is rejected.
      if (pad > 0) return std::nullopt;
      int8_t d = kTable[static_cast<unsigned char>(c)];
      if (d < 0) return std::nullopt;
      v[k] = d;
    }
    // Four 6-bit values pack into 24 bits, which are written out as up to three bytes, high byte
    // first.
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    // One "=" drops the last byte and two drop the last two, so a padded final quantum yields two
    // or one bytes.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Compares byte by byte with ASCII case folding; strings of different lengths never match.
bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Raises a plain-http picture URL to https: the first "http" becomes "https"
// unless the URL already begins with "https".
std::string RaiseToHTTPS(std::string_view url) {
  std::string out(url);
  if (url.starts_with("https")) return out;
  if (size_t at = out.find("http"); at != std::string::npos) out.replace(at, 4, "https");
  return out;
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  // The extra eighth is headroom for entity growth. Runs without special characters are copied in
  // one append each.
  out.reserve(s.size() + s.size() / 8);
  size_t from = 0;
  for (size_t at = 0; at < s.size(); ++at) {
    std::string_view ref;
    switch (s[at]) {
      case '&': ref = "&amp;"; break;
      case '<': ref = "&lt;"; break;
      case '>': ref = "&gt;"; break;
      case '"': ref = "&#34;"; break;
      case '\'': ref = "&#39;"; break;
      default: continue;
    }
    out.append(s, from, at - from);
    out += ref;
    from = at + 1;
  }
  out.append(s, from);
  return out;
}

bool IsWebURL(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  return EqualsFold(scheme, "http") || EqualsFold(scheme, "https");
}

std::string SplitContent(std::string_view content) {
  std::vector<std::string_view> parts = SplitAll(content, "|");
  // Exactly one "|" is required; "a|b|c" splits into three parts and renders as text.
  if (parts.size() == 2) {
    std::string_view url = base::Trim(parts[0]);
    if (IsWebURL(url)) {
      // A name that does not decode still gives a link, with "invalid filename" as its text.
      std::optional<std::string> name = DecodeBase64(base::Trim(parts[1]));
      return fmt::format("<a href=\"{}\" download>{}</a>", EscapeHTML(url),
                         EscapeHTML(name ? *name : "invalid filename"));
    }
  }
  return RenderText(content);
}

std::string RenderText(std::string_view content) {
  // Escaping comes first, so the inserted "<br>" tags are not escaped themselves.
  std::string escaped = EscapeHTML(content);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '\n') {
      out += "<br>";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string RenderImage(std::string_view content) {
  std::vector<std::string_view> pieces = SplitPieces(content);
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    // Only the outer backticks are trimmed: the one before the first piece and the one after the
    // last.
    if (i == 0 && piece.starts_with('`')) piece.remove_prefix(1);
    if (i + 1 == pieces.size() && piece.ends_with('`')) piece.remove_suffix(1);
    // Only an object describes a picture; a bare "null" or number is text.
    model::ImageContent img;
    // If any piece is not a JSON object, the whole content falls back to text and the cells built
    // so far are dropped.
    if (!base::TrimLeft(piece).starts_with('{') || !model::FromJSON(piece, &img).ok()) {
      return RenderText(content);
    }
    std::string url = RaiseToHTTPS(img.Image);
    out += "<td>";
    out += EscapeHTML(img.Description);
    out += "<br>";
    if (IsWebURL(url)) {
      out += "<img class=\"image\" style=\"width:100%; max-width:250px; max-height:250px\" src=\"";
      out += EscapeHTML(url);
      out += "\"/>";
    } else {
      // Not a web address: shown, not loaded.
      out += EscapeHTML(img.Image);
    }
    out += "</td>";
  }
  return out;
}

std::string RenderAnswer(std::string_view content, model::AnswerKind kind) {
  // kText, and any value the switch does not list, falls through to RenderText.
  switch (kind) {
    case model::AnswerKind::kImage:
      return RenderImage(content);
    case model::AnswerKind::kFile:
      return SplitContent(content);
    case model::AnswerKind::kText:
      break;
  }
  return RenderText(content);
}

// Builds a fresh ResultInfo from the four stripped strings only.
model::ResultInfo stripHTMLResultInfo(const model::ResultInfo& in) {
  model::ResultInfo out;
  out.When = StripHTML(in.When);
  out.Theme = StripHTML(in.Theme);
  out.Reply = StripHTML(in.Reply);
  out.ReplName = StripHTML(in.ReplName);
  return out;
}

model::ResultContent stripHTMLResultContent(const model::ResultContent& in) {
  model::ResultContent out;
  out.Text = StripHTML(in.Text);
  out.Name = StripHTML(in.Name);
  out.Email = StripHTML(in.Email);
  out.Phone = StripHTML(in.Phone);
  out.Address = StripHTML(in.Address);
  out.Telegram = StripHTML(in.Telegram);
  out.Wechat = StripHTML(in.Wechat);
  out.Viber = StripHTML(in.Viber);
  out.Vk = StripHTML(in.Vk);
  out.Skype = StripHTML(in.Skype);
  out.Whatsup = StripHTML(in.Whatsup);
  out.Messenger = StripHTML(in.Messenger);
  // Custom keys are kept as they are; only their values are stripped.
  for (const auto& [k, v] : in.Custom) out.Custom.emplace(k, StripHTML(v));
  // Start is copied unchanged because it is not text.
  out.Start = in.Start;
  return out;
}

std::vector<model::ResultAnswer> stripHTMLResultAnswers(const std::vector<model::ResultAnswer>& in) {
  std::vector<model::ResultAnswer> out;
  out.reserve(in.size());
  for (const auto& a : in) {
    // Each answer is copied whole, and only its Content is stripped.
    model::ResultAnswer c = a;
    c.Content = StripHTML(a.Content);
    out.push_back(std::move(c));
  }
  return out;
}

TemplateData sanitizeHTMLData(const TemplateData& data) {
  TemplateData out;
  out.QuizConfig = stripHTMLResultInfo(data.QuizConfig);
  out.AnswerContent = stripHTMLResultContent(data.AnswerContent);
  out.AllAnswers = stripHTMLResultAnswers(data.AllAnswers);
  // Question ids stay the same, so lookups by answer id still match; only the titles are stripped.
  for (const auto& [id, title] : data.QuestionsMap) out.QuestionsMap.emplace(id, StripHTML(title));
  out.AnswerTime = StripHTML(data.AnswerTime);
  out.QuizID = data.QuizID;
  return out;
}

}  // namespace senders
