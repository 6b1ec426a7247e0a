// HTML stripping: every text of a template's data loses its markup before rendering.
#include <gumbo.h>

#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

#include "service/senders/senders.h"

namespace senders {

namespace {

// Length of a UTF-8 white-space character at the start of `s`, or 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    uint32_t cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
                  (static_cast<unsigned char>(s[2]) & 0x3F);
    if ((c & 0xF0) == 0xE0 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

// Length of a UTF-8 white-space character at the end of `s`, or 0.
size_t TrailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (LeadingSpace(tail) == n) return n;
  }
  return 0;
}

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

bool EndsWith(const GumboStringPiece& p, std::string_view suffix) {
  return p.length >= suffix.size() &&
         std::string_view(p.data + p.length - suffix.size(), suffix.size()) == suffix;
}

// True when the source tag was written self-closing ("<a href="u"/>"). An
// unquoted value swallows the slash ("<a href=u/>") and is not self-closing.
bool SelfClosing(const GumboElement& el) {
  if (!EndsWith(el.original_tag, "/>")) return false;
  if (el.attributes.length == 0) return true;
  auto* last = static_cast<const GumboAttribute*>(el.attributes.data[el.attributes.length - 1]);
  const GumboStringPiece& v = last->original_value;
  return !(v.length > 0 && v.data[v.length - 1] == '/');
}

constexpr unsigned kNotFromSource = GUMBO_INSERTION_BY_PARSER | GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT |
                                    GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;

// Walks the parse in document order, writing what the tags and texts of the
// source give: every text followed by a line feed; for an "a" start tag its
// first attribute's value and a line feed; for an "a" end tag a line feed.
void Walk(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
      out += node->v.text.text;
      out += '\n';
      return;
    case GUMBO_NODE_DOCUMENT:
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      break;
    default:  // comments
      return;
  }
  const GumboVector* children = nullptr;
  const GumboElement* el = nullptr;
  if (node->type == GUMBO_NODE_DOCUMENT) {
    children = &node->v.document.children;
  } else {
    el = &node->v.element;
    children = &el->children;
  }
  const bool is_a = el != nullptr && el->tag == GUMBO_TAG_A;
  if (is_a && (node->parse_flags & kNotFromSource) == 0 && !SelfClosing(*el)) {
    if (el->attributes.length > 0) out += static_cast<const GumboAttribute*>(el->attributes.data[0])->value;
    out += '\n';
  }
  for (unsigned i = 0; i < children->length; ++i) Walk(static_cast<const GumboNode*>(children->data[i]), out);
  if (is_a && el->original_end_tag.length > 0) out += '\n';
}

bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool IsASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Strips text whose only markup is "<br>" tags, the way the tokenizer would:
// every non-empty run of text between tags becomes a line. A "<" that cannot
// open a tag, comment or declaration (not followed by a letter, "/", "!" or
// "?") is text. Returns false, leaving `out` unspecified, for anything else:
// other tags, character references, carriage returns and NULs take the parser.
bool StripSimple(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size() + 1);
  bool in_run = false;  // a text run has begun since the last tag
  size_t from = 0;
  for (;;) {
    size_t at = from;
    while (at < s.size() && s[at] != '<' && s[at] != '&' && s[at] != '\r' && s[at] != '\0') ++at;
    size_t end = at;
    if (at == s.size()) at = std::string_view::npos;
    if (end > from) {
      out.append(s, from, end - from);
      in_run = true;
    }
    if (at == std::string_view::npos) break;
    if (s[at] != '<') return false;  // a reference, CR or NUL
    if (at + 1 < s.size()) {
      char n = s[at + 1];
      if (IsASCIIAlpha(n) || n == '/' || n == '!' || n == '?') {
        if (s.compare(at, 4, "<br>") != 0) return false;
        if (in_run) out += '\n';
        in_run = false;
        from = at + 4;
        continue;
      }
    }
    out += '<';  // opens no tag: text
    in_run = true;
    from = at + 1;
  }
  if (in_run) out += '\n';
  return true;
}

// Input with more tags than this (far beyond any real answer) is not given to
// the parser, whose time and stack grow with the nesting depth.
constexpr size_t kMaxParsedTags = 4096;

