// Local stand-ins of the outside services, for the demo and for trying the
// service by hand:
//
//   devstack serve <address file>   the mail API (HTTP), the customer service
//                                   (gRPC), GigaChat (HTTPS, with a CA of its
//                                   own) and a Kafka broker with the tariff and
//                                   rewriting topics; their settings go to the
//                                   address file, each received mail to the
//                                   outbox folder beside it, and a line per
//                                   mail or history entry to standard output,
//                                   until SIGINT or SIGTERM.
//   devstack publish tariff <user id> <privilege id> <amount> [service key]
//   devstack publish gigachat '<task JSON>'
//                                   publish to the running devstack (its
//                                   address file: DEVSTACK_ENV, or
//                                   build/demo/devstack.env).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/model/tariff/models.pb.h"
#include "nlohmann/json.hpp"
#include "tests/support/customer_standin.h"
#include "tests/support/gigachat_replies.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/https_stand_in.h"
#include "tests/support/kafka_broker.h"
#include "tests/support/kafka_group.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDefaultEnv[] = "build/demo/devstack.env";

std::atomic<bool> stop{false};
void OnSignal(int) { stop = true; }

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// KEY=VALUE lines of an address file.
std::map<std::string, std::string> ReadEnvFile(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// GigaChat's two endpoints: a token for 30 minutes, and a rewrite that puts
// the audience in front of the title and the description ("для 18-25
// женский пол: ..."), so that a rewritten question is easy to tell apart.
void ServeGigaChat(testsupport::HttpsStandIn& api) {
  api.Handle("/api/v2/oauth", [](const testsupport::RecordedRequest&) {
    auto expires = std::chrono::system_clock::now() + std::chrono::minutes(30);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count();
    return testsupport::StandInReply{200, testsupport::GigaChatToken("devstack-token", ms)};
  });
  // DEVSTACK_CHAT_RATE_LIMIT=N: the first N chat requests are answered 429
  // with "Retry-After: 2", for trying how the service waits them out.
  static std::atomic<long> rateLimited{std::atol(EnvOr("DEVSTACK_CHAT_RATE_LIMIT", "0").c_str())};
  api.Handle("/api/v1/chat/completions", [](const testsupport::RecordedRequest& r) {
    if (rateLimited.fetch_sub(1) > 0) {
      std::printf("GigaChat: 429 Too Many Requests for \"%s\"\n", testsupport::GigaChatAskedTitle(r).c_str());
      std::fflush(stdout);
      return testsupport::StandInReply{429, R"({"status":429,"message":"Too Many Requests"})", "application/json",
                                       {{"Retry-After", "2"}}};
    }
    // "<age> <sex> пол.\n<title>\n<description>"
    std::string user = testsupport::GigaChatUserText(r);
    std::string audience = user.substr(0, user.find('\n'));
    if (!audience.empty() && audience.back() == '.') audience.pop_back();
    std::string description;
    if (auto second = user.find('\n', user.find('\n') + 1); second != std::string::npos) {
      description = user.substr(second + 1);
    }
    const std::string prefix = "для " + audience + ": ";
    std::string rewrite = nlohmann::json{{"title", prefix + testsupport::GigaChatAskedTitle(r)},
                                         {"description", prefix + description}}
                              .dump();
    return testsupport::StandInReply{200, testsupport::GigaChatAnswer(rewrite)};
  });
}

int Serve(const fs::path& file) {
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  const std::string tariffTopic = EnvOr("KAFKA_TOPIC_TARIFF", "tariff");
  const std::string gigachatTopic = EnvOr("KAFKA_TOPIC_GIGA_CHAT", "gigachat");
  testsupport::HttpStandIn mail;
  // DEVSTACK_MAIL_DELAY_MS=N: the mail API answers each request after N ms,
  // for trying a slow peer (and a kill in the middle of a scan) by hand.
  mail.Delay(std::chrono::milliseconds(std::atol(EnvOr("DEVSTACK_MAIL_DELAY_MS", "0").c_str())));
  testsupport::CustomerStandin customer;
  testsupport::TestBroker broker;
  broker.CreateTopic(tariffTopic);
  broker.CreateTopic(gigachatTopic);
  // The consumers join their groups at their first polls, one period after
  // start: with a committed position they read what was published before.
  testsupport::CommitTopicEnd(broker, "zarvo1", tariffTopic);
  testsupport::CommitTopicEnd(broker, "gigachat1", gigachatTopic);

  const fs::path dir = file.parent_path();
  testsupport::HttpsStandIn gigachat(dir / "gigachat");
  ServeGigaChat(gigachat);
  const fs::path outbox = dir / "outbox";
  fs::create_directories(outbox);
  {
    std::ofstream out(file.string() + ".tmp");
    out << "API_URL=" << mail.URL("/v1/smtp/send") << "\n"
        << "CUSTOMER_MICROSERVICE_RPC_URL=" << customer.Address() << "\n"
        << "KAFKA_BROKERS=" << broker.bootstrap() << "\n"
        << "KAFKA_TOPIC_TARIFF=" << tariffTopic << "\n"
        << "KAFKA_TOPIC_GIGA_CHAT=" << gigachatTopic << "\n"
        << "GIGA_CHAT_OAUTH_URL=" << gigachat.URL("/api/v2/oauth") << "\n"
        << "GIGA_CHAT_API_BASE_URL=" << gigachat.URL("/api/v1") << "\n"
        << "GIGA_CHAT_API_AUTH_KEY=ZGV2c3RhY2s6a2V5\n"
        << "GIGA_CHAT_CA_FILE=" << gigachat.ca_file() << "\n";
  }
  fs::rename(file.string() + ".tmp", file);
  std::printf("devstack: mail API %s, customer service %s, Kafka %s (topics %s, %s), GigaChat %s; outbox %s\n",
              mail.URL("/v1/smtp/send").c_str(), customer.Address().c_str(), broker.bootstrap().c_str(),
              tariffTopic.c_str(), gigachatTopic.c_str(), gigachat.URL().c_str(), outbox.c_str());
  std::fflush(stdout);

  size_t mails = 0, histories = 0, rewrites = 0;
  std::ofstream historyLog(dir / "history.jsonl", std::ios::app);
  // <dir>/mail-reply, while it exists, says what the mail API answers instead
  // of 200, for trying a refusing or failing peer by hand: a line "<status>"
  // for every request, a line "<status> <address>" for the requests to that
  // recipient. Removed, every request is answered 200 again.
  const fs::path replyFile = dir / "mail-reply";
  std::string replyRules;
  std::set<std::string> repliedTo;
  while (!stop) {
    std::string rules;
    if (std::ifstream in(replyFile); in) rules.assign(std::istreambuf_iterator<char>(in), {});
    if (rules != replyRules) {
      replyRules = rules;
      mail.Reply(200);
      for (const auto& to : repliedTo) mail.ReplyTo(to, 0);
      repliedTo.clear();
      std::istringstream lines(rules);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        int status = 0;
        std::string to;
        if (!(words >> status) || status < 100 || status > 599) continue;
        if (words >> to) {
          mail.ReplyTo(to, status);
          repliedTo.insert(to);
        } else {
          mail.Reply(status, "devstack: answered as mail-reply says");
        }
      }
      std::printf("devstack: mail API answers %s\n", rules.empty() ? "200" : ("as mail-reply says: " + rules).c_str());
    }
    auto reqs = mail.Requests();
    for (; mails < reqs.size(); mails++) {
      const auto& r = reqs[mails];
      const std::string n = std::to_string(mails + 1);
      std::ofstream(outbox / (n + ".html")) << r.Field("html");
      nlohmann::json meta = {{"from", r.Field("from")}, {"to", r.Field("to")}, {"subject", r.Field("subject")}};
      nlohmann::json headers = nlohmann::json::object();
      for (const auto& [k, v] : r.headers) {
        if (k == "Authorization") continue;  // the mail API key stays out of files
        // httplib adds the connection's ends as headers; the client sent none of them
        if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT") continue;
        headers[k] = v;
      }
      meta["headers"] = headers;
      std::ofstream(outbox / (n + ".json")) << meta.dump(2) << "\n";
      std::printf("devstack: mail %s to=%s subject=\"%s\" -> %s\n", n.c_str(), r.Field("to").c_str(),
                  r.Field("subject").c_str(), (outbox / (n + ".html")).c_str());
    }
    auto hist = customer.Received();
    for (; histories < hist.size(); histories++) {
      const auto& h = hist[histories];
      historyLog << nlohmann::json{{"UserID", h.UserID}, {"Key", h.Key}, {"Comment", h.Comment}}.dump() << "\n";
      historyLog.flush();
      std::printf("devstack: history user=%s key=%s comment=\"%s\"\n", h.UserID.c_str(), h.Key.c_str(),
                  h.Comment.c_str());
    }
    auto asked = gigachat.Requests("/api/v1/chat/completions");
    for (; rewrites < asked.size(); rewrites++) {
      std::string user = testsupport::GigaChatUserText(asked[rewrites]);
      for (auto& c : user) c = c == '\n' ? '|' : c;
      std::printf("devstack: gigachat asked to rewrite \"%s\"\n", user.c_str());
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

int Publish(int argc, char** argv) {
  const fs::path file = EnvOr("DEVSTACK_ENV", kDefaultEnv);
  auto env = ReadEnvFile(file);
  if (env["KAFKA_BROKERS"].empty()) {
    std::fprintf(stderr, "devstack publish: no running devstack (%s has no KAFKA_BROKERS)\n", file.c_str());
    return 1;
  }
  const std::string what = argv[2];
  std::string topic, value;
  if (what == "tariff" && (argc == 6 || argc == 7)) {
    char* end = nullptr;
    unsigned long long amount = std::strtoull(argv[5], &end, 10);
    if (end == argv[5] || *end != '\0' || argv[5][0] == '-') {  // strtoull takes "-3" as a huge number
      std::fprintf(stderr, "devstack publish: amount must be a whole number, not %s\n", argv[5]);
      return 2;
    }
    tariff::TariffMessage m;
    m.set_userid(argv[3]);
    auto* p = m.add_privileges();
    p->set_privilegeid(argv[4]);
    p->set_servicekey(argc == 7 ? argv[6] : "zarvo");
    p->set_amount(amount);
    topic = env["KAFKA_TOPIC_TARIFF"];
    value = m.SerializeAsString();
  } else if (what == "gigachat" && argc == 4) {
    topic = env["KAFKA_TOPIC_GIGA_CHAT"];
    value = argv[3];
  } else {
    std::fprintf(stderr,
                 "usage: devstack publish tariff <user id> <privilege id> <amount> [service key]\n"
                 "       devstack publish gigachat '<task JSON>'\n");
    return 2;
  }
  try {
    testsupport::Produce(env["KAFKA_BROKERS"], topic, value);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devstack publish: %s\n", e.what());
    return 1;
  }
  std::printf("devstack: published to %s (%zu bytes)\n", topic.c_str(), value.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve" && argc == 3) return Serve(argv[2]);
  if (cmd == "publish" && argc >= 3) return Publish(argc, argv);
  std::fprintf(stderr,
               "usage: devstack serve <address file>\n"
               "       devstack publish tariff <user id> <privilege id> <amount> [service key]\n"
               "       devstack publish gigachat '<task JSON>'\n");
  return 2;
}
