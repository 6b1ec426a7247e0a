// The stores' statements against the real server, each test on its own database.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "common/dal/dal.h"
#include "tests/support/pgdb.h"
#include "tests/support/seed.h"
#include "tests/support/statements.h"
#include "tests/support/stdout_capture.h"

// Records name only the fields a test sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using base::Context;

// Each test gets its own database (db_) and a DAL opened on it, which also holds a storage client;
// the helpers insert accounts and privilege rows and return their ids as text.
class Stores : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host in this client is the one that file answers' links are built on in
    // SessionAnswersLatestPerQuestionWithFileLinks.
    minio_ = std::make_shared<storage::MinioClient>(storage::MinioClient{"s3.example.test:9000", "ak", "sk", false});
    auto d = dal::New(Context::Background(), db_.URL(), minio_);
    ASSERT_TRUE(d.ok()) << d.status();
    dal_ = *std::move(d);
  }
  std::string Account(const std::string& userID) { return db_.Insert("account", {{"user_id", userID}}); }
  // A privilege row under its catalogue name.
  std::string Privilege(const std::string& account, const std::string& privID, int amount,
                        const std::string& age = "0 days") {
    // The row carries the name model::PrivilegeName gives its catalogue id, so reads can be
    // compared with that name; `age` goes in as interval text such as "31 days".
    return testsupport::InsertPrivilege(
        db_, {.account = account, .id = privID, .amount = amount, .age = age, .name = model::PrivilegeName(privID)});
  }
  // Dereferences the parse result, so `text` must be a privilege row id this fixture inserted.
  static model::PrivilegeRowId RowId(const std::string& text) { return *model::ParsePrivilegeRowId(text); }

  testsupport::TestDB db_;
  std::shared_ptr<storage::MinioClient> minio_;
  std::unique_ptr<dal::DAL> dal_;
  Context ctx_ = Context::Background();
};

// With no privilege rows, both account lookups return the account with an empty privilege
// collection; an unknown user id gives the no-rows status instead of an empty account.
TEST_F(Stores, AccountWithoutPrivileges) {
  std::string id = Account("u-1");
  auto acc = dal_->Accounts().GetAccountAndPrivilegesByUserID(ctx_, model::UserId("u-1"));
  ASSERT_TRUE(acc.ok()) << acc.status();
  EXPECT_EQ(acc->Account.ID, model::AccountId(id));
  EXPECT_EQ(acc->Account.UserID, model::UserId("u-1"));
  // created_at is not set by the test, so a non-zero value means the store read back a value the
  // database filled in.
  EXPECT_FALSE(acc->Account.CreatedAt.IsZero());
  EXPECT_TRUE(acc->Privileges.empty());

  // This lookup also carries Privileges; in the next test they form a map keyed by catalogue id.
  auto byID = dal_->Accounts().GetAccountByUserID(ctx_, model::UserId("u-1"));
  ASSERT_TRUE(byID.ok());
  EXPECT_TRUE(byID->Privileges.empty());

  EXPECT_TRUE(dal::IsNoRows(dal_->Accounts().GetAccountByUserID(ctx_, model::UserId("nobody")).status()));
  EXPECT_TRUE(dal::IsNoRows(dal_->Accounts().GetAccountAndPrivilegesByUserID(ctx_, model::UserId("nobody")).status()));
}

