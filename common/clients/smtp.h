// Client of the outside mail-sending HTTP API.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/errors.h"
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
  // Upper bound of one send (kMailRequestTimeout when zero).
  std::chrono::milliseconds Timeout{0};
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

  // Sends one message. Any 2xx status is success; any other gives
  // "the SMTP service returned an error: <code> Response body: <body>" of
  // the kind MailReplyKind names; transport errors are returned as they are.
  absl::Status MailSender(const base::Context& ctx, const Message& msg) const;

 private:
  std::string smtpApiUrl;
  std::string smtpSender;
  std::string apiKey;  // never logged
  std::shared_ptr<base::HttpClient> httpClient;
  std::chrono::milliseconds timeout;
};

std::shared_ptr<SmtpClient> NewSmtpClient(Deps deps);

// The kind of a mail API reply with the non-2xx `status`: kBadData only for
// the replies that fault the request itself (400, 413, 422), which no retry
// mends; kRefused for the other refusals (401, 403, 404, 3xx, ...), which say
// our settings or the peer are wrong; 408 and 429 as their kinds. Of the 5xx,
// those that say the request was not carried out (501, 503, 505) are
// kServerError; the others (500, 502, 504, ...) kOutcomeUnknown: the peer, or
// the one behind a gateway, may have sent the mail before it failed.
base::ErrorKind MailReplyKind(long status);

// A fresh multipart boundary: 60 hexadecimal characters from 30 random bytes.
std::string NewBoundary();

}  // namespace clients
