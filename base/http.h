// A small HTTP client on libcurl, shared by the outbound API clients.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "base/context.h"

namespace base {

inline constexpr size_t kDefaultMaxReplyBody = 1 << 20;
// The most header bytes of a reply that are read; more fail the request
// (kServerError).
inline constexpr size_t kMaxReplyHeaders = 64 << 10;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whole-request limit; zero means none beyond the context's deadline.
  std::chrono::milliseconds timeout{0};
  // The most reply body that is read, counted after decompression; a longer
  // reply fails the request (kServerError) instead of filling memory.
  size_t max_body = kDefaultMaxReplyBody;
};

struct HttpResponse {
  long status = 0;
  // Code and reason, such as "401 Unauthorized": the reason as the server sent
  // it, or the standard one when it sent none (as over HTTP/2).
  std::string status_line;
  // The header fields of the final reply (interim 1xx replies are dropped), in
  // the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header field named `name` (letter case aside).
  std::optional<std::string_view> Header(std::string_view name) const;
};

// How long a "Retry-After" value asks to wait, as of `now`: delay-seconds, or
// an HTTP-date (zero once it has passed). nullopt for a value of neither form.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// The standard reason phrase of an HTTP status code; empty for an unknown one.
std::string_view StatusText(long code);

// Told of every request a client made: what was asked, what came of it and
// how long it took. Runs on the caller's thread; must be cheap and not throw.
using HttpObserver = std::function<void(const HttpRequest& req, const absl::StatusOr<HttpResponse>& resp,
                                        std::chrono::nanoseconds took)>;

struct HttpClientOptions {
  // Extra PEM bundle trusted besides the system store; empty for none.
  std::string ca_file;
  // Optional: sees every request's outcome (for metrics).
  HttpObserver observer;
  // Idle connections kept for reuse. Give it as many as may call at once: a
  // request that finds none idle opens one (a TLS handshake), and one given
  // back to a full pool is closed.
  size_t max_idle = 8;
};

// Safe for concurrent use. Requests made through one client reuse its idle
// connections (each held by one request at a time) and share its DNS cache and
// TLS sessions. Redirects are never followed.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The process-wide default client.
  static std::shared_ptr<HttpClient> Default();

  // Performs the request under `ctx`: cancellation aborts the transfer and the
  // context's error is returned; its deadline bounds the request. A request
  // that could not be carried out gives an Unavailable error of the form
  // `<Method> "<url>": <reason>`; any status code is a successful exchange.
  // A failure after the request went out whole (a time-out or a connection
  // lost while waiting for the reply, a stop meanwhile) is of the kind
  // kOutcomeUnknown: the peer may have carried it out.
  absl::StatusOr<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

 private:
  absl::StatusOr<HttpResponse> perform(const Context& ctx, const HttpRequest& req) const;

  struct Shared;
  HttpClientOptions opts_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace base