// Two privileges, looked up by their catalogue ids; then each write path is checked against the
// rows.
TEST_F(Stores, PrivilegesMappedByCatalogueIdAndWritten) {
  std::string acc = Account("u-1");
  std::string cnt = Privilege(acc, "quizCnt", 5);
  std::string unlim = Privilege(acc, "quizUnlimTime", 30);

  auto a = dal_->Accounts().GetAccountByUserID(ctx_, model::UserId("u-1"));
  ASSERT_TRUE(a.ok()) << a.status();
  ASSERT_EQ(a->Privileges.size(), 2u);
  EXPECT_EQ(a->Privileges.at("quizCnt").ID.String(), cnt);
  EXPECT_EQ(a->Privileges.at("quizCnt").Amount, 5u);
  EXPECT_EQ(a->Privileges.at("quizUnlimTime").ID.String(), unlim);
  // The name read back is the one the Privilege helper stored from
  // model::PrivilegeName("quizUnlimTime").
  EXPECT_EQ(a->Privileges.at("quizUnlimTime").PrivilegeName, "Безлимит Опросов");

  // Spend, renew, insert, delete.
  ASSERT_TRUE(dal_->Accounts().UpdatePrivilegeAmount(ctx_, RowId(cnt), 4).ok());
  // UpdatePrivilege finds the row by catalogue id and account, then sets its amount and
  // created_at. The check below reads back 60 and epoch 1800000000.
  ASSERT_TRUE(
      dal_->Accounts().UpdatePrivilege(ctx_, "quizUnlimTime", 60, model::Time::FromUnix(1800000000), model::AccountId(acc)).ok());
  // The third argument does not move the instant: the badge row's created_at reads back as epoch
  // 1800000000.
  const model::Time badgeStart = model::Time::FromUnix(1800000000, 0, 3 * 3600);
  ASSERT_TRUE(dal_->Accounts().InsertPrivilege(ctx_, "zarvoHideBadge", "Скрытие", 7, badgeStart, model::AccountId(acc)).ok());
  EXPECT_EQ(db_.One("SELECT amount FROM privileges WHERE id = $1", {cnt}), "4");
  EXPECT_EQ(db_.One("SELECT amount || ' ' || extract(epoch FROM created_at) FROM privileges WHERE id = $1", {unlim}),
            "60 1800000000.000000");
  EXPECT_EQ(db_.One("SELECT extract(epoch FROM created_at) FROM privileges WHERE privilegeid = 'zarvoHideBadge'"),
            "1800000000.000000");

  // Rows already gone succeed; bad keys fail before writing.
  EXPECT_TRUE(dal_->Accounts().DeletePrivilegeByID(ctx_, model::PrivilegeRowId(999999)).ok());
  // An account id that is not a UUID fails the insert.
  EXPECT_FALSE(
      dal_->Accounts().InsertPrivilege(ctx_, "zarvoHideBadge", "Скрытие", 7, badgeStart, model::AccountId("not-a-uuid")).ok());
  // Three rows: the two seeded and the badge. Neither the delete of an absent id nor the rejected
  // insert changed the count.
  EXPECT_EQ(db_.One("SELECT count(*) FROM privileges"), "3");
  ASSERT_TRUE(dal_->Accounts().DeletePrivilegeByID(ctx_, RowId(cnt)).ok());
  EXPECT_EQ(db_.One("SELECT count(*) FROM privileges"), "2");

  // The quizCnt row is gone, leaving the unlimited-time row and the badge.
  auto list = dal_->Accounts().GetAccountAndPrivilegesByUserID(ctx_, model::UserId("u-1"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->Privileges.size(), 2u);
}

// A refund after a failed mail gives the use back even when the spent row
// went meanwhile: to another row of that privilege, or to a new one.
// A lead's use is spent and recorded in one statement, once: met again (by
// another instance, or after Redis forgot it was done) it is not charged
// again, and a charge with no use left records nothing.
TEST_F(Stores, ALeadIsChargedOnce) {
  using repository::charges::Charge;
  // ChargeLead spends from a privilege row and records the lead in zarvo_lead_charges; EnsureTable
  // must run first.
  auto& charges = dal_->Charges();
  ASSERT_TRUE(charges.EnsureTable(ctx_).ok());
  // A second EnsureTable on a table that already exists still succeeds.
  ASSERT_TRUE(charges.EnsureTable(ctx_).ok()) << "found the second time";
  std::string acc = Account("u-1");
  // Exactly one use, so the second lead (b) finds nothing left.
  std::string cnt = Privilege(acc, "quizCnt", 1);
  // A lead is identified by its queue key together with a digest of its value.
  const repository::charges::LeadRef a{.QueueKey = "answer:a", .Digest = repository::charges::DigestOf("value a")};
  const repository::charges::LeadRef b{.QueueKey = "answer:b", .Digest = repository::charges::DigestOf("value b")};
  EXPECT_EQ(a.Digest, "beba1d9847d6e595d8dd6832dee5432916c6f7ae438bc9a99c5bafdd0e93793e");  // SHA-256, hex

  // The first charge spends 1 → 0 and records lead a.
  EXPECT_EQ(*charges.ChargeLead(ctx_, RowId(cnt), a), Charge::kCharged);
  // Met again, lead a is reported as charged before, and nothing more is spent.
  EXPECT_EQ(*charges.ChargeLead(ctx_, RowId(cnt), a), Charge::kChargedBefore);
  // The recorded charge decides the result even when the row id is a default one.
  EXPECT_EQ(*charges.ChargeLead(ctx_, model::PrivilegeRowId(), a), Charge::kChargedBefore) << "paid, whatever is left";
  // Lead b meets an amount of 0: kNoneLeft, the amount stays 0 and no record is added, so only
  // answer:a is listed.
  EXPECT_EQ(*charges.ChargeLead(ctx_, RowId(cnt), b), Charge::kNoneLeft);
  EXPECT_EQ(db_.One("SELECT amount FROM privileges WHERE id = $1", {cnt}), "0");
  EXPECT_EQ(db_.One("SELECT string_agg(queue_key, ',') FROM zarvo_lead_charges"), "answer:a");

  // The same lead charged by two at once: one spends, the other finds it paid.
  db_.Exec("UPDATE privileges SET amount = 10");
  // One slot per thread, so the two threads never write the same element.
  std::vector<Charge> got(2);
  {
    // The jthreads join when this block ends, so `got` is complete before it is sorted.
    std::vector<std::jthread> both;
    for (int i = 0; i < 2; i++) {
      // Both threads charge lead b on the same row at the same time.
      both.emplace_back([&, i] { got[i] = *charges.ChargeLead(ctx_, RowId(cnt), b); });
    }
  }
  // Sorting removes the dependence on which thread wins; the expected vector lists kCharged first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Charge>{Charge::kCharged, Charge::kChargedBefore}));
  // 10 → 9: exactly one of the two charges spent a use.
  EXPECT_EQ(db_.One("SELECT amount FROM privileges WHERE id = $1", {cnt}), "9");
}

// A use given back goes with its charge record, once; when its row is gone
// meanwhile (deleted at 0 by the expiry worker) it goes to the account's
// other row of that privilege, or to a new one, so a paid lead never vanishes.
TEST_F(Stores, RefundNeverVanishes) {
  // `deleteSpent` drops the charged row before the refund; `otherRow` then adds a purchase of 5
  // for the same account.
  struct Case {
    std::string name;
    bool deleteSpent;
    bool otherRow;
    std::vector<std::string> want;  // amounts of the account's quizCnt rows, by id
  };
  // The row still there goes 0 → 1. A deleted row is replaced by a new row holding 1. A deleted
  // row with a newer purchase of 5 ends at 6, and no row is added.
  const std::vector<Case> cases = {
      {"row still there", false, false, {"1"}},
      {"row deleted at 0", true, false, {"1"}},
      {"row deleted, a newer purchase", true, true, {"6"}},
  };
  auto& charges = dal_->Charges();
  ASSERT_TRUE(charges.EnsureTable(ctx_).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index keeps accounts and queue keys apart, since all cases share one database.
    const std::string n = std::to_string(&c - cases.data());
    std::string acc = Account("refund-" + n);
    std::string spent = Privilege(acc, "quizCnt", 1);
    const repository::charges::LeadRef lead{.QueueKey = "answer:" + n, .Digest = "d"};
    // Spends the row's only use: 1 → 0.
    ASSERT_EQ(*charges.ChargeLead(ctx_, RowId(spent), lead), repository::charges::Charge::kCharged);
    if (c.deleteSpent) db_.Exec("DELETE FROM privileges WHERE id = $1", {spent});
    if (c.otherRow) Privilege(acc, "quizCnt", 5);
    // The first refund gives the use back and deletes the charge record; the second finds no
    // record, so it changes nothing.
    ASSERT_TRUE(charges.RefundLead(ctx_, lead).ok());
    ASSERT_TRUE(charges.RefundLead(ctx_, lead).ok()) << "a second refund gives nothing";
    std::vector<std::string> got;
    // Rows are read in id order, and each row's name is checked, so a row the refund creates
    // carries the catalogue name too.
    for (const auto& r : db_.Exec("SELECT amount, privilege_name FROM privileges WHERE account_id = $1 AND "
                                  "privilegeid = 'quizCnt' ORDER BY id",
                                  {acc})) {
      got.push_back(*r[0]);
      EXPECT_EQ(*r[1], model::PrivilegeName("quizCnt"));
    }
    EXPECT_EQ(got, c.want);
    // The charge record is gone after the refund.
    EXPECT_EQ(db_.One("SELECT count(*) FROM zarvo_lead_charges WHERE queue_key = $1", {lead.QueueKey}), "0");
  }
}

// Charge records past their retention are forgotten, the others kept.
TEST_F(Stores, OldChargesArePurged) {
  auto& charges = dal_->Charges();
  ASSERT_TRUE(charges.EnsureTable(ctx_).ok());
  std::string acc = Account("u-1");
  // Forty records aged 1 to 40 days, keyed answer:1 to answer:40.
  db_.Exec("INSERT INTO zarvo_lead_charges (queue_key, digest, privilege_id, account_id, charged_at) "
           "SELECT 'answer:' || i, 'd', 1, $1, now() - (i || ' days')::interval FROM generate_series(1, 40) i",
           {acc});
  // With a 30-day retention, the records aged 30 to 40 days go: 11 of them. The one aged exactly
  // 30 days is a little older by the time Purge runs. The 29 records aged 1 to 29 days stay, as
  // the next check confirms.
  auto purged = charges.Purge(ctx_, std::chrono::hours(24 * 30));
  ASSERT_TRUE(purged.ok()) << purged.status();
  EXPECT_EQ(*purged, 11);
  EXPECT_EQ(db_.One("SELECT max(now() - charged_at) < interval '30 days' FROM zarvo_lead_charges"), "t");
}

TEST_F(Stores, ExpiryBoundaries) {
  std::string acc = Account("u-exp");
  // Of two 30-day unlimited-time rows, the one aged 31 days is returned as expired and the one
  // aged 29 days is not.
  std::string old = Privilege(acc, "quizUnlimTime", 30, "31 days");
  Privilege(acc, "quizUnlimTime", 30, "29 days");
  // Among count privileges, GetExpiredCount returns the row at 0 and skips the row that still has
  // 1.
  std::string spent = Privilege(acc, "quizCnt", 0);
  Privilege(acc, "quizCnt", 1);

  // Each expired entry carries the owner's user id alongside the privilege row.
  auto day = dal_->Accounts().GetExpired(ctx_, "quizUnlimTime");
  ASSERT_TRUE(day.ok()) << day.status();
  ASSERT_EQ(day->size(), 1u);
  EXPECT_EQ((*day)[0].Privilege.ID.String(), old);
  EXPECT_EQ((*day)[0].UserID, model::UserId("u-exp"));
  EXPECT_EQ((*day)[0].Privilege.Amount, 30u);

  auto count = dal_->Accounts().GetExpiredCount(ctx_, "quizCnt");
  ASSERT_TRUE(count.ok());
  ASSERT_EQ(count->size(), 1u);
  EXPECT_EQ((*count)[0].Privilege.ID.String(), spent);
  // No badge rows exist, so the list is empty; the dereference expects the call to succeed.
  EXPECT_TRUE(dal_->Accounts().GetExpired(ctx_, "zarvoHideBadge")->empty());
}

// Three targets: one for all quizzes (quizid 0), one for quiz 5, and a deleted one of another
// account.
TEST_F(Stores, LeadTargets) {
  db_.Insert("leadtarget", {{"accountid", "u-1"}, {"type", "mail"}, {"quizid", "0"}, {"target", "a@x.ru"}});
  db_.Insert("leadtarget", {{"accountid", "u-1"}, {"type", "telegram"}, {"quizid", "5"}, {"target", "-100"},
                            {"invitelink", "https://t.me/+x"}});
  db_.Insert("leadtarget", {{"accountid", "u-2"}, {"type", "mail"}, {"target", "gone@x.ru"}, {"deleted", "true"}});

  // A query for quiz 0 returns only the quizid-0 row, and a query for quiz 5 returns only the
  // quiz-5 row: GetLeadTarget matches the quiz id exactly.
  auto all = dal_->Accounts().GetLeadTarget(ctx_, model::UserId("u-1"), model::QuizId(0));
  ASSERT_TRUE(all.ok()) << all.status();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Type, "mail");
  EXPECT_EQ((*all)[0].Target, "a@x.ru");
  auto quiz = dal_->Accounts().GetLeadTarget(ctx_, model::UserId("u-1"), model::QuizId(5));
  ASSERT_TRUE(quiz.ok());
  ASSERT_EQ(quiz->size(), 1u);
  EXPECT_EQ((*quiz)[0].Type, "telegram");
  EXPECT_EQ((*quiz)[0].InviteLink, "https://t.me/+x");
  EXPECT_EQ((*quiz)[0].QuizID, model::QuizId(5));

  // The deleted target is not returned, and an empty result is a success rather than no rows.
  auto deleted = dal_->Accounts().GetLeadTarget(ctx_, model::UserId("u-2"), model::QuizId(0));
  ASSERT_TRUE(deleted.ok()) << deleted.status();
  EXPECT_TRUE(deleted->empty());
}

