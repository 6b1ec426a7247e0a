/*
 * Checks two answer-gate rules on privileges. A privilege is in force from its creation for Amount
 * whole days, and an amount of 0 never is. In a list, the first quizUnlimTime row alone decides
 * the unlimited check, while the quizCnt lookup returns the first row with exactly that id and a
 * nonzero amount.
 */
#include "gtest/gtest.h"
#include "service/answerwc/gate.h"

namespace {

// The +3 hour offset only labels the creation time; the checks below pass instants built without
// an offset, so the window is measured in absolute seconds.
model::ShortPrivilege P(std::string id, uint64_t amount, int64_t createdUnix) {
  model::ShortPrivilege p;
  p.PrivilegeID = std::move(id);
  p.Amount = amount;
  p.CreatedAt = model::Time::FromUnix(createdUnix, 0, 3 * 3600);
  return p;
}

TEST(Privileges, InForceUntilExactlyAmountDays) {
  const int64_t created = 1765000000;
  // 30 days of 86400 seconds make a half-open window, so end - 1 is the last second in force and
  // end is already out.
  const int64_t end = created + 30 * 86400;
  auto p = P("quizUnlimTime", 30, created);
  EXPECT_TRUE(answerwc::IsPrivilegeInForce(p, model::Time::FromUnix(end - 1)));
  EXPECT_FALSE(answerwc::IsPrivilegeInForce(p, model::Time::FromUnix(end)));
  EXPECT_FALSE(answerwc::IsPrivilegeInForce(P("quizUnlimTime", 0, created), model::Time::FromUnix(created)));
}

TEST(Privileges, FirstMatchingRowDecides) {
  const int64_t now = 1765000000;
  auto at = model::Time::FromUnix(now);
  std::vector<model::ShortPrivilege> list = {P("quizUnlimTime", 1, now - 2 * 86400),  // out of force
                                             P("quizUnlimTime", 90, now),            // never looked at
                                             P("quizCnt", 0, now), P("quizCnt", 4, now), P("quizCnt", 9, now)};
  EXPECT_FALSE(answerwc::HasUnlimitedPrivilege(list, at));
  EXPECT_TRUE(answerwc::HasUnlimitedPrivilege({P("quizUnlimTime", 1, now)}, at));
  EXPECT_FALSE(answerwc::HasUnlimitedPrivilege({}, at));
  auto cnt = answerwc::FindQuizCntPrivilege(list);
  ASSERT_TRUE(cnt);
  EXPECT_EQ(cnt->Amount, 4u);
  EXPECT_FALSE(answerwc::FindQuizCntPrivilege({P("quizCnt", 0, now), P("quizCntX", 3, now)}));
}

}  // namespace
