// Mail delivery against a local stand-in of the mail API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/context.h"
#include "common/clients/smtp.h"
#include "nlohmann/json.hpp"
#include "service/senders/content.h"
#include "service/senders/templates.h"
#include "service/senders/lead_sender.h"
#include "tests/support/http_stand_in.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Builds a mail client aimed at the path of the local API server. It takes the key as given, so an
// empty key can be tested.
std::shared_ptr<clients::SmtpClient> Client(const testsupport::HttpStandIn& api, std::string key = "secret-key") {
  return clients::NewSmtpClient(clients::Deps{
      .SmtpApiUrl = api.URL("/v1/smtp/send"),
      .SmtpSender = "noreply@mail.zarvo.ru",
      .ApiKey = std::move(key),
      // A client of its own closes its connections with the test, so the stand-in stops at once.
      .HttpClient = std::make_shared<base::HttpClient>(),
  });
}

// The body contains CRLF and a leading "--", which must arrive in the html field unchanged despite
// the multipart framing.
TEST(SmtpClient, PostsTheFourFieldsAsMultipartForm) {
  testsupport::HttpStandIn api;
  auto client = Client(api);
  auto st = client->MailSender(base::Context::Background(),
                               {.To = "owner@example.com", .Subject = "Тема", .HtmlBody = "<p>Привет</p>\r\n--x"});
  ASSERT_TRUE(st.ok()) << st;
  ASSERT_TRUE(client->MailSender(base::Context::Background(), {.To = "b@example.com", .Subject = "2", .HtmlBody = "2"}).ok());

  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/smtp/send");
  // The boundary is 60 lower-case hex characters, and the Content-Type header must name that same
  // boundary.
  EXPECT_TRUE(std::regex_match(r.boundary, std::regex("[0-9a-f]{60}"))) << r.boundary;
  EXPECT_EQ(r.Header("Content-Type"), "multipart/form-data; boundary=" + r.boundary);
  // The key is sent as the raw Authorization value, with nothing in front of it.
  EXPECT_EQ(r.Header("Authorization"), "secret-key");
  EXPECT_TRUE(r.plain_fields);
  EXPECT_THAT(r.FieldNames(), UnorderedElementsAre("from", "to", "subject", "html"));
  EXPECT_EQ(r.Field("from"), "noreply@mail.zarvo.ru");
  EXPECT_EQ(r.Field("to"), "owner@example.com");
  EXPECT_EQ(r.Field("subject"), "Тема");
  EXPECT_EQ(r.Field("html"), "<p>Привет</p>\r\n--x");

  // The second message gets a new boundary but arrives from the same client port, so one kept
  // connection carried both requests.
  EXPECT_NE(reqs[1].boundary, r.boundary);        // a fresh boundary per message
  EXPECT_EQ(reqs[1].remote_port, r.remote_port);  // the connection is reused
}

// An empty key sends no Authorization header at all. Attachments go in one extra "files" field as
// a JSON array of name and body.
TEST(SmtpClient, SendsAttachmentsAsJSONAndNoAuthorizationWithoutKey) {
  testsupport::HttpStandIn api;
  auto client = Client(api, "");
  ASSERT_TRUE(client->MailSender(base::Context::Background(),
                                 {.To = "a@b.c", .Subject = "s", .HtmlBody = "h",
                                  .Attachments = {{.Name = "a.txt", .Data = "x"}}})
                  .ok());
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_TRUE(reqs[0].plain_fields);
  EXPECT_THAT(reqs[0].FieldNames(), UnorderedElementsAre("from", "to", "subject", "html", "files"));
  EXPECT_EQ(nlohmann::json::parse(reqs[0].Field("files")),
            nlohmann::json::parse(R"([{"name":"a.txt","body":"x"}])"));
}

