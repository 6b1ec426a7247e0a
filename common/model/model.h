// Records shared by the stores, the workers and the renderers, with the JSON
// decoding of the four that other services write.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/model/time.h"

namespace model {

// The id of a quiz (the 64-bit id column of the quiz table). Questions,
// answers, audiences and lead targets name their quiz by it; its text form is
// the decimal number.
class QuizId {
 public:
  constexpr QuizId() = default;
  constexpr explicit QuizId(uint64_t value) : value_(value) {}

  constexpr uint64_t Value() const { return value_; }
  // The decimal text, as diagnostic lines and mails print the quiz id.
  std::string String() const { return std::to_string(value_); }

  friend constexpr bool operator==(QuizId, QuizId) = default;
  friend constexpr auto operator<=>(QuizId, QuizId) = default;
  friend std::ostream& operator<<(std::ostream& os, QuizId id) { return os << id.value_; }

 private:
  uint64_t value_ = 0;
};

// An id held as text, distinct by `Tag` so that one kind of id is never
// passed where another is expected.
template <class Tag>
class TextId {
 public:
  TextId() = default;
  explicit TextId(std::string value) : value_(std::move(value)) {}

  const std::string& Value() const { return value_; }
  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const TextId&, const TextId&) = default;
  friend auto operator<=>(const TextId&, const TextId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TextId& id) { return os << id.value_; }

 private:
  std::string value_;
};

// The id of a user (text). A quiz owner, a lead target's owner and a tariff
// buyer are named by it; their account is found by it.
using UserId = TextId<struct UserIdTag>;
// The id of an account (UUID text), the key of its privilege rows and of its
// parked leads.
using AccountId = TextId<struct AccountIdTag>;

// UTM parameter name to value.
using UTMSavingMap = std::map<std::string, std::string>;

// The part of a quiz's configuration that drives the result mailing.
struct ResultInfo {
  std::string When;      // "when"
  std::string Theme;     // "theme": subject of the lead mail
  std::string Reply;     // "reply"
  std::string ReplName;  // "repl_name"
};

struct QuizConfig {
  ResultInfo Mailing;  // "resultInfo"
};

struct Quiz {
  QuizId Id;
  std::string Qid;  // UUID text; the all-zero UUID when unset
  UserId OwnerId;   // column accountid: the owner's user id
  bool Deleted = false;
  bool Archived = false;
  bool Fingerprinting = false;
  bool Repeatable = false;
  bool NotePrevented = false;
  bool MailNotifications = false;
  bool UniqueAnswers = false;
  std::string Name;
  std::string Description;
  std::string Config;
  std::string Status;
  uint64_t Limit = 0;
  uint64_t DueTo = 0;  // Unix seconds, 0 for none
  uint64_t TimeOfPassing = 0;
  bool Pausable = false;
  int64_t Version = 0;
  std::string VersionComment;
  std::vector<int32_t> ParentIds;
  Time CreatedAt;
  Time UpdatedAt;
  uint64_t QuestionsCount = 0;
  uint64_t SessionCount = 0;
  uint64_t PassedCount = 0;
  uint64_t AverageTime = 0;
  bool Super = false;
  uint64_t GroupId = 0;
  bool GigaChat = false;
};

struct Question {
  uint64_t Id = 0;
  model::QuizId QuizId;
  std::string Title;
  std::string Description;
  std::string Type;  // column questiontype
  bool Required = false;
  bool Deleted = false;
  int64_t Page = 0;
  std::string Content;
  int64_t Version = 0;
  std::vector<int32_t> ParentIds;
  Time CreatedAt;
  Time UpdatedAt;
  std::string Session;
  int64_t Auditory = 0;  // audience of a rewritten question, 0 for the quiz's own
};

// The target audience of a rewritten question.
struct GigaChatAudience {
  int64_t ID = 0;
  QuizId QuizID;
  int32_t Sex = 0;  // 0 female, 1 male, 2 either
  std::string Age;  // age band, free text
  bool Deleted = false;
  int64_t CreatedAt = 0;
};

// A question rewriting task, as other services publish it. Its ids stay as
// the message carries them: the worker rejects a quiz id that is not positive
// before it names a quiz by it.
struct MessageGigaChat {
  int64_t ID = 0;         // "id": audience id, the Auditory of the rewritten questions
  int64_t QuizID = 0;     // "quiz_id"
  int32_t Sex = 0;        // "sex"
  std::string Age;        // "age"
  std::string AccountID;  // "account_id"
};

// The rewritten texts that GigaChat is asked to answer with.
struct UpdJsonQuestionData {
  std::string Title;        // "title"
  std::string Description;  // "description"
};

// One answer as queued in Redis for delivery.
struct Answer {
  uint64_t Id = 0;          // "Id"
  std::string Content;      // "content"
  uint64_t QuestionId = 0;  // "question_id"
  model::QuizId QuizId;     // "QuizId"
  std::string Fingerprint;  // "Fingerprint"
  std::string Session;      // "Session"
  bool Result = false;      // "Result"
  Time CreatedAt;           // "CreatedAt"
  bool New = false;         // "new"
  bool Deleted = false;     // "Deleted"
  std::string Email;        // "Email"
  std::string DeviceType;   // "DeviceType"
  std::string Device;       // "Device"
  std::string Browser;      // "Browser"
  std::string IP;           // "IP"
  std::string OS;           // "OS"
  bool Start = false;       // "Start"
  UTMSavingMap Utm;         // "Utm"
  int32_t Version = 0;      // "Version"
};

