#include "base/http.h"

#include "base/errors.h"
#include "base/strings.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <vector>

#include "fmt/format.h"

namespace base {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reply body as it arrives, up to its cap.
// True when the request went out whole on the connection: its head and all
// of its body were written (a connection that could not be opened, or broke
// while the request was written, wrote less).
bool SentWhole(CURL* c, const HttpRequest& req) {
  long head = 0;
  curl_off_t body = 0;
  if (curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &head) != CURLE_OK || head <= 0) return false;
  if (curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &body) != CURLE_OK) return true;
  return req.method == "GET" || req.method == "HEAD" || body >= static_cast<curl_off_t>(req.body.size());
}

struct BodySink {
  std::string* body;
  size_t max;
  bool overflow = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  if (sink->body->size() + size * n > sink->max) {
    sink->overflow = true;
    return 0;  // libcurl ends the transfer
  }
  sink->body->append(data, size * n);
  return size * n;
}

// The reason phrase of the last status line ("HTTP/1.1 401 Unauthorized") and
// the header fields after it, so an interim (1xx) reply is overwritten by the
// final one. All header bytes of the exchange count towards the cap.
struct HeaderSink {
  std::string reason;
  std::vector<std::pair<std::string, std::string>>* fields;
  size_t bytes = 0;
  bool overflow = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<HeaderSink*>(out);
  std::string_view line(data, size * n);
  sink->bytes += line.size();
  if (sink->bytes > kMaxReplyHeaders) {
    sink->overflow = true;
    return 0;  // libcurl ends the transfer
  }
  if (line.substr(0, 5) == "HTTP/") {
    sink->reason.clear();
    sink->fields->clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) sink->reason.assign(TrimRight(line.substr(sp2 + 1)));
    }
    return size * n;
  }
  std::string_view field = TrimRight(line);
  if (field.empty()) return size * n;
  if (field.front() == ' ' || field.front() == '\t') {
    // An obsolete folded line continues the value of the field before it.
    if (!sink->fields->empty()) (sink->fields->back().second += ' ') += Trim(field);
    return size * n;
  }
  auto colon = field.find(':');
  if (colon != std::string_view::npos) {
    sink->fields->emplace_back(std::string(field.substr(0, colon)), std::string(Trim(field.substr(colon + 1))));
  }
  return size * n;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// libcurl calls this about once a second even while waiting, so a cancelled
// context aborts the transfer promptly.
int OnProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

// "POST" -> "Post", the way error texts name the method.
std::string MethodWord(std::string m) {
  for (size_t i = 0; i < m.size(); ++i) {
    m[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(m[i]))
                                    : std::tolower(static_cast<unsigned char>(m[i])));
  }
  return m;
}

// The URL as error texts show it: without any user name or password in it.
std::string ShownURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return url;
  std::string shown = url;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* user = nullptr;
    if (curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK) {
      curl_free(user);
      curl_url_set(u, CURLUPART_USER, nullptr, 0);
      curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
      char* out = nullptr;
      if (curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK) {
        shown = out;
        curl_free(out);
      }
    }
  }
  curl_url_cleanup(u);
  return shown;
}

}  // namespace

std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // A count beyond any sane wait is kept from overflowing; callers cap it anyway.
    constexpr int64_t kLongest = int64_t{1} << 40;
    int64_t secs = 0;
    for (char c : value) secs = std::min(kLongest, secs * 10 + (c - '0'));
    return std::chrono::seconds(secs);
  }
  // An HTTP-date ("Wed, 21 Oct 2015 07:28:00 GMT" and the older forms), read by libcurl.
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::from_time_t(at) - now);
  return std::max(left, std::chrono::seconds(0));
}