TEST_F(Stores, QuizByIdAndConfig) {
  // A null qid, parent ids, a deleted flag and the counters, to check how each column is read into
  // the quiz.
  std::string id = testsupport::InsertQuiz(
      db_, {.owner = "owner",
            .name = "Опрос",
            .more = {{"qid", std::nullopt}, {"parent_ids", "{3,4}"}, {"deleted", "true"}, {"status", "timeout"},
                     {"sessions_count", "9"}, {"answers_count", "2"}, {"gigachat", "true"}}});
  auto q = dal_->Quizzes().GetQuizById(ctx_, model::UserId("owner"), model::QuizId(std::stoull(id)));
  ASSERT_TRUE(q.ok()) << q.status();
  EXPECT_EQ(q->Qid, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(q->Name, "Опрос");
  EXPECT_TRUE(q->Deleted);  // a deleted quiz is still found
  EXPECT_EQ(q->Status, "timeout");
  EXPECT_EQ(q->ParentIds, (std::vector<int32_t>{3, 4}));
  // sessions_count is read into SessionCount and answers_count into PassedCount.
  EXPECT_EQ(q->SessionCount, 9u);
  EXPECT_EQ(q->PassedCount, 2u);
  EXPECT_TRUE(q->GigaChat);
  // The same quiz asked for by another owner gives no rows, so GetQuizById filters by owner.
  EXPECT_TRUE(dal::IsNoRows(dal_->Quizzes().GetQuizById(ctx_, model::UserId("intruder"), model::QuizId(std::stoull(id))).status()));

  // A null config fails GetQuizConfig. A config without resultInfo gives an empty mailing theme. A
  // config with it gives the theme.
  std::string nullCfg = testsupport::InsertQuiz(db_, {.owner = "owner", .more = {{"config", std::nullopt}}});
  std::string noInfo = testsupport::InsertQuiz(db_, {.owner = "owner", .config = R"({"questions": []})"});
  std::string withInfo = testsupport::InsertQuiz(
      db_, {.owner = "owner", .config = R"({"resultInfo": {"theme": "Заявка", "when": "email"}})"});
  EXPECT_FALSE(dal_->Quizzes().GetQuizConfig(ctx_, model::QuizId(std::stoull(nullCfg))).ok());
  auto empty = dal_->Quizzes().GetQuizConfig(ctx_, model::QuizId(std::stoull(noInfo)));
  ASSERT_TRUE(empty.ok()) << empty.status();
  EXPECT_EQ(empty->Config.Mailing.Theme, "");
  // OwnerId comes from the quiz row's owner.
  EXPECT_EQ(empty->OwnerId, model::UserId("owner"));
  auto cfg = dal_->Quizzes().GetQuizConfig(ctx_, model::QuizId(std::stoull(withInfo)));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Config.Mailing.Theme, "Заявка");
  // Unlike GetQuizById, GetQuizConfig gives no rows for a deleted quiz.
  EXPECT_TRUE(dal::IsNoRows(dal_->Quizzes().GetQuizConfig(ctx_, model::QuizId(std::stoull(id))).status()));  // deleted
}