// Any 2xx is success. Of the other replies only those that fault the request
// itself are bad data; a refusal (a rotated key, a moved URL, a redirect) is
// our settings' or the peer's fault, and like an outage keeps the message.
TEST(SmtpClient, RepliesByStatus) {
  // One server replies to every case. Each case sets the next reply and uses a new client, so the
  // outcome of one case cannot carry into the next.
  testsupport::HttpStandIn api;
  const struct {
    int status;
    std::optional<base::ErrorKind> kind;  // none: success
  } cases[] = {{200, std::nullopt},
               {201, std::nullopt},
               {202, std::nullopt},
               {400, base::ErrorKind::kBadData},
               {413, base::ErrorKind::kBadData},
               {422, base::ErrorKind::kBadData},
               {401, base::ErrorKind::kRefused},
               {403, base::ErrorKind::kRefused},
               {404, base::ErrorKind::kRefused},
               {405, base::ErrorKind::kRefused},
               {301, base::ErrorKind::kRefused},
               {308, base::ErrorKind::kRefused},
               {408, base::ErrorKind::kTimeout},
               {429, base::ErrorKind::kRateLimited},
               {500, base::ErrorKind::kOutcomeUnknown},
               {502, base::ErrorKind::kOutcomeUnknown},
               {504, base::ErrorKind::kOutcomeUnknown},
               {501, base::ErrorKind::kServerError},
               {503, base::ErrorKind::kServerError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    api.Reply(c.status, "why");
    auto st = Client(api)->MailSender(base::Context::Background(), {.To = "a@b.c", .Subject = "s", .HtmlBody = "h"});
    EXPECT_EQ(base::KindOf(st), c.kind) << st;
    if (!c.kind) continue;
    // Every failure message has the same form: the status code, then the reply body.
    EXPECT_EQ(std::string(st.message()),
              "the SMTP service returned an error: " + std::to_string(c.status) + " Response body: why");
    // Only bad data is final. Every other failing status leaves the message to be sent later.
    EXPECT_EQ(base::RetryLater(st), c.kind != base::ErrorKind::kBadData);
  }
}

// Recipient and subject are one line each whatever they hold, and an error
// reply goes into the error only as a short prefix.
TEST(SmtpClient, HeaderFieldsStayOneLineAndErrorBodiesAreCut) {
  // Each CR and each LF becomes a space, so "\r\n" turns into two spaces and a trailing "\n" into
  // one. Recipient and subject always stay a single line.
  testsupport::HttpStandIn api;
  auto client = Client(api);
  ASSERT_TRUE(client
                  ->MailSender(base::Context::Background(),
                               {.To = "a@b.c\r\nBcc: x@evil.test", .Subject = "Тема\r\nBcc: y@evil.test\n", .HtmlBody = "h"})
                  .ok());
  auto r = api.Requests().at(0);
  EXPECT_EQ(r.Field("to"), "a@b.c  Bcc: x@evil.test");
  EXPECT_EQ(r.Field("subject"), "Тема  Bcc: y@evil.test ");

  // A 20000-byte error body must shrink to a short prefix followed by a note of its full length,
  // keeping the whole message under 400 bytes.
  api.Reply(400, std::string(20000, 'x'));
  auto st = client->MailSender(base::Context::Background(), {.To = "a@b.c", .Subject = "s", .HtmlBody = "h"});
  EXPECT_LT(st.message().size(), 400u) << st;
  EXPECT_THAT(std::string(st.message()), HasSubstr("... (20000 bytes)"));
}

// Exactly one bare address is accepted. Lists, display names, line breaks, spaces, quoted local
// parts, doubled or misplaced dots and hosts without a dot are refused.
TEST(IsMailAddress, OneWellFormedAddressOnly) {
  for (const char* ok : {"resp@example.com", "a.b+tag@mail.example.org", "иван@почта.рф", "x@a.b"}) {
    EXPECT_TRUE(senders::IsMailAddress(ok)) << ok;
  }
  for (const char* bad : {"", "resp", "@example.com", "resp@", "resp@localhost", "a@b.c,c@d.e", "a@b.c;c@d.e",
                          "Name <a@b.c>", "a@b.c\r\nBcc: x@y.z", "a b@c.d", "a@@b.c", "a@b@c.d", "a@.b.c", "a@b.c.",
                          "a@b..c", "\"a\"@b.c", "a@b.c\n"}) {
    EXPECT_FALSE(senders::IsMailAddress(bad)) << bad;
  }
  // A 250-character local part is refused even though the address is otherwise well formed.
  EXPECT_FALSE(senders::IsMailAddress(std::string(250, 'a') + "@b.cd"));
}

// The server is destroyed at the end of the inner block, so its URL points at a port where nothing
// listens.
TEST(SmtpClient, RefusedConnectionGivesTheTransportError) {
  std::string url;
  {
    testsupport::HttpStandIn gone;
    url = gone.URL("/v1/smtp/send");
  }
  // No HttpClient is passed here, so the client uses whatever the factory provides by default.
  auto client = clients::NewSmtpClient({.SmtpApiUrl = url, .SmtpSender = "s@x", .ApiKey = "k"});
  auto st = client->MailSender(base::Context::Background(), {.To = "a@b.c", .Subject = "s", .HtmlBody = "h"});
  ASSERT_FALSE(st.ok());
  // A transport failure is reported as the method and the quoted URL followed by the cause, never
  // as a reply status.
  EXPECT_THAT(std::string(st.message()), StartsWith("Post \"" + url + "\": "));
  EXPECT_THAT(std::string(st.message()), Not(HasSubstr("returned an error")));
}

// A failed send says whether the mail may have gone out: a connection never
// made sent nothing; a request sent whole whose reply never came (here after
// the client's time-out) may have been carried out.
TEST(SmtpClient, TransportFailuresSayWhetherTheRequestWentOut) {
  // Hold makes the live server accept requests and not answer them. The 300 ms timeout then ends
  // the wait for a reply that never comes.
  testsupport::HttpStandIn api;
  std::string goneURL;
  {
    testsupport::HttpStandIn gone;
    goneURL = gone.URL("/v1/smtp/send");
  }
  api.Hold(true);
  const struct {
    std::string url;
    base::ErrorKind kind;
  } cases[] = {{goneURL, base::ErrorKind::kUnavailable}, {api.URL("/v1/smtp/send"), base::ErrorKind::kOutcomeUnknown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = clients::NewSmtpClient({.SmtpApiUrl = c.url,
                                          .SmtpSender = "s@x",
                                          .HttpClient = std::make_shared<base::HttpClient>(),
                                          .Timeout = std::chrono::milliseconds(300)});
    auto st = client->MailSender(base::Context::Background(), {.To = "a@b.c", .Subject = "s", .HtmlBody = "h"});
    EXPECT_EQ(base::KindOf(st), c.kind) << st;
    EXPECT_TRUE(base::RetryLater(st));
  }
  api.Hold(false);
}

// The API does not answer: the send ends with its context, well before the
// client's own time-out would end it.
TEST(SmtpClient, GivesUpWhenTheContextEnds) {
  testsupport::HttpStandIn api;
  api.Hold(true);
  auto client = Client(api);
  const clients::Message msg{.To = "a@b.c", .Subject = "s", .HtmlBody = "h"};
  // Both sends must end in under a third of the client's own timeout, which shows the context
  // ended them.
  const auto wellBefore = clients::kMailRequestTimeout / 3;

  // A 100 ms deadline must end the send as deadline exceeded.
  auto [deadline_ctx, cancel_deadline] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  absl::Status st = client->MailSender(deadline_ctx, msg);
  EXPECT_TRUE(absl::IsDeadlineExceeded(st)) << st;
  EXPECT_LT(std::chrono::steady_clock::now() - start, wellBefore);
  cancel_deadline();

  auto [cancel_ctx, cancel] = base::WithCancel(base::Context::Background());
  // The canceller waits until the server has counted one more arrival, so the cancel lands while
  // the request is waiting for its answer. The jthread joins when the test ends.
  std::jthread canceller([&api, arrived = api.Arrived(), cancel = cancel] {
    if (api.WaitArrived(arrived + 1)) cancel();  // once the request waits for its answer
  });
  start = std::chrono::steady_clock::now();
  st = client->MailSender(cancel_ctx, msg);
  EXPECT_TRUE(absl::IsCancelled(st)) << st;
  EXPECT_LT(std::chrono::steady_clock::now() - start, wellBefore);
}

// The template data holds markup. The sent html must show the theme in typographic quotes with its
// tags removed, keep the name's text while removing the script tags, and leave the caller's
// LeadData unchanged.
TEST(MailLeadSender, RendersStrippedDataAndSendsIt) {
  testsupport::HttpStandIn api;
  auto sender = senders::NewMailLeadSender(Client(api));
  EXPECT_EQ(sender->Name(), "mail");

  senders::LeadData lead;
  lead.To = "owner@example.com";
  lead.Subject = "Новая заявка";
  lead.Template = std::string(senders::toClientTemplate);
  lead.TemplateData.QuizConfig.Theme = "<b>Ремонт</b>";
  lead.TemplateData.AnswerContent.Name = "<script>x</script>Анна";
  lead.TemplateData.QuizID = 7;
  ASSERT_TRUE(sender->SendLead(base::Context::Background(), lead).ok());

  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Field("to"), "owner@example.com");
  EXPECT_EQ(reqs[0].Field("subject"), "Новая заявка");
  const std::string html = reqs[0].Field("html");
  EXPECT_THAT(html, HasSubstr("“Ремонт”"));
  EXPECT_THAT(html, HasSubstr(">x\nАнна</td>"));
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  EXPECT_EQ(lead.TemplateData.QuizConfig.Theme, "<b>Ремонт</b>");
}

// An unclosed section makes rendering fail with a template error, and no request is made.
TEST(MailLeadSender, SendsNothingWhenTheTemplateFails) {
  testsupport::HttpStandIn api;
  auto sender = senders::NewMailLeadSender(Client(api));
  senders::LeadData lead;
  lead.To = "owner@example.com";
  lead.Template = "{{#AllAnswers}}unclosed";
  auto st = sender->SendLead(base::Context::Background(), lead);
  EXPECT_THAT(std::string(st.message()), StartsWith("error parsing template: "));
  EXPECT_TRUE(api.Requests().empty());
}

}  // namespace
