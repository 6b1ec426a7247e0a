// Local stand-ins of the outside services for the demo: the mail API (HTTP)
// and the customer service (gRPC). Writes their addresses to the file named
// by the first argument, then prints what they receive (and keeps each mail
// as an HTML file beside it) until SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/customer_standin.h"
#include "tests/support/http_stand_in.h"

namespace {
std::atomic<bool> stop{false};
void OnSignal(int) { stop = true; }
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
  {
    std::ofstream out(file.string() + ".tmp");
    out << "API_URL=" << mail.URL("/v1/smtp/send") << "\n"
        << "CUSTOMER_MICROSERVICE_RPC_URL=" << customer.Address() << "\n";
  }
  std::filesystem::rename(file.string() + ".tmp", file);
  size_t mails = 0, histories = 0;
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
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}
