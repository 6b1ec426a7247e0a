/*
 * Holds the fixed catalogue of privileges, lookups over it, and a parser for privilege row ids.
 * Entry builds each catalogue record, and every record gets the same service key. FindPrivilege
 * and PrivilegeName search by id linearly, and the day and count id lists filter the catalogue by
 * Type. ParsePrivilegeRowId accepts an optional sign followed by decimal digits, and only values
 * inside the signed 32-bit range.
 */
#include <cctype>
#include <limits>

#include "common/model/model.h"
#include "fmt/format.h"

namespace model {

namespace {

Privilege Entry(std::string id, std::string name, std::string description, std::string type,
                std::string value) {
  Privilege p;
  p.PrivilegeID = std::move(id);
  p.Name = std::move(name);
  p.ServiceKey = "zarvo";
  p.Description = std::move(description);
  p.Type = std::move(type);
  p.Value = std::move(value);
  return p;
}

}  // namespace

const std::vector<Privilege> Privileges{
    Entry("quizCnt", "Количество Заявок", "Количество полных прохождений опросов", "count", "заявка"),
    Entry("quizUnlimTime", "Безлимит Опросов",
          "Количество дней, в течении которых пользование сервисом безлимитно", "day", "день"),
    Entry("zarvoHideBadge", "Скрытие шильдика в опроснике", "Количество дней скрытия шильдика в опроснике",
          "day", "день"),
    Entry("quizManual", "Заказать quiz", "Закажите квиз и мы сделаем его в течении трех дней", "count", "шт"),
    Entry("quizGigaChat", "Услуга от GigaChat",
          "Возможность переформулирования вопросов опроса используя GigaChat", "count", "шт"),
};

// Returns a pointer into the global catalogue vector, which lives for the whole program; an
// unknown id gives nullptr.
const Privilege* FindPrivilege(std::string_view privilegeID) {
  for (const Privilege& p : Privileges) {
    if (p.PrivilegeID == privilegeID) return &p;
  }
  return nullptr;
}

std::string PrivilegeName(std::string_view privilegeID) {
  const Privilege* p = FindPrivilege(privilegeID);
  // An unknown id yields an empty name, not an error.
  return p ? p->Name : std::string();
}

namespace {

std::vector<std::string> IDsOfType(std::string_view type) {
  std::vector<std::string> ids;
  for (const Privilege& p : Privileges) {
    if (p.Type == type) ids.push_back(p.PrivilegeID);
  }
  return ids;
}

}  // namespace

std::vector<std::string> DayPrivilegeIDs() { return IDsOfType("day"); }

std::vector<std::string> CountPrivilegeIDs() { return IDsOfType("count"); }

absl::StatusOr<PrivilegeRowId> ParsePrivilegeRowId(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return absl::InvalidArgumentError(
        fmt::format("failed to convert id to integer: parsing \"{}\": {}", text, why));
  };
  size_t i = 0;
  bool neg = false;
  // Empty text, or a lone sign with no digits, falls to the invalid-syntax check on the next line.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i == text.size()) return fail("invalid syntax");
  int64_t n = 0;
  bool range = false;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return fail("invalid syntax");
    if (!range) {
      n = n * 10 + (text[i] - '0');
      // Accumulation stops once n passes 2^31, one above INT32_MAX, so long input cannot overflow
      // n while later characters are still checked as digits; 2147483648 itself is kept, since
      // negated it is INT32_MIN.
      if (n > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) range = true;
    }
  }
  if (neg) n = -n;
  // "-2147483648" passes as INT32_MIN; "2147483648" fails here on the max check, and "-2147483649"
  // fails because range was set at 2147483649.
  if (range || n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    return fail("value out of range");
  }
  return PrivilegeRowId(static_cast<int32_t>(n));
}

}  // namespace model