TEST_F(Stores, SessionAnswersLatestPerQuestionWithFileLinks) {
  // The quiz's qid appears in the path of the file link built below.
  std::string quiz =
      testsupport::InsertQuiz(db_, {.owner = "owner", .more = {{"qid", "5b3c2f0e-8a41-4c7d-9e12-3f4a5b6c7d8e"}}});
  testsupport::InsertQuestion(db_, {.quiz = quiz, .type = "file", .more = {{"id", "42"}}});
  std::string text = testsupport::InsertQuestion(db_, {.quiz = quiz, .type = "text", .more = {{"id", "50"}}});
  // `extra` names a boolean answer column to set true, here start or deleted.
  auto answer = [&](const std::string& q, const std::string& content, const std::string& at,
                    const std::string& extra = "") {
    testsupport::Columns more = {{"created_at", at}};
    if (!extra.empty()) more.emplace_back(extra, "true");
    return testsupport::InsertAnswer(db_, {.quiz = quiz, .question = q, .content = content, .more = more});
  };
  // Two text answers: the one at 10:05 is the latest and the only one returned. The start and
  // deleted rows come later still but are skipped.
  answer(text, "first", "2026-01-01 10:00:00");
  std::string latest = answer(text, "second", "2026-01-01 10:05:00");
  answer(text, "start record", "2026-01-01 10:06:00", "start");
  answer(text, "deleted", "2026-01-01 10:07:00", "deleted");
  std::string file = answer("42", "cv.pdf", "2026-01-01 10:01:00");

  // Answers inserted without a session are found under "s-1".
  auto got = dal_->Answers().GetAllAnswersByQuizID(ctx_, "s-1");
  ASSERT_TRUE(got.ok()) << got.status();
  // One answer per question: the file answer first, then the latest text answer.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].QuestionID, 42u);
  EXPECT_EQ((*got)[0].AnswerID, std::stoull(file));
  // The stored file name becomes a link: the storage client's host, the answer bucket, the quiz's
  // qid and the question id, then the name, followed by "|" and a suffix the store appends.
  EXPECT_EQ((*got)[0].Content, std::string("https://s3.example.test:9000/") + repository::answer::kAnswerBucket +
                                   "/zarvoanswer/5b3c2f0e-8a41-4c7d-9e12-3f4a5b6c7d8e/42/cv.pdf|Y3YucGRm");
  EXPECT_EQ((*got)[1].AnswerID, std::stoull(latest));
  EXPECT_EQ((*got)[1].Content, "second");
  // The stored 10:05:00 reads back in UTC.
  EXPECT_EQ(model::FormatRFC3339Nano((*got)[1].CreatedAt), "2026-01-01T10:05:00Z");

  // An unknown session gives an empty list, not an error.
  EXPECT_TRUE(dal_->Answers().GetAllAnswersByQuizID(ctx_, "no-such-session")->empty());

  // Without a storage client file answers stay as stored.
  auto plain = dal::New(ctx_, db_.URL(), nullptr);
  ASSERT_TRUE(plain.ok());
  // The DAL opened with a null storage client returns the stored file name unchanged.
  EXPECT_EQ((*(*plain)->Answers().GetAllAnswersByQuizID(ctx_, "s-1"))[0].Content, "cv.pdf");
}

