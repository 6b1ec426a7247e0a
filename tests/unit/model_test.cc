/*
 * Checks JSON decoding of the model's records through Decode<T>, which returns a result holding
 * either the record or a status. Keys match without regard to case, unknown keys are skipped, and
 * null counts as absent. Types are strict: no conversion between text, number and bool, integer
 * ranges are checked, and times need an offset. The remaining tests cover the privilege catalogue,
 * the lead target types, parsing of privilege row ids, and the typed ids.
 */
#include <gtest/gtest.h>

#include "common/model/model.h"
#include "common/model/parked.h"

namespace {

using model::Answer;
using model::Decode;

// The three inputs spell the same keys in different cases. The last one adds an unknown key with a
// nested value, which must be skipped.
TEST(AnswerJSON, KeysMatchIgnoringCaseAndKeepTheProducersOffset) {
  for (const char* text : {
           R"({"quizid": 7, "session": "s-1", "CreatedAt": "2026-12-15T14:30:05.25+03:00"})",
           R"({"QUIZID": 7, "SESSION": "s-1", "createdat": "2026-12-15T14:30:05.25+03:00"})",
           R"({"QuizId": 7, "Session": "s-1", "CreatedAt": "2026-12-15T14:30:05.25+03:00", "unknown": [1, {}]})",
       }) {
    SCOPED_TRACE(text);
    auto a = Decode<Answer>(text);
    ASSERT_TRUE(a.ok()) << a.status();
    EXPECT_EQ(a->QuizId, model::QuizId(7));
    EXPECT_EQ(a->Session, "s-1");
    // The producer's +03:00 offset is kept as 10800 seconds rather than being turned into UTC.
    EXPECT_EQ(a->CreatedAt.Offset(), 3 * 3600);
    // Local() gives the wall clock in the kept offset, so the hour stays 14.
    EXPECT_EQ(a->CreatedAt.Local().hour, 14u);
    EXPECT_EQ(a->CreatedAt.Unix(), 1797334205);  // 11:30:05 UTC
    // The fraction ".25" is read as 250,000,000 nanoseconds.
    EXPECT_EQ(a->CreatedAt.Nanosecond(), 250'000'000);
    // Formatting gives back the input exactly, with the same offset and the fraction without
    // trailing zeros.
    EXPECT_EQ(model::FormatRFC3339Nano(a->CreatedAt), "2026-12-15T14:30:05.25+03:00");
  }
}

TEST(AnswerJSON, FullRecordNullsAndMaps) {
  // Snake-case keys such as "question_id" and "new" fill QuestionId and New. "Browser" appears
  // twice, and the later value decides.
  auto a = Decode<Answer>(R"({
    "Id": 11, "content": "{\"name\":\"Ann\"}", "question_id": 3, "QuizId": 4, "Fingerprint": "fp",
    "Session": "s", "Result": true, "CreatedAt": "2026-01-02T03:04:05Z", "new": true, "Deleted": false,
    "Email": "e@x.ru", "DeviceType": "mobile", "Device": "d", "Browser": "b", "IP": "1.2.3.4", "OS": "os",
    "Start": false, "Utm": {"utm_source": "ya"}, "Version": 2, "Browser": null})");
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_EQ(a->Id, 11u);
  // Content is a JSON string, kept as raw text and not parsed further.
  EXPECT_EQ(a->Content, R"({"name":"Ann"})");
  EXPECT_EQ(a->QuestionId, 3u);
  EXPECT_TRUE(a->Result);
  EXPECT_TRUE(a->New);
  EXPECT_EQ(a->Utm.at("utm_source"), "ya");
  EXPECT_EQ(a->Version, 2);
  EXPECT_EQ(a->IP, "1.2.3.4");
  EXPECT_TRUE(a->Browser.empty());  // null counts as absent, here as the last word
  // A "Z" suffix gives an offset of zero.
  EXPECT_EQ(a->CreatedAt.Offset(), 0);

  // An empty object decodes, and every field keeps its default: a zero time and an empty Utm map.
  auto empty = Decode<Answer>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->CreatedAt.IsZero());
  EXPECT_TRUE(empty->Utm.empty());
}

// Every input here must fail. The cases cover empty or blank input, broken syntax, a wrong JSON
// type for a field, a value out of range, a time without an offset, a date that cannot exist, and
// map values that are not text.
TEST(RecordJSON, FailuresAsATable) {
  struct Case {
    const char* what;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"empty input", ""},
           {"blank input", "  \n"},
           {"malformed", R"({"QuizId": 1)"},
           {"not an object", "[1,2]"},
           {"text for a number", R"({"QuizId": "1"})"},
           {"number for a text", R"({"Session": 5})"},
           {"negative unsigned", R"({"QuizId": -1})"},
           {"fraction for an integer", R"({"Version": 1.5})"},
           {"int32 overflow", R"({"Version": 2147483648})"},
           {"number for a bool", R"({"Result": 1})"},
           {"time without offset", R"({"CreatedAt": "2026-12-15T14:30:05"})"},
           {"impossible date", R"({"CreatedAt": "2026-02-30T14:30:05Z"})"},
           {"number in a map", R"({"Utm": {"a": 1}})"},
           {"text for a map", R"({"Utm": "a"})"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Decode<Answer>(c.text).ok());
  }
  // A numeric theme inside resultInfo fails, while the mailing test below accepts a numeric theme
  // at the top level. Only the nested one must be text.
  EXPECT_FALSE(Decode<model::QuizConfig>(R"({"resultInfo": {"theme": 5}})").ok());
  EXPECT_FALSE(Decode<model::QuizConfig>("").ok());
  // Values in customs must be text, and the number 30 is rejected.
  EXPECT_FALSE(Decode<model::ResultContent>(R"({"customs": {"Age": 30}})").ok());
  EXPECT_FALSE(Decode<model::ImageContent>(R"({"Image": false})").ok());
}

