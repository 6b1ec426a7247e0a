// HTML stripping: every text of a template's data loses its markup before rendering.
#include <gumbo.h>

#include <string>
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

}  // namespace

std::string StripHTML(std::string_view html) {
  std::string out;
  if (StripSimple(html, out)) return std::string(TrimSpace(out));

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