// A file answer's name is a respondent's text: a line feed in it, with a
// forged line after it, leaves the answer's diagnostic line one line.
TEST_F(Stores, AFileNameWithALineFeedStaysOneDiagnosticLine) {
  std::string quiz =
      testsupport::InsertQuiz(db_, {.owner = "owner", .more = {{"qid", "5b3c2f0e-8a41-4c7d-9e12-3f4a5b6c7d8e"}}});
  testsupport::InsertQuestion(db_, {.quiz = quiz, .type = "file", .more = {{"id", "42"}}});
  // The stored name holds a line feed followed by text shaped like another diagnostic line.
  testsupport::InsertAnswer(db_, {.quiz = quiz, .question = "42", .content = "cv.pdf\nKONSUMER1 {forged} 1"});
  // GetAllAnswersByQuizID prints a diagnostic line for the file answer; the capture collects it.
  testsupport::StdoutCapture out;
  auto got = dal_->Answers().GetAllAnswersByQuizID(ctx_, "s-1");
  const std::string printed = out.Text();
  ASSERT_TRUE(got.ok()) << got.status();
  // The line feed is printed as a backslash and an "n", so the output is a single line ending in
  // one newline.
  EXPECT_EQ(printed, "GALL {5b3c2f0e-8a41-4c7d-9e12-3f4a5b6c7d8e true} 42 {cv.pdf\\nKONSUMER1 {forged} 1 true}\n");
}

