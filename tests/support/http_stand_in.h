// A local HTTP server that stands in for an outside HTTP API and records what
// it receives. It listens on 127.0.0.1 at a free port.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Binds `server` to a free port on 127.0.0.1 and serves it on `thread`,
// returning once it accepts connections; gives the port.
inline int ServeOnLoopback(httplib::Server& server, std::thread& thread, const std::string& what) {
  server.set_keep_alive_timeout(1);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error(what + ": cannot bind 127.0.0.1");
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

inline void StopServing(httplib::Server& server, std::thread& thread) {
  server.stop();
  if (thread.joinable()) thread.join();
}

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;  // names compare without regard to case
  std::string body;          // as received (empty for multipart/form-data, see fields)
  // The parts of a multipart/form-data body, by field name.
  std::vector<std::pair<std::string, std::string>> fields;
  // True when every part is a plain form field: a name, no file name, no content type.
  bool plain_fields = true;
  std::string boundary;
  int remote_port = 0;  // the client's side of the connection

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

class HttpStandIn {
 public:
  HttpStandIn() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r;
      r.method = req.method;
      r.path = req.path;
      r.headers = req.headers;
      r.body = req.body;
      r.remote_port = req.remote_port;
      std::string ct = req.get_header_value("Content-Type");
      const std::string marker = "multipart/form-data; boundary=";
      if (ct.compare(0, marker.size(), marker) == 0) r.boundary = ct.substr(marker.size());
      for (const auto& [name, part] : req.files) {
        r.fields.emplace_back(name, part.content);
        if (!part.filename.empty() || !part.content_type.empty()) r.plain_fields = false;
      }
      std::unique_lock lk(mu_);
      const std::chrono::milliseconds delay = delay_;
      arrived_++;
      cv_.notify_all();
      // Held back while held, then for the delay; a closing stand-in answers at once.
      cv_.wait(lk, [&] { return !held_ || closing_; });
      cv_.wait_for(lk, delay, [&] { return closing_; });
      auto own = reply_to_.find(r.Field("to"));
      res.status = own != reply_to_.end() ? own->second : status_;
      requests_.push_back(std::move(r));
      res.set_content(reply_body_, "text/plain");
    };
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    server_.Get(".*", handle);
    port_ = ServeOnLoopback(server_, thread_, "stand-in");
  }
  ~HttpStandIn() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    StopServing(server_, thread_);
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

  // What every following request to the recipient `to` (its "to" field) is
  // answered with, whatever Reply says; 0 ends that.
  void ReplyTo(const std::string& to, int status) {
    std::lock_guard lk(mu_);
    if (status == 0) {
      reply_to_.erase(to);
    } else {
      reply_to_[to] = status;
    }
  }

  // Holds every following answer back this long.
  void Delay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }

  // While held, requests arrive but get no answer until the hold ends (a peer
  // that is slow to answer for as long as the test needs).
  void Hold(bool held) {
    std::lock_guard lk(mu_);
    held_ = held;
    cv_.notify_all();
  }

  // How many requests have arrived (answered or not yet).
  size_t Arrived() const {
    std::lock_guard lk(mu_);
    return arrived_;
  }

  // Waits until `n` requests have arrived (answered or not yet); false when
  // `limit` passes first.
  bool WaitArrived(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return arrived_ >= n; });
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
  std::map<std::string, int> reply_to_;
  std::string reply_body_;
  std::chrono::milliseconds delay_{0};
  size_t arrived_ = 0;
  bool held_ = false;
  bool closing_ = false;
  std::condition_variable cv_;
};

}  // namespace testsupport