size_t CountTags(std::string_view s) {
  size_t n = 0;
  for (size_t at = s.find('<'); at != std::string_view::npos && at + 1 < s.size(); at = s.find('<', at + 1)) {
    char c = s[at + 1];
    if (IsASCIIAlpha(c) || c == '/' || c == '!' || c == '?') ++n;
  }
  return n;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The common character references; others stay as written.
void AppendDecoded(std::string& out, std::string_view t) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\u00a0"}};
  for (size_t i = 0; i < t.size();) {
    if (t[i] != '&') {
      out += t[i++];
      continue;
    }
    std::string_view rest = t.substr(i + 1);
    bool done = false;
    for (const auto& [name, text] : kNamed) {
      if (rest.starts_with(name)) {
        out += text;
        i += 1 + name.size();
        done = true;
        break;
      }
    }
    if (!done && rest.starts_with('#')) {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      size_t j = hex ? 2 : 1;
      uint32_t cp = 0;
      size_t digits = 0;
      for (; j < rest.size() && digits < 8; ++j, ++digits) {
        char c = rest[j];
        int v = (c >= '0' && c <= '9') ? c - '0'
                : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                : -1;
        if (v < 0) break;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (digits > 0) {
        AppendUTF8(out, cp);
        i += 1 + j + (j < rest.size() && rest[j] == ';' ? 1 : 0);
        done = true;
      }
    }
    if (!done) out += t[i++];
  }
}

// The value of the first attribute of a tag's text ("a href=\"u\" x"), or "".
std::string_view FirstAttribute(std::string_view tag) {
  size_t i = 0;
  while (i < tag.size() && !IsHTMLSpace(tag[i]) && tag[i] != '/') ++i;  // the tag name
  while (i < tag.size() && (IsHTMLSpace(tag[i]) || tag[i] == '/')) ++i;
  while (i < tag.size() && !IsHTMLSpace(tag[i]) && tag[i] != '=') ++i;  // the attribute name
  while (i < tag.size() && IsHTMLSpace(tag[i])) ++i;
  if (i >= tag.size() || tag[i] != '=') return {};
  ++i;
  while (i < tag.size() && IsHTMLSpace(tag[i])) ++i;
  if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
    size_t end = tag.find(tag[i], i + 1);
    return tag.substr(i + 1, (end == std::string_view::npos ? tag.size() : end) - i - 1);
  }
  size_t end = i;
  while (end < tag.size() && !IsHTMLSpace(tag[end])) ++end;
  return tag.substr(i, end - i);
}

// One linear pass for markup-heavy input: text runs, the first attribute of
// "a" start tags and an empty line for "a" end tags, as the parser walk gives
// for well-formed input; comments and other tags give nothing.
std::string StripLinear(std::string_view s) {
  std::string out, run;
  auto flush = [&] {
    if (run.empty()) return;
    AppendDecoded(out, run);
    out += '\n';
    run.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= s.size()) {
      run.append(s.substr(i));
      break;
    }
    char n = s[lt + 1];
    if (!(IsASCIIAlpha(n) || n == '/' || n == '!' || n == '?')) {
      run.append(s.substr(i, lt + 1 - i));  // "<" that opens no tag
      i = lt + 1;
      continue;
    }
    run.append(s.substr(i, lt - i));
    flush();
    if (s.compare(lt, 4, "<!--") == 0) {
      size_t end = s.find("-->", lt + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    size_t gt = s.find('>', lt);
    if (gt == std::string_view::npos) break;
    std::string_view tag = s.substr(lt + 1, gt - lt - 1);
    bool is_a = !tag.empty() && (tag[0] == 'a' || tag[0] == 'A') && (tag.size() == 1 || IsHTMLSpace(tag[1]));
    if (is_a) {
      AppendDecoded(out, FirstAttribute(tag));
      out += '\n';
    } else if (tag == "/a" || tag == "/A") {
      out += '\n';
    }
    i = gt + 1;
  }
  flush();
  return out;
}

}  // namespace

std::string StripHTML(std::string_view html) {
  std::string out;
  if (StripSimple(html, out)) return std::string(TrimSpace(out));
  if (CountTags(html) > kMaxParsedTags) return std::string(TrimSpace(StripLinear(html)));

  GumboOptions opts = kGumboDefaultOptions;
  opts.fragment_context = GUMBO_TAG_BODY;
  opts.max_errors = 0;
  GumboOutput* parsed = gumbo_parse_with_options(&opts, html.data(), html.size());
  out.clear();
  out.reserve(html.size() + 16);
  Walk(parsed->document, out);
  gumbo_destroy_output(&opts, parsed);
  return std::string(TrimSpace(out));
}

}  // namespace senders
