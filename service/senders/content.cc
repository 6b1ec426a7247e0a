/*
 * Helpers for lead mails: parsing an answer's contact form, cleaning answer contents into HTML
 * line breaks, checking a typed mail address, and writing an answer's time in Russian.
 * FormatAnswerTime turns the civil weekday and month numbers into English names through kWeekdays
 * and kMonths, then looks those names up in DaysOfWeek and MonthsOfYear, so the arrays and the
 * maps must spell every name the same way.
 */
#include "service/senders/content.h"

#include <cstdlib>

#include "fmt/format.h"

namespace senders {

bool IsMailAddress(std::string_view address) {
  // Empty input and anything longer than 254 bytes fail before any scan.
  if (address.empty() || address.size() > 254) return false;
  const size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || address.find('@', at + 1) != std::string_view::npos) return false;
  for (char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes up to 0x20 cover space, tab, CR, LF and the other controls; bytes from 0x80 up pass,
    // which lets UTF-8 letters through.
    if (c <= 0x20 || c == 0x7f) return false;
    if (std::string_view(",;<>()[]\\\"").find(ch) != std::string_view::npos) return false;
  }
  const std::string_view domain = address.substr(at + 1);
  // "a@ru" (no dot), "a@.ru", "a@ru." and "a@x..ru" all fail here.
  if (domain.empty() || domain.front() == '.' || domain.back() == '.' || domain.find('.') == std::string_view::npos ||
      domain.find("..") != std::string_view::npos) {
    return false;
  }
  return true;
}

const std::map<std::string, std::string, std::less<>> DaysOfWeek = {
    {"Monday", "понедельник"}, {"Tuesday", "вторник"}, {"Wednesday", "среда"}, {"Thursday", "четверг"},
    {"Friday", "пятница"},     {"Saturday", "суббота"}, {"Sunday", "воскресенье"},
};

const std::map<std::string, std::string, std::less<>> MonthsOfYear = {
    {"January", "января"}, {"February", "февраля"}, {"March", "марта"},     {"April", "апреля"},
    {"May", "мая"},        {"June", "июня"},        {"July", "июля"},       {"August", "августа"},
    {"September", "сентября"}, {"October", "октября"}, {"November", "ноября"}, {"December", "декабря"},
};

namespace {

constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // The search resumes after the inserted text, so a replacement that contains from is not
    // scanned again.
    at += to.size();
  }
  return s;
}

}  // namespace

absl::StatusOr<model::ResultContent> ProcessAnswer(std::string_view content) {
  return model::Decode<model::ResultContent>(content);
}

std::vector<model::ResultAnswer> CleanNullContent(const std::vector<model::ResultAnswer>& answers) {
  std::vector<model::ResultAnswer> out;
  out.reserve(answers.size());
  for (const auto& a : answers) {
    // The separator is replaced before the line feeds: "`a`,`b`" becomes "`a`<br>`b`". Neither
    // replacement can empty a non-empty string, so only answers that arrived empty are dropped.
    std::string content = ReplaceAll(ReplaceAll(a.Content, "`,`", "`<br>`"), "\n", "<br>");
    if (content.empty()) continue;
    model::ResultAnswer kept = a;
    kept.Content = std::move(content);
    out.push_back(std::move(kept));
  }
  return out;
}

std::string FormatAnswerTime(const model::Time& t) {
  // Local() gives the civil fields read in the offset t carries, the same offset printed after
  // "UTC".
  const model::Time::Civil c = t.Local();
  const int32_t off = t.Offset();
  const int32_t abs_off = std::abs(off);
  // weekday % 7 reads 0 and 7 both as Sunday; (month + 11) % 12 maps 1..12 to 0..11, so May (5)
  // gives 4. An offset of -12600 seconds prints "UTC-03:30".
  return fmt::format("{}, {} {} {} г., {:02}:{:02} (UTC{}{:02}:{:02})", DaysOfWeek.find(kWeekdays[c.weekday % 7])->second,
                     c.day, MonthsOfYear.find(kMonths[(c.month + 11) % 12])->second, c.year, c.hour, c.minute,
                     off < 0 ? '-' : '+', abs_off / 3600, abs_off % 3600 / 60);
}

}  // namespace senders