// What an answer holds, by the type of its question: only the answer store
// says an answer is a picture or a file, never the answer's own text.
enum class AnswerKind {
  kText,   // any answer typed or chosen as text, whatever it looks like
  kImage,  // an answer to a picture question: one or more ImageContent objects
  kFile,   // an uploaded file: "<link into our storage>|<Base64 of the file name>"
};

// One answer of a lead as the answer store returns it.
struct ResultAnswer {
  std::string Content;
  Time CreatedAt;
  uint64_t QuestionID = 0;
  uint64_t AnswerID = 0;
  int32_t Version = 0;
  AnswerKind Kind = AnswerKind::kText;
};

// The respondent's contact form.
struct ResultContent {
  std::string Text;       // "text"
  std::string Name;       // "name"
  std::string Email;      // "email"
  std::string Phone;      // "phone"
  std::string Address;    // "address"
  std::string Telegram;   // "telegram"
  std::string Wechat;     // "wechat"
  std::string Viber;      // "viber"
  std::string Vk;         // "vk"
  std::string Skype;      // "skype"
  std::string Whatsup;    // "whatsup"
  std::string Messenger;  // "messenger"
  std::map<std::string, std::string> Custom;  // "customs"
  bool Start = false;     // "start"
};

// One picked image of an image answer.
struct ImageContent {
  std::string Description;  // "Description"
  std::string Image;        // "Image": the image's URL
};

// The id of a row of the privileges table (a 32-bit SERIAL). Taken as a number
// from the row that holds it; its text form is the decimal number.
class PrivilegeRowId {
 public:
  constexpr PrivilegeRowId() = default;
  constexpr explicit PrivilegeRowId(int32_t value) : value_(value) {}

  constexpr int32_t Value() const { return value_; }
  // The decimal text, as diagnostic lines print the row id.
  std::string String() const { return std::to_string(value_); }

  friend constexpr bool operator==(PrivilegeRowId, PrivilegeRowId) = default;

 private:
  int32_t value_ = 0;
};

// Reads a row id written in decimal (optional sign). Fails with "failed to
// convert id to integer: ..." otherwise, and for ids outside the 32-bit range
// of the column.
absl::StatusOr<PrivilegeRowId> ParsePrivilegeRowId(std::string_view text);

struct ShortPrivilege {
  PrivilegeRowId ID;
  std::string PrivilegeID;
  std::string PrivilegeName;
  uint64_t Amount = 0;
  Time CreatedAt;
};

struct Account {
  AccountId ID;
  UserId UserID;
  Time CreatedAt;
  bool Deleted = false;
  std::map<std::string, ShortPrivilege> Privileges;  // by catalogue id
};

struct ExpiredPrivileges {
  UserId UserID;
  ShortPrivilege Privilege;
};

using LeadTargetType = std::string;
inline constexpr std::string_view LeadTargetEmail = "mail";
inline constexpr std::string_view LeadTargetTg = "telegram";
inline constexpr std::string_view LeadTargetWhatsApp = "whatsapp";

// Exactly the three channel types; ValidLeadTargetTypes.contains(t) tells a valid type.
inline const std::set<std::string, std::less<>> ValidLeadTargetTypes{
    std::string(LeadTargetEmail), std::string(LeadTargetTg), std::string(LeadTargetWhatsApp)};

struct LeadTarget {
  int64_t ID = 0;
  UserId OwnerId;  // column accountid: the owner's user id
  LeadTargetType Type;
  QuizId QuizID;  // 0 serves all the owner's quizzes
  std::string Target;
  std::string InviteLink;
  bool Deleted = false;
  Time CreatedAt;
};

// The kind of a bought privilege, as the tariff message numbers it: 0 full,
// 1 day, 2 count; other numbers are kept as they came.
using PrivilegeType = int32_t;

// One validated privilege of a tariff purchase.
struct PrivilegeMessage {
  std::string PrivilegeID;
  std::string ServiceKey;
  PrivilegeType Type = 0;
  std::string Value;
  uint64_t Amount = 0;
};

struct Privilege {
  std::string ID;
  std::string PrivilegeID;
  std::string Name;
  std::string ServiceKey;
  std::string Description;
  std::string Type;   // "day" or "count"
  std::string Value;  // the unit's name
  double Price = 0;
  int64_t Amount = 0;
  bool IsDeleted = false;
  Time CreatedAt;
  Time UpdatedAt;
  Time DeletedAt;
};

// The five privileges the product sells, in catalogue order.
extern const std::vector<Privilege> Privileges;

// The catalogue entry with that id, or nullptr.
const Privilege* FindPrivilege(std::string_view privilegeID);
// Its display name; empty for an id not in the catalogue.
std::string PrivilegeName(std::string_view privilegeID);
// The catalogue ids of the day-based privileges (Type "day": in force for
// Amount days from CreatedAt) and of the counted ones (Type "count": spent
// down to 0), each in catalogue order.
std::vector<std::string> DayPrivilegeIDs();
std::vector<std::string> CountPrivilegeIDs();

// JSON decoding: a key fills the field with that key, else the field whose key
// equals it ignoring case; unknown keys are ignored; null counts as absent;
// a value of the wrong kind, malformed JSON and empty input fail.
absl::Status FromJSON(std::string_view data, Answer* out);
absl::Status FromJSON(std::string_view data, ResultContent* out);
absl::Status FromJSON(std::string_view data, ImageContent* out);
absl::Status FromJSON(std::string_view data, QuizConfig* out);
absl::Status FromJSON(std::string_view data, MessageGigaChat* out);
absl::Status FromJSON(std::string_view data, UpdJsonQuestionData* out);

template <class T>
absl::StatusOr<T> Decode(std::string_view data) {
  T out;
  if (absl::Status st = FromJSON(data, &out); !st.ok()) return st;
  return out;
}

}  // namespace model
