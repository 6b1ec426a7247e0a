// Decoding of queued answers and round trips through the pool.
// The pool benchmarks need ZARVO_TEST_PG_URL (a throwaway server, as ./run test starts).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "common/dal/dal.h"
#include "common/model/model.h"
#include "tests/support/pgdb.h"
#include "tests/support/seed.h"

namespace {

// A queued answer in JSON whose content field holds a second JSON object escaped as a string, with
// several values in non-ASCII text, so each decode meets string escapes and multi-byte UTF-8.
constexpr char kAnswer[] = R"({"Id":123,"content":"{\"name\":\"Анна\",\"email\":\"a@x.ru\",\"phone\":\"+79990000000\",)"
                           R"(\"customs\":{\"Город\":\"Казань\"}}","question_id":42,"QuizId":7,"Fingerprint":"fp",)"
                           R"("Session":"s-1","Result":true,"CreatedAt":"2026-12-15T14:30:05.25+03:00","new":true,)"
                           R"("Email":"","DeviceType":"mobile","Device":"iPhone","Browser":"Safari","IP":"1.2.3.4",)"
                           R"("OS":"iOS","Start":false,"Utm":{"utm_source":"ya","utm_medium":"cpc"},"Version":1})";

void BM_DecodeAnswer(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration decodes the same text; DoNotOptimize keeps the result live so the compiler
    // cannot drop the call.
    auto a = model::Decode<model::Answer>(kAnswer);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_DecodeAnswer);

struct Fixture {
  std::unique_ptr<testsupport::TestDB> db;
  std::unique_ptr<dal::DAL> dal;
};

Fixture* Shared() {
  // Built once on first use, even with several benchmark threads, and never freed; without
  // ZARVO_TEST_PG_URL it stays empty, so the pool benchmarks skip themselves.
  static Fixture* f = [] {
    auto* x = new Fixture;
    if (std::getenv("ZARVO_TEST_PG_URL") == nullptr) return x;
    x->db = std::make_unique<testsupport::TestDB>();
    x->dal = *dal::New(base::Context::Background(), x->db->URL(), nullptr);
    std::string quiz = testsupport::InsertQuiz(*x->db, {.owner = "o"});
    // Twenty questions spread over pages 0 to 4 (i % 5), each with one answer, all in the one
    // quiz.
    for (int i = 0; i < 20; ++i) {
      std::string q =
          testsupport::InsertQuestion(*x->db, {.quiz = quiz, .title = "Вопрос", .page = std::to_string(i % 5)});
      testsupport::InsertAnswer(*x->db, {.quiz = quiz, .question = q, .content = "ответ"});
    }
    return x;
  }();
  return f;
}

void BM_PoolSelect1(benchmark::State& state) {
  auto* f = Shared();
  if (!f->dal) return state.SkipWithError("ZARVO_TEST_PG_URL is not set");
  for (auto _ : state) {
    auto r = f->dal->Conn().Query(base::Context::Background(), "SELECT 1", {});
    // A failed query ends the benchmark with an error rather than timing a failure.
    if (!r.ok()) return state.SkipWithError("query failed");
  }
}
// Runs once on one thread and once on four, which all share the one pool from Shared.
BENCHMARK(BM_PoolSelect1)->Threads(1)->Threads(4);

// The lead worker's reads for one lead of 20 answers: the answers, then their titles and page order.
void BM_LeadReads(benchmark::State& state) {
  auto* f = Shared();
  if (!f->dal) return state.SkipWithError("ZARVO_TEST_PG_URL is not set");
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto answers = f->dal->Answers().GetAllAnswersByQuizID(ctx, "s-1");
    auto m = f->dal->Questions().GetMapQuestions(ctx, *answers);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_LeadReads);

}  // namespace

// Supplies main, which reads the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
