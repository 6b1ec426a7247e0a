// What the deployment files promise, against the running service: the
// dashboard's queries name only metrics the service exports, and the container
// image (built by ./run test around this build's binary) delivers a lead as a
// non-root user on a read-only root, answers its probes and stops on SIGTERM.
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "base/redis.h"
#include "tests/support/seed.h"
#include "tests/support/service_stack.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::EndpointPort;

constexpr uint64_t kRedisDB = testsupport::OwnRedisDB();
constexpr char kOwner[] = "owner-deploy";
constexpr char kOwnerMail[] = "owner@deploy.test";
// How long a test waits, beyond the service's period, for what the service
// does: ample on a busy machine (a container adds its own start).
constexpr auto kPatience = 90s;

class Deploy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Do(ctx_, {"FLUSHDB"}).ok()); }


  static int Status(int port, const std::string& path, std::string* body = nullptr) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    auto res = c.Get(path);
    if (!res) return 0;
    if (body) *body = res->body;
    return res->status;
  }

  // A command's exit status and what it printed (both streams).
  std::pair<int, std::string> Shell(const std::string& command) {
    const auto out = dir_ / "shell.txt";
    const int rc = std::system((command + " > " + out.string() + " 2>&1").c_str());
    std::stringstream said;
    said << std::ifstream(out).rdbuf();
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, said.str()};
  }

  // An owner with five paid leads and one lead of theirs in the queue.
  void QueueLead() {
    const std::string quiz = stack_.SeedAnsweredQuiz(kOwner, kOwnerMail);
    const std::string account = stack_.db.Insert("account", {{"user_id", kOwner}});
    testsupport::InsertPrivilege(stack_.db, {.account = account, .id = "quizCnt", .amount = 5});
    const std::string lead =
        testsupport::LeadJSON({.quiz = quiz, .form = {{"name", "Анна"}, {"email", "anna@deploy.test"}}});
    ASSERT_TRUE(redis_.Set(ctx_, "answer:lead-1", lead).ok());
  }

  base::Context ctx_ = base::Context::Background();
  base::Redis redis_{{.addr = testsupport::RedisAddr(), .db = kRedisDB}};
  testsupport::ServiceStack stack_{std::filesystem::temp_directory_path() / ("zarvo-" + testsupport::TestName()),
                                   kRedisDB};
  const std::filesystem::path& dir_ = stack_.dir();
};

// Every query of the dashboard parses and names only metric families that a
// scrape of the running service holds (deploy/check/dashboard.mjs).
TEST_F(Deploy, DashboardNamesOnlyScrapedMetrics) {
  auto service = stack_.Start({{"METRICS_ADDR", "127.0.0.1:0"}});
  ChildProcess& p = *service;
  ASSERT_TRUE(p.WaitFor("Metrics server listening", kPatience)) << p.Stderr();
  const int port = EndpointPort(p);
  ASSERT_GT(port, 0) << p.Stderr();
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] { return Status(port, "/readyz") == 200; }));
  std::string scrape;
  ASSERT_EQ(Status(port, "/metrics", &scrape), 200);
  std::ofstream(dir_ / "scrape.txt") << scrape;

  ASSERT_EQ(Shell("command -v node").first, 0) << "node is needed to check the dashboard (./run test installs it)";
  const std::string src = ZARVO_SOURCE_DIR;
  const auto [rc, said] = Shell("node " + src + "/deploy/check/dashboard.mjs " + src +
                                "/deploy/grafana/zarvo-worker.json " + (dir_ / "scrape.txt").string());
  EXPECT_EQ(rc, 0) << said;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(kPatience), 0) << p.Stderr();
}