// The lead worker's one statement reads what the four it replaces read.
TEST_F(Stores, ALeadIsReadInOneStatement) {
  std::string acc = Account("owner");
  Privilege(acc, "quizCnt", 3);
  // A second privilege, aged 2 days, so the lead's account carries two rows in row order.
  Privilege(acc, "quizUnlimTime", 30, "2 days");
  std::string quiz = testsupport::InsertQuiz(
      db_, {.owner = "owner", .name = "Опрос", .config = R"({"resultInfo": {"theme": "Заявка", "when": "email"}})"});
  // A second quiz whose question (60) and target must not leak into the first quiz's lead.
  std::string other = testsupport::InsertQuiz(db_, {.owner = "owner"});
  testsupport::InsertQuestion(db_, {.quiz = quiz, .title = "CV", .page = "2", .type = "file", .more = {{"id", "42"}}});
  testsupport::InsertQuestion(db_,
                              {.quiz = quiz, .title = "Имя", .page = "1", .type = "text", .more = {{"id", "50"}}});
  testsupport::InsertQuestion(db_, {.quiz = other, .type = "text", .more = {{"id", "60"}}});
  auto answer = [&](const std::string& session, const std::string& q, const std::string& content,
                    const std::string& at) {
    testsupport::InsertAnswer(
        db_, {.quiz = quiz, .question = q, .session = session, .content = content, .more = {{"created_at", at}}});
  };
  // Session s-1 answers question 50 twice and question 42 once; session s-2 answers only the other
  // quiz's question.
  answer("s-1", "50", "first", "2026-01-01 10:00:00");
  answer("s-1", "50", "second", "2026-01-01 10:05:00");
  answer("s-1", "42", "cv.pdf", "2026-01-01 10:01:00");
  answer("s-2", "60", "elsewhere", "2026-01-01 10:01:00");
  // Four targets: one for this quiz, one for all quizzes, a deleted one, and one for the other
  // quiz. Only the first two belong to the lead.
  db_.Insert("leadtarget", {{"accountid", "owner"}, {"type", "mail"}, {"quizid", quiz}, {"target", "q@x.ru"}});
  db_.Insert("leadtarget", {{"accountid", "owner"}, {"type", "telegram"}, {"quizid", "0"}, {"target", "-100"}});
  db_.Insert("leadtarget", {{"accountid", "owner"}, {"type", "mail"}, {"quizid", "0"}, {"target", "gone@x.ru"},
                            {"deleted", "true"}});
  db_.Insert("leadtarget", {{"accountid", "owner"}, {"type", "mail"}, {"quizid", other}, {"target", "o@x.ru"}});
  const model::QuizId id(std::stoull(quiz));

  // GetLead succeeds as a whole while its Answers, Quiz and Account parts each carry their own
  // status.
  auto lead = dal_->Answers().GetLead(ctx_, "s-1", id);
  ASSERT_TRUE(lead.ok()) << lead.status();
  // The separate statement the lead's answers must match, field by field and in the same order.
  auto answers = dal_->Answers().GetAllAnswersWithTitles(ctx_, "s-1", id);
  ASSERT_TRUE(lead->Answers.ok() && answers.ok()) << lead->Answers.status();
  // Two answers: the latest text answer and the file answer.
  ASSERT_EQ(lead->Answers->Answers.size(), 2u);
  for (size_t i = 0; i < answers->Answers.size(); ++i) {
    const auto &a = lead->Answers->Answers[i], &b = answers->Answers[i];
    EXPECT_EQ(std::tie(a.QuestionID, a.AnswerID, a.Content, a.Version, a.Kind),
              std::tie(b.QuestionID, b.AnswerID, b.Content, b.Version, b.Kind));
    // CreatedAt is compared through Compare rather than by field equality.
    EXPECT_TRUE(a.CreatedAt.Compare(b.CreatedAt) == 0);
  }
  // Titles are keyed by question id and carry each question's title, page and type.
  EXPECT_EQ(lead->Answers->Titles.at(42).Title, "CV");
  EXPECT_EQ(lead->Answers->Titles.at(42).Page, 2);
  EXPECT_EQ(lead->Answers->Titles.at(50).Type, "text");

  // The quiz part must match what GetQuizWithConfig reads on its own.
  auto q = dal_->Quizzes().GetQuizWithConfig(ctx_, id);
  ASSERT_TRUE(lead->Quiz.ok() && q.ok()) << lead->Quiz.status();
  EXPECT_EQ(std::tie(lead->Quiz->Quiz.Id, lead->Quiz->Quiz.OwnerId, lead->Quiz->Quiz.Name),
            std::tie(q->Quiz.Id, q->Quiz.OwnerId, q->Quiz.Name));
  EXPECT_EQ(lead->Quiz->Config.Mailing.Theme, "Заявка");

  ASSERT_TRUE(lead->Account.ok()) << lead->Account.status();
  EXPECT_EQ(lead->Account->Account.ID, model::AccountId(acc));
  EXPECT_EQ(lead->Account->Account.UserID, model::UserId("owner"));
  // Here the privileges form a vector in row order, unlike the map GetAccountByUserID returns.
  ASSERT_EQ(lead->Account->Privileges.size(), 2u);
  EXPECT_EQ(lead->Account->Privileges[0].PrivilegeID, "quizCnt");  // by row
  EXPECT_EQ(lead->Account->Privileges[0].Amount, 3u);
  EXPECT_EQ(lead->Account->Privileges[1].Amount, 30u);

  // The support statement for targets, given the quiz id narrowed to 32 bits.
  auto targets = testsupport::GetLeadTargets(dal_->Conn(), ctx_, "owner", static_cast<int32_t>(id.Value()));
  ASSERT_TRUE(targets.ok());
  ASSERT_EQ(lead->Targets.size(), 2u);
  ASSERT_EQ(targets->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::tie(lead->Targets[i].ID, lead->Targets[i].Type, lead->Targets[i].Target),
              std::tie((*targets)[i].ID, (*targets)[i].Type, (*targets)[i].Target));
  }
  EXPECT_EQ(lead->Targets[0].Target, "-100");  // the owner's targets for all quizzes first

  // Each part fails on its own, as its own statement would.
  auto foreign = dal_->Answers().GetLead(ctx_, "s-2", id);
  // Session s-2 belongs to the other quiz: only the Answers part fails, as a foreign session, and
  // the Quiz part still succeeds.
  ASSERT_TRUE(foreign.ok());
  EXPECT_TRUE(repository::answer::IsForeignSession(foreign->Answers.status())) << foreign->Answers.status();
  EXPECT_TRUE(foreign->Quiz.ok());

  // With no privilege rows, the Account part succeeds with an empty list.
  db_.Exec("DELETE FROM privileges");
  auto bare = dal_->Answers().GetLead(ctx_, "s-1", id);
  ASSERT_TRUE(bare.ok() && bare->Account.ok());
  EXPECT_TRUE(bare->Account->Privileges.empty());

  // When no account has the owner's user id, the Account part gives no rows while GetLead as a
  // whole still succeeds.
  db_.Exec("UPDATE account SET user_id = 'someone else'");
  auto ownerless = dal_->Answers().GetLead(ctx_, "s-1", id);
  ASSERT_TRUE(ownerless.ok());
  EXPECT_TRUE(dal::IsNoRows(ownerless->Account.status())) << ownerless->Account.status();

  // A config that is not JSON fails the Quiz part.
  db_.Exec("UPDATE quiz SET config = 'not json' WHERE id = " + quiz);
  EXPECT_FALSE(dal_->Answers().GetLead(ctx_, "s-1", id)->Quiz.ok());
  // A deleted quiz gives no rows for the Quiz part and no targets.
  db_.Exec("UPDATE quiz SET deleted = true WHERE id = " + quiz);
  auto gone = dal_->Answers().GetLead(ctx_, "s-1", id);
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(dal::IsNoRows(gone->Quiz.status()));
  EXPECT_TRUE(gone->Targets.empty());
}

