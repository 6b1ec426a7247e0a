// Client of the outside mail-sending HTTP API.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/http.h"

namespace clients {

struct Attachment {
  std::string Name{};  // JSON "name"
  std::string Data{};  // JSON "body", sent as the caller prepared it
};

struct Message {
  std::string To{};
  std::string Subject{};
  std::string HtmlBody{};
  std::vector<Attachment> Attachments{};
};

struct Deps {
  std::string SmtpApiUrl{};
  std::string SmtpSender{};
  std::string ApiKey{};
  std::shared_ptr<base::HttpClient> HttpClient{};  // the process-wide client when null
};

// Upper bound of one send, so a mail API that never answers cannot hold a worker.
inline constexpr std::chrono::seconds kMailRequestTimeout{30};
// The most of a reply that is read: the API answers with a short status.
inline constexpr size_t kMaxMailReply = 64 << 10;
// How much of an error reply goes into the error text.
inline constexpr size_t kErrorBodyPrefix = 256;

// Posts messages as multipart forms. Holds no per-message state; safe for
// concurrent use.
class SmtpClient {
 public:
  explicit SmtpClient(Deps deps);

  // Sends one message. Status 200 is success; any other status gives
  // "the SMTP service returned an error: <code> Response body: <body>";
  // transport errors are returned as they are.
  absl::Status MailSender(const base::Context& ctx, const Message& msg) const;

 private:
  std::string smtpApiUrl;
  std::string smtpSender;
  std::string apiKey;  // never logged
  std::shared_ptr<base::HttpClient> httpClient;
};

std::shared_ptr<SmtpClient> NewSmtpClient(Deps deps);

// A fresh multipart boundary: 60 hexadecimal characters from 30 random bytes.
std::string NewBoundary();

}  // namespace clients
