#include "common/clients/smtp.h"

#include "base/errors.h"

#include <openssl/rand.h>

#include <array>
#include <random>
#include <utility>

#include "fmt/format.h"
#include "nlohmann/json.hpp"

namespace clients {

namespace {

// Quotes a form field name the way RFC 7578 readers expect.
std::string QuoteName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void AddField(std::string& body, const std::string& boundary, const std::string& name,
              const std::string& value) {
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"";
  body += QuoteName(name);
  body += "\"\r\n\r\n";
  body += value;
  body += "\r\n";
}

// A header-bound field (recipient, subject) on one line: control characters,
// CR and LF above all, become blanks, so no field value can add a header.
std::string OneLineField(const std::string& value) {
  std::string out = value;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// The start of an error reply, enough to tell what went wrong.
std::string BodyPrefix(const std::string& body) {
  if (body.size() <= kErrorBodyPrefix) return body;
  // Cut at a UTF-8 character boundary.
  size_t end = kErrorBodyPrefix;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) end--;
  return fmt::format("{}... ({} bytes)", body.substr(0, end), body.size());
}

}  // namespace

base::ErrorKind MailReplyKind(long status) {
  // Only a reply that faults the request itself says the message is bad: a
  // later try would be refused alike. Anything else (a rotated key, a moved
  // URL, a redirect, a peer failing or asking us to slow down) is the peer's
  // or our settings' fault, and the message is kept for a later try.
  switch (status) {
    case 400:
    case 413:
    case 422:
      return base::ErrorKind::kBadData;
    case 408:
      return base::ErrorKind::kTimeout;
    case 429:
      return base::ErrorKind::kRateLimited;
    case 501:
    case 503:
    case 505:
      return base::ErrorKind::kServerError;
    default:
      return status >= 500 ? base::ErrorKind::kOutcomeUnknown : base::ErrorKind::kRefused;
  }
}

std::string NewBoundary() {
  std::array<unsigned char, 30> buf{};
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    std::random_device rd;
    for (auto& b : buf) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  out.reserve(buf.size() * 2);
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

SmtpClient::SmtpClient(Deps deps)
    : smtpApiUrl(std::move(deps.SmtpApiUrl)),
      smtpSender(std::move(deps.SmtpSender)),
      apiKey(std::move(deps.ApiKey)),
      httpClient(deps.HttpClient ? std::move(deps.HttpClient) : base::HttpClient::Default()),
      timeout(deps.Timeout.count() > 0 ? deps.Timeout : std::chrono::milliseconds(kMailRequestTimeout)) {}

std::shared_ptr<SmtpClient> NewSmtpClient(Deps deps) { return std::make_shared<SmtpClient>(std::move(deps)); }

absl::Status SmtpClient::MailSender(const base::Context& ctx, const Message& msg) const {
  const std::string boundary = NewBoundary();
  std::string body;
  body.reserve(msg.HtmlBody.size() + msg.Subject.size() + msg.To.size() + 1024);
  AddField(body, boundary, "from", smtpSender);
  AddField(body, boundary, "to", OneLineField(msg.To));
  AddField(body, boundary, "subject", OneLineField(msg.Subject));
  AddField(body, boundary, "html", msg.HtmlBody);
  if (!msg.Attachments.empty()) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& a : msg.Attachments) files.push_back({{"name", a.Name}, {"body", a.Data}});
    // Invalid UTF-8 is written as U+FFFD rather than failing the message.
    AddField(body, boundary, "files", files.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  body += "--";
  body += boundary;
  body += "--\r\n";

  base::HttpRequest req;
  req.method = "POST";
  req.url = smtpApiUrl;
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  if (!apiKey.empty()) req.headers.emplace_back("Authorization", apiKey);
  req.body = std::move(body);
  req.timeout = timeout;
  req.max_body = kMaxMailReply;

  auto resp = httpClient->Do(ctx, req);
  if (!resp.ok()) return resp.status();
  if (resp->status >= 200 && resp->status < 300) return absl::OkStatus();
  std::string text =
      fmt::format("the SMTP service returned an error: {} Response body: {}", resp->status, BodyPrefix(resp->body));
  return base::WithKind(absl::UnknownError(text), MailReplyKind(resp->status));
}

}  // namespace clients