TEST_F(Stores, CreateQuestionFillsIdAndTimes) {
  // Page 65538 is 65536 + 2, so cut to 16 bits it is stored as 2.
  model::Question q{.QuizId = model::QuizId(7), .Title = "Как вас зовут?", .Type = "text", .Required = true, .Page = 65538,
                    .Content = "{}", .ParentIds = {1, 2}, .Session = "gc", .Auditory = 12};
  // `before` is compared at whole seconds, so an UpdatedAt set in the same second still passes.
  auto before = model::Time::Now();
  auto id = dal_->Questions().CreateQuestion(ctx_, q);
  ASSERT_TRUE(id.ok()) << id.status();
  // CreateQuestion writes the new id back into `q` as well as returning it.
  EXPECT_EQ(q.Id, *id);
  EXPECT_GE(q.UpdatedAt.Unix(), before.Unix());
  EXPECT_FALSE(q.CreatedAt.IsZero());
  EXPECT_EQ(db_.One("SELECT page || ' ' || parent_ids::text || ' ' || auditory || ' ' || questiontype FROM question "
                    "WHERE id = $1",
                    {std::to_string(*id)}),
            "2 {1,2} 12 text");  // the page cut to 16 bits

  // An unknown question type fails, and the question's Id stays 0.
  model::Question bad{.QuizId = model::QuizId(7), .Type = "no-such-type"};
  EXPECT_FALSE(dal_->Questions().CreateQuestion(ctx_, bad).ok());
  EXPECT_EQ(bad.Id, 0u);
}

// Many copies in one statement: stored as one at a time would store them, in
// order, or none at all.
TEST_F(Stores, CreateQuestionsStoresAllInOrderOrNone) {
  std::vector<model::Question> qs;
  // Titles hold quotes, a backslash and a multibyte character, which the one statement must carry
  // unchanged.
  for (int i = 0; i < 1000; i++) {
    qs.push_back(model::Question{.QuizId = model::QuizId(7), .Title = "Вопрос \"" + std::to_string(i) + "\" \\ ✓", .Type = "text",
                                 .Page = 65538 + i % 3, .Content = "{}", .Session = "gc", .Auditory = 12});
  }
  // Four copies differ in one field each; the second check reads these four back.
  qs[1].Description = "описание";
  qs[2].ParentIds = {1, 2};
  qs[3].Type = "file";
  qs[3].Required = true;
  ASSERT_TRUE(dal_->Questions().CreateQuestions(ctx_, qs).ok());
  // Each copy has its own row's id: read back by id, the titles come in order.
  std::string ids = "{", titles;
  for (size_t i = 0; i < qs.size(); i++) {
    ids += (i ? "," : "") + std::to_string(qs[i].Id);
    titles += (i ? "|" : "") + qs[i].Title;
    EXPECT_FALSE(qs[i].CreatedAt.IsZero());
  }
  // WITH ORDINALITY keeps the array's order, so matching titles show each copy got its own row's
  // id, in order.
  EXPECT_EQ(db_.One("SELECT string_agg(q.title, '|' ORDER BY u.n) FROM unnest($1::bigint[]) WITH ORDINALITY AS u(id, n) "
                    "JOIN question q ON q.id = u.id",
                    {ids + "}"}),
            titles);
  // An unset description is stored as an empty string: a NULL would make the whole concatenation
  // NULL and drop it from string_agg. Empty parent ids read as {}.
  EXPECT_EQ(db_.One("SELECT string_agg(description || ' ' || page || ' ' || parent_ids::text || ' ' || "
                    "questiontype || ' ' || required || ' ' || auditory || ' ' || session, '|' ORDER BY id) "
                    "FROM question WHERE id = ANY($1::bigint[])",
                    {"{" + std::to_string(qs[0].Id) + "," + std::to_string(qs[1].Id) + "," + std::to_string(qs[2].Id) +
                     "," + std::to_string(qs[3].Id) + "}"}),
            " 2 {} text false 12 gc|описание 3 {} text false 12 gc| 4 {1,2} text false 12 gc| 2 {} file true 12 gc");

  // One bad row stores none of them.
  const std::string count = db_.One("SELECT count(*) FROM question");
  // The first row is valid, yet the bad type of the second stores neither.
  std::vector<model::Question> bad{model::Question{.QuizId = model::QuizId(7), .Type = "text"},
                                   model::Question{.QuizId = model::QuizId(7), .Type = "no-such-type"}};
  EXPECT_FALSE(dal_->Questions().CreateQuestions(ctx_, bad).ok());
  // A title with these bytes fails with the bad-data kind.
  std::vector<model::Question> broken{model::Question{.QuizId = model::QuizId(7), .Title = std::string("\xff\xfe"), .Type = "text"}};
  auto st = dal_->Questions().CreateQuestions(ctx_, broken);
  EXPECT_EQ(base::KindOf(st), base::ErrorKind::kBadData) << st;
  // After both failed batches the question count is unchanged.
  EXPECT_EQ(db_.One("SELECT count(*) FROM question"), count);
}

