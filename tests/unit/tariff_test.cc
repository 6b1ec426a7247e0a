// Decoding and validation of tariff purchases.
#include <gtest/gtest.h>

#include "common/model/tariff/models.pb.h"
#include "service/privilegewc/tariff.h"

namespace {

struct Entry {
  std::string id, key;
  uint64_t amount = 0;
  int type = 0;
};

std::string Encode(const std::string& user, const std::vector<Entry>& entries) {
  tariff::TariffMessage m;
  m.set_userid(user);
  for (const Entry& e : entries) {
    auto* p = m.add_privileges();
    p->set_privilegeid(e.id);
    p->set_servicekey(e.key);
    p->set_amount(e.amount);
    p->set_type(static_cast<tariff::PrivilegeType>(e.type));
  }
  return m.SerializeAsString();
}

TEST(IsValidMessage, Cases) {
  const std::string full = Encode("u1", {{"quizCnt", "zarvo", 10, 2}});
  struct Case {
    std::string name;
    std::string value;
    std::string error;               // expected error text; empty for success
    std::vector<std::string> kept;   // kept privilege ids, in order
  };
  std::string badUtf8 = Encode("u1", {{"quiz\xff", "zarvo", 1}});
  const std::vector<Case> cases = {
      {"empty value decodes to nothing", "", "Invalid message structure", {}},
      {"cut mid-field", full.substr(0, full.size() - 3), "cannot decode", {}},
      {"invalid UTF-8 in a string", badUtf8, "cannot decode", {}},
      {"JSON instead of protobuf", R"({"UserID":"u1"})", "cannot decode", {}},
      {"no user", Encode("", {{"quizCnt", "zarvo", 1}}), "Invalid message structure", {}},
      {"no privileges", Encode("u1", {}), "Invalid message structure", {}},
      {"only PrivilegeID set", Encode("u1", {{"quizCnt", ""}}), "No valid privileges found", {}},
      {"another service only", Encode("u1", {{"quizCnt", "other", 5}}), "No valid privileges found", {}},
      {"letter case differs", Encode("u1", {{"quizCnt", "Zarvo", 5}}), "No valid privileges found", {}},
      {"mixed services keep ours in order",
       Encode("u1", {{"quizCnt", "zarvo", 1}, {"x", "other", 1}, {"quizUnlimTime", "zarvo", 30}}),
       "",
       {"quizCnt", "quizUnlimTime"}},
      {"one id twice stays twice", Encode("u1", {{"quizCnt", "zarvo", 3}, {"quizCnt", "zarvo", 3}}), "",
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
  tariff::TariffMessage m;
  m.set_userid("u1");
  auto* p = m.add_privileges();
  p->set_privilegeid("quizCnt");
  p->set_servicekey("zarvo");
  p->set_type(static_cast<tariff::PrivilegeType>(7));
  p->set_value("заявка");
  p->set_amount(uint64_t{1} << 40);
  auto got = privilegewc::IsValidMessage(m.SerializeAsString(), "zarvo");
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
  EXPECT_EQ(privilegewc::FindPrivilegeName("quizCnt"), "Количество Заявок");
  EXPECT_EQ(privilegewc::FindPrivilegeName("quizcnt"), "");
  EXPECT_EQ(privilegewc::FindPrivilegeName("nope"), "");
  EXPECT_TRUE(privilegewc::IsServiceKeyValid("zarvo", "zarvo"));
  EXPECT_FALSE(privilegewc::IsServiceKeyValid("zarvo ", "zarvo"));
}

}  // namespace
