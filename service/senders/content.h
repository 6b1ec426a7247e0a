// What the mails show of a lead: its contact form, its answers cleaned, its time in Russian words.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/model/model.h"
#include "common/model/time.h"

namespace senders {

// The contact form of a lead, parsed from the result answer's content.
absl::StatusOr<model::ResultContent> ProcessAnswer(std::string_view content);

// The answers as owner notifications show them: "`,`" between the pieces of a
// multi-part answer becomes "`<br>`", line feeds become "<br>", and answers
// left empty are dropped. Order is kept.
std::vector<model::ResultAnswer> CleanNullContent(const std::vector<model::ResultAnswer>& answers);

// True for one well-formed mail address "local@domain" as a respondent types
// it: no blanks or control characters (CR, LF), no commas, semicolons, angle
// brackets, parentheses, quotes or backslashes, exactly one "@", and a domain
// of dot-separated labels with at least one dot. Letters beyond ASCII (an
// address on a Cyrillic domain) are allowed; at most 254 bytes.
bool IsMailAddress(std::string_view address);

// English weekday name -> Russian (nominative, lower case).
extern const std::map<std::string, std::string, std::less<>> DaysOfWeek;
// English month name -> Russian (genitive, lower case).
extern const std::map<std::string, std::string, std::less<>> MonthsOfYear;

// "понедельник, 5 мая 2025 г., 09:07 (UTC+03:00)", read in the offset `t` carries.
std::string FormatAnswerTime(const model::Time& t);

}  // namespace senders