// The image as an orchestrator runs it: the host's network, a read-only root,
// the settings in the environment. It answers its probes, delivers a queued
// lead, runs as the image's user, and `stop` (the image's STOPSIGNAL, then
// SIGKILL after 10 s) ends it with status 0: it stopped within its budget.
TEST_F(Deploy, ImageDeliversALeadAsNonRootOnAReadOnlyRootAndStops) {
  const char* image = std::getenv("ZARVO_TEST_IMAGE");
  const char* run = std::getenv("ZARVO_TEST_CONTAINER");
  if (image == nullptr || run == nullptr || *image == '\0' || *run == '\0') {
    const char* why = std::getenv("ZARVO_TEST_IMAGE_SKIP");
    GTEST_SKIP() << "the image was not run: "
                 << (why ? why : "ZARVO_TEST_IMAGE is not set (./run test builds the image and sets it)");
  }
  QueueLead();

  // ZARVO_TEST_CONTAINER: the engine's run command with the flags this host needs.
  std::vector<std::string> args;
  std::istringstream words(run);
  for (std::string w; words >> w;) args.push_back(w);
  const std::string engine = args.front();
  args.erase(args.begin());
  const std::string name = "zarvo-deploy-test-" + std::to_string(::getpid());
  for (const char* a : {"--rm", "--name", name.c_str(), "--network", "host", "--read-only"}) args.push_back(a);
  // The GigaChat stand-in's CA file, at the same path inside.
  args.push_back("--volume");
  args.push_back(dir_.string() + ":" + dir_.string() + ":ro");
  for (auto [k, v] : stack_.Env()) {
    if (k == "PATH") continue;
    if (k == "METRICS_ADDR") v = "127.0.0.1:0";
    args.push_back("--env");
    args.push_back(k + "=" + v);
  }
  args.push_back(image);
  const char* home = std::getenv("HOME");
  ChildProcess p(engine, {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", home ? home : "/root"}},
                 dir_.string(), args);

  ASSERT_TRUE(p.WaitFor("Metrics server listening", kPatience)) << p.Stderr();
  const int port = EndpointPort(p);
  ASSERT_GT(port, 0) << p.Stderr();
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] { return Status(port, "/readyz") == 200; })) << p.Stderr();
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] { return Status(port, "/healthz") == 200; })) << p.Stderr();

  // The lead mailed to its owner at the first scan.
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] { return !stack_.mail.Requests().empty(); })) << p.Stderr();
  const auto mailed = stack_.mail.Requests().front();
  EXPECT_EQ(mailed.Field("to"), kOwnerMail);
  EXPECT_EQ(mailed.Field("subject"), "Новая заявка с квиза");
  EXPECT_NE(mailed.Field("html").find("anna@deploy.test"), std::string::npos) << mailed.Field("html");

  // The service's process: the image's user, and a root it cannot write.
  const auto [inspected, pid] = Shell(engine + " inspect --format '{{.State.Pid}}' " + name);
  ASSERT_EQ(inspected, 0) << pid;
  const std::string proc = "/proc/" + pid.substr(0, pid.find_first_not_of("0123456789"));
  const auto [statusRead, status] = Shell("grep -E '^(Uid|Gid):' " + proc + "/status");
  ASSERT_EQ(statusRead, 0) << status;
  EXPECT_NE(status.find("Uid:\t10001\t10001\t10001\t10001"), std::string::npos) << status;
  EXPECT_NE(status.find("Gid:\t10001\t10001\t10001\t10001"), std::string::npos) << status;
  // mountinfo: "<id> <parent> <dev> <root> <mount point> <options> ..."; "/" read-only.
  const auto [mountsRead, root] = Shell("awk '$5 == \"/\" { print $6 }' " + proc + "/mountinfo");
  ASSERT_EQ(mountsRead, 0) << root;
  EXPECT_EQ(root.substr(0, 3), "ro,") << root;

  const auto [stopped, said] = Shell(engine + " stop --time 10 " + name);
  EXPECT_EQ(stopped, 0) << said;
  EXPECT_EQ(p.Wait(kPatience), 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Application has stopped"), std::string::npos) << p.Stderr();
}

}  // namespace
