// Tariff purchases through the consumer's granting step against the real
// PostgreSQL: each record decodes, validates, reads the account, and writes
// its privileges and the parked leads owed back in one transaction.
// Needs ZARVO_TEST_PG_URL (a throwaway server, as ./run test starts).
// Standard output (the diagnostic lines) goes to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/dal/dal.h"
#include "common/model/tariff/models.pb.h"
#include "service/privilegewc/kafka_worker.h"
#include "service/privilegewc/tariff.h"
#include "tests/support/kafka_broker.h"
#include "tests/support/pgdb.h"

namespace {

constexpr int kAccounts = 100;

struct Fixture {
  std::unique_ptr<testsupport::TestDB> db;
  std::unique_ptr<testsupport::TestBroker> broker;
  std::unique_ptr<dal::DAL> dal;
  base::ErrorQueue errq;
  std::unique_ptr<frame::Reporter> reporter;
  std::unique_ptr<privilegewc::KafkaConsumerWorker> worker;
  std::vector<std::string> records;  // one purchase per account
};

Fixture* Shared() {
  static Fixture* f = [] {
    auto* x = new Fixture;
    if (std::getenv("ZARVO_TEST_PG_URL") == nullptr) return x;
    x->db = std::make_unique<testsupport::TestDB>();
    x->dal = *dal::New(base::Context::Background(), x->db->URL(), nullptr);
    if (!x->dal->Requeues().EnsureTable(base::Context::Background()).ok()) return x;
    x->reporter = std::make_unique<frame::Reporter>(x->errq, nullptr);
    x->broker = std::make_unique<testsupport::TestBroker>();
    auto consumer = *base::kafka::Consumer::New({.brokers = x->broker->bootstrap(), .group = "bench", .topic = "t"});
    x->worker = std::make_unique<privilegewc::KafkaConsumerWorker>(
        privilegewc::Config{.ServiceKey = "zarvo"}, std::move(consumer), x->dal->Accounts(), *x->reporter);
    for (int i = 0; i < kAccounts; ++i) {
      std::string user = "bench-user-" + std::to_string(i);
      std::string acc = x->db->Insert("account", {{"user_id", user}});
      x->db->Exec("INSERT INTO privileges (privilegeid, account_id, privilege_name, amount) VALUES ('quizCnt', $1, 'n', 1)",
                  {acc});
      tariff::TariffMessage m;
      m.set_userid(user);
      for (const char* id : {"quizCnt", "quizUnlimTime"}) {
        auto* p = m.add_privileges();
        p->set_privilegeid(id);
        p->set_servicekey("zarvo");
        p->set_amount(1);
      }
      x->records.push_back(m.SerializeAsString());
    }
    return x;
  }();
  return f;
}

// One record: validation and granting, two privileges each (an update and,
// after the first round, a second update).
void BM_TariffRecord(benchmark::State& state) {
  auto* f = Shared();
  if (!f->worker) return state.SkipWithError("ZARVO_TEST_PG_URL is not set");
  auto ctx = base::Context::Background();
  // The diagnostic lines go to /dev/null while measuring; the report is printed after.
  std::fflush(stdout);
  int saved = dup(1), devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  size_t i = 0;
  for (auto _ : state) {
    auto valid = privilegewc::IsValidMessage(f->records[i++ % f->records.size()], "zarvo");
    absl::Status st = f->worker->processValidMessage(ctx, valid->privileges, valid->userID);
    if (!st.ok()) {
      state.SkipWithError(std::string(st.message()).c_str());
      break;
    }
  }
  dup2(saved, 1);
  close(saved);
  close(devnull);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TariffRecord)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