std::string_view StatusText(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct HttpClient::Shared {
  explicit Shared(size_t maxIdle) : maxIdle(maxIdle) {}

  CURLSH* handle = nullptr;
  // Idle easy handles. Each keeps its own live connections, so a request
  // reuses a connection without two threads ever sharing one.
  std::mutex idle_mu;
  std::vector<CURL*> idle;
  const size_t maxIdle;

  CURL* Take() {
    {
      std::lock_guard lk(idle_mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* c) {
    curl_easy_reset(c);  // drops every option (and pointer) of the last request; keeps connections
    {
      std::lock_guard lk(idle_mu);
      if (idle.size() < maxIdle) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }
  // One mutex per kind of shared data (cookies, DNS, TLS sessions, connections, ...).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  }
};

HttpClient::HttpClient(HttpClientOptions opts)
    : opts_(std::move(opts)), shared_(new Shared(opts_.max_idle)) {
  GlobalInit();
  shared_->handle = curl_share_init();
  curl_share_setopt(shared_->handle, CURLSHOPT_LOCKFUNC, &Shared::Lock);
  curl_share_setopt(shared_->handle, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
  curl_share_setopt(shared_->handle, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  if (!shared_) return;
  for (CURL* c : shared_->idle) curl_easy_cleanup(c);
  if (shared_->handle) curl_share_cleanup(shared_->handle);
}

std::shared_ptr<HttpClient> HttpClient::Default() {
  static std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  return client;
}

absl::StatusOr<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  if (!opts_.observer) return perform(ctx, req);
  const auto start = Clock::now();
  absl::StatusOr<HttpResponse> resp = perform(ctx, req);
  opts_.observer(req, resp, Clock::now() - start);
  return resp;
}

absl::StatusOr<HttpResponse> HttpClient::perform(const Context& ctx, const HttpRequest& req) const {
  if (ctx.Done()) return ctx.Err();

  CURL* c = shared_->Take();
  if (c == nullptr) return absl::InternalError("curl_easy_init failed");
  struct Giver {
    Shared* shared;
    CURL* c;
    ~Giver() { shared->Give(c); }
  } give_back{shared_.get(), c};

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& [k, v] : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), (k + ": " + v).c_str());
    if (next == nullptr) return absl::InternalError("curl_slist_append failed");
    headers.release();
    headers.reset(next);
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and
  // wait for the server before sending them.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(next);
  }

  HttpResponse resp;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(c, CURLOPT_SHARE, shared_->handle);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  BodySink sink{.body = &resp.body, .max = req.max_body};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  HeaderSink head{.fields = &resp.headers};
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);

  std::chrono::milliseconds limit = req.timeout;
  if (auto rem = ctx.Remaining()) {
    auto ms = std::max<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(*rem), std::chrono::milliseconds(1));
    if (limit.count() == 0 || ms < limit) limit = ms;
  }
  if (limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

  CURLcode rc = curl_easy_perform(c);
  if (sink.overflow) {
    return WithKind(absl::ResourceExhaustedError(fmt::format("{} \"{}\": reply body larger than {} bytes",
                                                             MethodWord(req.method), ShownURL(req.url), req.max_body)),
                    ErrorKind::kServerError);
  }
  if (head.overflow) {
    return WithKind(absl::ResourceExhaustedError(fmt::format("{} \"{}\": reply headers larger than {} bytes",
                                                             MethodWord(req.method), ShownURL(req.url),
                                                             kMaxReplyHeaders)),
                    ErrorKind::kServerError);
  }
  if (rc != CURLE_OK) {
    // Once the request went out whole, the peer may have carried it out
    // whatever became of its reply (a time-out, a connection lost mid-reply).
    const bool sent = SentWhole(c, req);
    if (ctx.Done()) return sent ? WithKind(ctx.Err(), ErrorKind::kOutcomeUnknown) : ctx.Err();
    // The limit may have come from the context's deadline, reached a moment
    // before the context itself notices.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (auto deadline = ctx.Deadline(); deadline && Clock::now() >= *deadline) {
        return WithKind(absl::DeadlineExceededError("context deadline exceeded"),
                        sent ? ErrorKind::kOutcomeUnknown : ErrorKind::kTimeout);
      }
    }
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    if (sent) reason += " (after the request was sent)";
    return WithKind(
        absl::UnavailableError(fmt::format("{} \"{}\": {}", MethodWord(req.method), ShownURL(req.url), reason)),
        sent                                 ? ErrorKind::kOutcomeUnknown
        : rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout
                                         : ErrorKind::kUnavailable);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  std::string& reason = head.reason;
  if (reason.empty()) reason = StatusText(resp.status);
  resp.status_line = reason.empty() ? std::to_string(resp.status) : fmt::format("{} {}", resp.status, reason);
  return resp;
}

}  // namespace base