// Rewriting tasks come from other services through Kafka: what decodes, what fails.
TEST(GigaChatTaskJSON, DecodesOrFails) {
  // Cases expected to fail leave id, quiz, sex and age unset, and those values are never read.
  struct Case {
    const char* what;
    const char* text;
    bool ok;
    int64_t id, quiz;
    int32_t sex;
    const char* age;
  };
  // The table covers the whole int64 range, a negative quiz id, a top-level null that decodes to
  // defaults, and the same strict typing as for answers.
  for (const Case& c : std::initializer_list<Case>{
           {"full task", R"({"id":42,"quiz_id":7,"sex":1,"age":"18-25","account_id":"a"})", true, 42, 7, 1, "18-25"},
           {"keys in other case, unknown keys", R"({"ID":42,"Quiz_Id":7,"SEX":2,"x":[{}]})", true, 42, 7, 2, ""},
           {"nulls count as absent", R"({"id":null,"quiz_id":null,"age":null})", true, 0, 0, 0, ""},
           {"top-level null", "null", true, 0, 0, 0, ""},
           {"largest ids", R"({"id":9223372036854775807,"quiz_id":-1})", true, INT64_MAX, -1, 0, ""},
           {"quiz id as text", R"({"quiz_id":"7"})", false},
           {"id beyond int64", R"({"id":9223372036854775808})", false},
           {"fraction", R"({"quiz_id":7.5})", false},
           {"sex beyond int32", R"({"sex":2147483648})", false},
           {"age as number", R"({"age":25})", false},
           {"not an object", R"(["quiz_id",7])", false},
           {"not JSON", "hello", false},
       }) {
    SCOPED_TRACE(c.what);
    auto t = Decode<model::MessageGigaChat>(c.text);
    // ASSERT stops the case when the outcome differs, so fields are never read from a failed
    // result.
    ASSERT_EQ(t.ok(), c.ok) << t.status();
    if (!c.ok) continue;
    EXPECT_EQ(t->ID, c.id);
    EXPECT_EQ(t->QuizID, c.quiz);
    EXPECT_EQ(t->Sex, c.sex);
    EXPECT_EQ(t->Age, c.age);
  }
}

TEST(QuizConfigJSON, MailingSettings) {
  // Without ResultInfo, every mailing field stays empty.
  auto none = Decode<model::QuizConfig>(R"({"questions": [1, 2], "theme": 5})");
  ASSERT_TRUE(none.ok()) << none.status();
  EXPECT_EQ(none->Mailing.When, "");
  EXPECT_EQ(none->Mailing.Theme, "");
  EXPECT_EQ(none->Mailing.Reply, "");
  EXPECT_EQ(none->Mailing.ReplName, "");

  // ResultInfo and its keys match without regard to case, "repl_name" fills ReplName, and
  // non-ASCII text comes through unchanged.
  auto set = Decode<model::QuizConfig>(
      R"({"ResultInfo": {"When": "email", "theme": "Новая заявка", "REPLY": "r", "repl_name": "Zarvo"}})");
  ASSERT_TRUE(set.ok()) << set.status();
  EXPECT_EQ(set->Mailing.When, "email");
  EXPECT_EQ(set->Mailing.Theme, "Новая заявка");
  EXPECT_EQ(set->Mailing.Reply, "r");
  EXPECT_EQ(set->Mailing.ReplName, "Zarvo");
}

TEST(ResultContentJSON, ContactFormAndImage) {
  // "customs" fills the Custom map, and a null email leaves Email empty.
  auto r = Decode<model::ResultContent>(
      R"({"name": "Ann", "Phone": "+7", "customs": {"Город": "Казань"}, "start": true, "email": null})");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->Name, "Ann");
  EXPECT_EQ(r->Phone, "+7");
  EXPECT_EQ(r->Custom.at("Город"), "Казань");
  EXPECT_TRUE(r->Start);
  EXPECT_EQ(r->Email, "");

  auto img = Decode<model::ImageContent>(R"({"description": "cat", "image": "https://x/cat.png"})");
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->Description, "cat");
  EXPECT_EQ(img->Image, "https://x/cat.png");
}

