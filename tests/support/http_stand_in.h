// A local HTTP server that stands in for an outside HTTP API and records what
// it receives. It listens on 127.0.0.1 at a free port.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;  // names compare without regard to case
  std::string body;          // as received
  // The parts of a multipart/form-data body, by field name, in body order.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string boundary;
  bool multipart_ok = false;  // the body parsed as multipart/form-data with `boundary`

  bool HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The value of the first field with that name; empty when absent.
  std::string Field(const std::string& name) const {
    for (const auto& [k, v] : fields) {
      if (k == name) return v;
    }
    return {};
  }
  std::vector<std::string> FieldNames() const {
    std::vector<std::string> names;
    for (const auto& f : fields) names.push_back(f.first);
    return names;
  }
};

// Parses a multipart/form-data body: every part must carry exactly
// `Content-Disposition: form-data; name="..."`, and the body must end with the
// closing boundary. Returns false on anything else.
inline bool ParseFormData(const std::string& body, const std::string& boundary,
                          std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string delim = "--" + boundary;
  if (body.compare(0, delim.size(), delim) != 0) return false;
  size_t pos = delim.size();
  for (;;) {
    if (body.compare(pos, 4, "--\r\n") == 0) return pos + 4 == body.size();
    if (body.compare(pos, 2, "\r\n") != 0) return false;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return false;
    std::string head = body.substr(pos, head_end - pos);
    const std::string prefix = "Content-Disposition: form-data; name=\"";
    if (head.compare(0, prefix.size(), prefix) != 0 || head.back() != '"' ||
        head.find("\r\n") != std::string::npos) {
      return false;
    }
    std::string name = head.substr(prefix.size(), head.size() - prefix.size() - 1);
    size_t value_start = head_end + 4;
    size_t next = body.find("\r\n" + delim, value_start);
    if (next == std::string::npos) return false;
    fields.emplace_back(name, body.substr(value_start, next - value_start));
    pos = next + 2 + delim.size();
  }
}

class HttpStandIn {
 public:
  HttpStandIn() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r;
      r.method = req.method;
      r.path = req.path;
      r.headers = req.headers;
      r.body = req.body;
      std::string ct = req.get_header_value("Content-Type");
      const std::string marker = "multipart/form-data; boundary=";
      if (ct.compare(0, marker.size(), marker) == 0) {
        r.boundary = ct.substr(marker.size());
        r.multipart_ok = ParseFormData(r.body, r.boundary, r.fields);
      }
      std::lock_guard lk(mu_);
      requests_.push_back(std::move(r));
      res.status = status_;
      res.set_content(reply_body_, "text/plain");
    };
    // Read multipart bodies raw, so the wire format itself is recorded.
    auto raw = [handle](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
      httplib::Request copy = req;
      reader([&copy](const char* data, size_t n) {
        copy.body.append(data, n);
        return true;
      });
      handle(copy, res);
    };
    server_.Post(".*", raw);
    server_.Put(".*", raw);
    server_.Get(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("stand-in: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpStandIn() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // What every following request is answered with (200 and an empty body at first).
  void Reply(int status, std::string body = {}) {
    std::lock_guard lk(mu_);
    status_ = status;
    reply_body_ = std::move(body);
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  int status_ = 200;
  std::string reply_body_;
};

}  // namespace testsupport