TEST_F(Stores, MapQuestionsOrdersByPageAndDropsResults) {
  auto question = [&](const std::string& title, const std::string& page, const std::string& type) {
    return std::stoull(testsupport::InsertQuestion(db_, {.quiz = "1", .title = title, .page = page, .type = type}));
  };
  // Titles of one and two spaces on pages 2 and 3, and a named one on page 1.
  uint64_t p2 = question(" ", "2", "text"), p1 = question("Имя", "1", "text"), p3 = question("  ", "3", "text");
  // A result question, whose answer must not appear in the map.
  uint64_t res = question("Итог", "0", "result");
  std::vector<model::ResultAnswer> answers{{.QuestionID = p2, .AnswerID = 100},
                                           {.QuestionID = res, .AnswerID = 101},
                                           {.QuestionID = p1, .AnswerID = 102},
                                           {.QuestionID = p3, .AnswerID = 103}};
  // Answers come back ordered by their questions' pages, and Titles are keyed by answer id.
  auto m = dal_->Questions().GetMapQuestions(ctx_, answers);
  ASSERT_TRUE(m.ok()) << m.status();
  std::vector<uint64_t> order;
  for (const auto& a : m->Answers) order.push_back(a.AnswerID);
  // 102 (page 1), 100 (page 2), 103 (page 3); 101, the result answer, is dropped.
  EXPECT_EQ(order, (std::vector<uint64_t>{102, 100, 103}));
  // The one-space title is replaced by the default title, while the two-space title is kept as it
  // is.
  EXPECT_EQ(m->Titles, (std::map<uint64_t, std::string>{{100, "Вопрос без заголовка"}, {102, "Имя"}, {103, "  "}}));

  answers.push_back({.QuestionID = 999999, .AnswerID = 104});
  // An answer to an unknown question fails the whole call with no rows.
  EXPECT_TRUE(dal::IsNoRows(dal_->Questions().GetMapQuestions(ctx_, answers).status()));
  // An empty list succeeds with no answers.
  EXPECT_TRUE(dal_->Questions().GetMapQuestions(ctx_, {})->Answers.empty());
}

TEST_F(Stores, QuestionListWithParentsAndCount) {
  std::string parent = testsupport::InsertQuiz(db_, {.owner = "o"});
  // The child quiz names the parent in parent_ids, so the parent's questions join the child's
  // list.
  std::string child = testsupport::InsertQuiz(db_, {.owner = "o", .more = {{"parent_ids", "{" + parent + "}"}}});
  for (const auto& [quiz, page, title] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {parent, "2", "родительский"}, {child, "1", "первый"}, {child, "3", "третий"}}) {
    testsupport::InsertQuestion(db_, {.quiz = quiz, .title = title, .page = page});
  }
  // Neither the deleted question nor the one with auditory 5 is counted: Count is 3.
  testsupport::InsertQuestion(db_, {.quiz = child, .page = "0", .more = {{"deleted", "true"}}});
  testsupport::InsertQuestion(db_, {.quiz = child, .page = "0", .more = {{"auditory", "5"}}});

  // Limit 2 keeps pages 1 and 2 of the three, across both quizzes, while Count still reports all
  // three.
  auto l = dal_->Questions().GetQuestionList(ctx_, {.Limit = 2, .QuizId = model::QuizId(std::stoull(child))});
  ASSERT_TRUE(l.ok()) << l.status();
  EXPECT_EQ(l->Count, 3u);
  ASSERT_EQ(l->Questions.size(), 2u);
  EXPECT_EQ(l->Questions[0].Title, "первый");
  EXPECT_EQ(l->Questions[1].Title, "родительский");
  // The parent's question keeps its own quiz id and has no parent ids.
  EXPECT_EQ(l->Questions[1].QuizId, model::QuizId(std::stoull(parent)));
  EXPECT_TRUE(l->Questions[1].ParentIds.empty());

  auto search = dal_->Questions().GetQuestionList(
      ctx_, {.Limit = 10, .QuizId = model::QuizId(std::stoull(child)), .Search = "третий", .QType = "text"});
  ASSERT_TRUE(search.ok()) << search.status();
  EXPECT_EQ(search->Count, 1u);
  // A search string holding "&" and "|" makes the call fail.
  EXPECT_FALSE(dal_->Questions().GetQuestionList(ctx_, {.Limit = 10, .Search = "a & | b"}).ok());
}

}  // namespace