TEST(Catalogue, PrivilegesAndLeadTargetTypes) {
  // The catalogue has exactly five entries in a fixed order. Each has the same ServiceKey, an
  // empty ID and a zero CreatedAt.
  ASSERT_EQ(model::Privileges.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& p : model::Privileges) {
    ids.push_back(p.PrivilegeID);
    EXPECT_EQ(p.ServiceKey, "zarvo");
    EXPECT_TRUE(p.ID.empty());
    EXPECT_TRUE(p.CreatedAt.IsZero());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"quizCnt", "quizUnlimTime", "zarvoHideBadge", "quizManual", "quizGigaChat"}));
  // PrivilegeName looks up the display name by id and gives an empty string for an unknown id.
  EXPECT_EQ(model::PrivilegeName("quizUnlimTime"), "Безлимит Опросов");
  EXPECT_EQ(model::FindPrivilege("zarvoHideBadge")->Type, "day");
  EXPECT_EQ(model::FindPrivilege("quizGigaChat")->Value, "шт");
  EXPECT_EQ(model::PrivilegeName("quizUnknown"), "");

  // Target types must match exactly and case counts: "Mail" is rejected.
  for (const char* t : {"mail", "telegram", "whatsapp"}) EXPECT_TRUE(model::ValidLeadTargetTypes.contains(t)) << t;
  EXPECT_FALSE(model::ValidLeadTargetTypes.contains("sms"));
  EXPECT_FALSE(model::ValidLeadTargetTypes.contains("Mail"));
}

TEST(Catalogue, DayAndCountPrivileges) {
  // How each catalogue entry ends: its days run out, or its count is spent.
  const struct {
    const char* id;
    bool dayBased;
  } cases[] = {{"quizCnt", false},
               {"quizUnlimTime", true},
               {"zarvoHideBadge", true},
               {"quizManual", false},
               {"quizGigaChat", false}};
  // The table must cover the whole catalogue, and it lists the ids in catalogue order, so the two
  // id lists below must keep that order too.
  ASSERT_EQ(model::Privileges.size(), std::size(cases));
  std::vector<std::string> days, counts;
  for (const auto& c : cases) {
    // Each entry's Type is either "day" or "count".
    EXPECT_EQ(model::FindPrivilege(c.id)->Type, c.dayBased ? "day" : "count") << c.id;
    (c.dayBased ? days : counts).push_back(c.id);
  }
  EXPECT_EQ(model::DayPrivilegeIDs(), days);
  EXPECT_EQ(model::CountPrivilegeIDs(), counts);
}

TEST(PrivilegeRowId, DecimalTextBothWays) {
  const struct {
    const char* text;
    int32_t id;
    const char* error;  // empty when it parses
  } cases[] = {
      {"7", 7, ""},
      {"+7", 7, ""},
      {"-2147483648", -2147483648, ""},
      {"2147483647", 2147483647, ""},
      {"2147483648", 0, "failed to convert id to integer: parsing \"2147483648\": value out of range"},
      // Would wrap to row 1 if cut to 32 bits.
      {"4294967297", 0, "failed to convert id to integer: parsing \"4294967297\": value out of range"},
      {"12a", 0, "failed to convert id to integer: parsing \"12a\": invalid syntax"},
      {"", 0, "failed to convert id to integer: parsing \"\": invalid syntax"},
      {"-", 0, "failed to convert id to integer: parsing \"-\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = model::ParsePrivilegeRowId(c.text);
    // An empty error text means the case must parse.
    if (*c.error != '\0') {
      EXPECT_EQ(id.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(id.ok()) << id.status();
    EXPECT_EQ(*id, model::PrivilegeRowId(c.id));
    // String() prints the plain decimal, so "+7" comes back as "7".
    EXPECT_EQ(id->String(), std::to_string(c.id));
  }
}

// The three ids are told apart by type; each keeps its value and prints it as
// the records and lines always printed it.
TEST(DomainIds, KeepTheirValueAndCompare) {
  EXPECT_EQ(model::QuizId(), model::QuizId(0));
  // QuizId holds the full unsigned 64-bit range, and both comparison and printing use that range.
  EXPECT_LT(model::QuizId(7), model::QuizId(18446744073709551615u));
  EXPECT_EQ(model::QuizId(18446744073709551615u).String(), "18446744073709551615");
  EXPECT_EQ(model::QuizId(42).Value(), 42u);

  const model::UserId user("u-1");
  EXPECT_EQ(user.Value(), "u-1");
  EXPECT_EQ(user, model::UserId(std::string("u-1")));
  EXPECT_NE(user, model::UserId("u-2"));
  EXPECT_TRUE(model::UserId().empty());
  const model::AccountId account("5f0c6a1e-0000-4000-8000-000000000001");
  EXPECT_EQ(account.String(), "5f0c6a1e-0000-4000-8000-000000000001");
  // ParkedKey joins the account id and the key with a colon.
  EXPECT_EQ(model::ParkedKey(account, "answer:1"), "5f0c6a1e-0000-4000-8000-000000000001:answer:1");
}

}  // namespace
