// Decoding and validation of tariff purchases.
#include <gtest/gtest.h>

#include "service/privilegewc/tariff.h"
#include "tests/support/purchase.h"

namespace {

using testsupport::Purchase;

// IsValidMessage decodes the value as a protobuf purchase and keeps only the privileges whose
// service key equals the given one byte for byte, in order and with duplicates. Every failure is
// InvalidArgument: undecodable bytes give "cannot decode", a missing user or an empty privilege
// list gives "Invalid message structure", and no matching row gives "No valid privileges found".
// An empty value decodes to an empty message, so it fails on structure, not on decoding.
TEST(IsValidMessage, Cases) {
  // Rows that name no service key are expected to match "zarvo", while a row given "" as its key
  // is dropped.
  const std::string full = Purchase("u1", {{"quizCnt", 10, "zarvo", 2}});
  struct Case {
    std::string name;
    std::string value;
    std::string error;               // expected error text; empty for success
    std::vector<std::string> kept;   // kept privilege ids, in order
  };
  // A 0xff byte is invalid UTF-8, which protobuf rejects when decoding a string field.
  std::string badUtf8 = Purchase("u1", {{"quiz\xff", 1}});
  const std::vector<Case> cases = {
      {"empty value decodes to nothing", "", "Invalid message structure", {}},
      {"cut mid-field", full.substr(0, full.size() - 3), "cannot decode", {}},
      {"invalid UTF-8 in a string", badUtf8, "cannot decode", {}},
      {"JSON instead of protobuf", R"({"UserID":"u1"})", "cannot decode", {}},
      {"no user", Purchase("", {{"quizCnt", 1}}), "Invalid message structure", {}},
      {"no privileges", Purchase("u1", {}), "Invalid message structure", {}},
      {"only PrivilegeID set", Purchase("u1", {{"quizCnt", 0, ""}}), "No valid privileges found", {}},
      {"another service only", Purchase("u1", {{"quizCnt", 5, "other"}}), "No valid privileges found", {}},
      {"letter case differs", Purchase("u1", {{"quizCnt", 5, "Zarvo"}}), "No valid privileges found", {}},
      {"mixed services keep ours in order",
       Purchase("u1", {{"quizCnt", 1}, {"x", 1, "other"}, {"quizUnlimTime", 30}}),
       "",
       {"quizCnt", "quizUnlimTime"}},
      {"one id twice stays twice", Purchase("u1", {{"quizCnt", 3}, {"quizCnt", 3}}), "",
       {"quizCnt", "quizCnt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = privilegewc::IsValidMessage(c.value, "zarvo");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(absl::IsInvalidArgument(got.status()));
      EXPECT_NE(got.status().message().find(c.error), std::string::npos) << got.status();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->userID, model::UserId("u1"));
    std::vector<std::string> ids;
    for (const auto& p : got->privileges) ids.push_back(p.PrivilegeID);
    EXPECT_EQ(ids, c.kept);
  }
}

TEST(IsValidMessage, CopiesEveryFieldAndKeepsUnknownTypes) {
  // An amount of 2^40 shows the amount is carried in 64 bits, and type 7 is copied even though
  // nothing here gives it a meaning.
  auto got = privilegewc::IsValidMessage(
      Purchase("u1", {{.id = "quizCnt", .amount = uint64_t{1} << 40, .type = 7, .value = "заявка"}}), "zarvo");
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->privileges.size(), 1u);
  const auto& k = got->privileges[0];
  EXPECT_EQ(k.PrivilegeID, "quizCnt");
  EXPECT_EQ(k.ServiceKey, "zarvo");
  EXPECT_EQ(k.Type, 7);
  EXPECT_EQ(k.Value, "заявка");
  EXPECT_EQ(k.Amount, uint64_t{1} << 40);
}

TEST(FindPrivilegeName, CatalogueOrEmpty) {
  // The catalogue lookup is exact and case-sensitive and returns an empty name for anything
  // unknown; the service key check is an exact comparison, so a trailing space fails.
  EXPECT_EQ(privilegewc::FindPrivilegeName("quizCnt"), "Количество Заявок");
  EXPECT_EQ(privilegewc::FindPrivilegeName("quizcnt"), "");
  EXPECT_EQ(privilegewc::FindPrivilegeName("nope"), "");
  EXPECT_TRUE(privilegewc::IsServiceKeyValid("zarvo", "zarvo"));
  EXPECT_FALSE(privilegewc::IsServiceKeyValid("zarvo ", "zarvo"));
}

}  // namespace
