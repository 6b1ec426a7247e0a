// Local stand-ins of the outside services for the demo: the mail API (HTTP),
// the customer service (gRPC), GigaChat (HTTPS, with a CA of its own) and a
// Kafka broker with a question rewriting task for the seeded quiz. Writes their
// settings to the file named by the first argument, then prints what they
// receive (and keeps each mail as an HTML file beside it) until SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "nlohmann/json.hpp"
#include "tests/support/customer_standin.h"
#include "tests/support/gigachat_replies.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/https_stand_in.h"
#include "tests/support/kafka_broker.h"
#include "tests/support/kafka_group.h"

namespace {
std::atomic<bool> stop{false};
void OnSignal(int) { stop = true; }

constexpr char kGigaChatTopic[] = "gigachat-tasks";
// Rewrites the seeded quiz's questions for women of 25-34, read at the service's first poll.
constexpr char kDemoTask[] = R"({"id":1,"quiz_id":1,"sex":0,"age":"25-34","account_id":"demo-owner"})";

// GigaChat's two endpoints: a token for 30 minutes, and a rewrite that marks the title.
void ServeGigaChat(testsupport::HttpsStandIn& api) {
  api.Handle("/api/v2/oauth", [](const testsupport::RecordedRequest&) {
    auto expires = std::chrono::system_clock::now() + std::chrono::minutes(30);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count();
    return testsupport::StandInReply{200, testsupport::GigaChatToken("demo-token", ms)};
  });
  api.Handle("/api/v1/chat/completions", [](const testsupport::RecordedRequest& r) {
    std::string user = testsupport::GigaChatUserText(r);
    std::string audience = user.substr(0, user.find('\n'));
    std::string rewrite = nlohmann::json{{"title", testsupport::GigaChatAskedTitle(r) + " (" + audience + ")"},
                                         {"description", "Переформулировано для: " + audience}}
                              .dump();
    return testsupport::StandInReply{200, testsupport::GigaChatAnswer(rewrite)};
  });
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: devstack <address file>\n");
    return 2;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  testsupport::HttpStandIn mail;
  testsupport::CustomerStandin customer;
  std::filesystem::path file = argv[1];
  std::filesystem::path dir = file.parent_path();
  testsupport::HttpsStandIn gigachat(dir / "gigachat");
  ServeGigaChat(gigachat);
  testsupport::TestBroker broker;
  broker.CreateTopic(kGigaChatTopic);
  testsupport::CommitTopicEnd(broker, "gigachat1", kGigaChatTopic);
  broker.Produce(kGigaChatTopic, kDemoTask);
  {
    std::ofstream out(file.string() + ".tmp");
    out << "API_URL=" << mail.URL("/v1/smtp/send") << "\n"
        << "CUSTOMER_MICROSERVICE_RPC_URL=" << customer.Address() << "\n"
        << "KAFKA_BROKERS=" << broker.bootstrap() << "\n"
        << "KAFKA_TOPIC_GIGA_CHAT=" << kGigaChatTopic << "\n"
        << "GIGA_CHAT_OAUTH_URL=" << gigachat.URL("/api/v2/oauth") << "\n"
        << "GIGA_CHAT_API_BASE_URL=" << gigachat.URL("/api/v1") << "\n"
        << "GIGA_CHAT_API_AUTH_KEY=ZGVtbzprZXk=\n"
        << "GIGA_CHAT_CA_FILE=" << gigachat.ca_file() << "\n";
  }
  std::filesystem::rename(file.string() + ".tmp", file);
  size_t mails = 0, histories = 0, rewrites = 0;
  while (!stop) {
    auto reqs = mail.Requests();
    for (; mails < reqs.size(); mails++) {
      const auto& r = reqs[mails];
      auto html = dir / ("mail-" + std::to_string(mails + 1) + ".html");
      std::ofstream(html) << r.Field("html");
      std::printf("devstack: mail to=%s subject=\"%s\" -> %s\n", r.Field("to").c_str(),
                  r.Field("subject").c_str(), html.c_str());
    }
    auto hist = customer.Received();
    for (; histories < hist.size(); histories++) {
      const auto& h = hist[histories];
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
