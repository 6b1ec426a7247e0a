// A local HTTPS server that stands in for an outside API, with a certificate
// authority made for it on the spot: clients trust it only when given its CA
// file. It listens on 127.0.0.1 at a free port and records what it receives.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http_stand_in.h"

namespace testsupport {

// PEM files of a fresh CA and of a server certificate it signed for 127.0.0.1 and localhost.
struct TestCA {
  // Paths of the PEM files in the directory given to Make: the CA certificate that clients are to
  // trust, the server certificate, and the server's private key, written without encryption.
  std::string ca_file, cert_file, key_file;

  // Makes two fresh keys, a self-signed CA and a server certificate signed by the CA's key, then
  // writes the three files. The names are fixed, so a second Make in the same directory replaces
  // the first one's files.
  static TestCA Make(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto ca_key = NewKey();
    // CA:TRUE and keyCertSign let a verifier accept this certificate as an issuer. Its subject key
    // identifier is what the server certificate's authority key identifier points at.
    auto ca = NewCert(ca_key.get(), nullptr, ca_key.get(), "zarvo test CA",
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
    auto key = NewKey();
    auto cert = NewCert(key.get(), ca.get(), ca_key.get(), "127.0.0.1",
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                         {NID_authority_key_identifier, "keyid"}});
    TestCA out{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string()};
    WritePEM(out.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
    WritePEM(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
    WritePEM(out.key_file,
             [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return out;
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

  static Key NewKey() {
    Key k(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!k) throw std::runtime_error("test CA: cannot make a key");
    return k;
  }

  // A certificate for `key`, signed by `issuer_key` (self-signed when `issuer` is null).
  static Cert NewCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn,
                      const std::vector<std::pair<int, const char*>>& exts) {
    // The counter is shared by every certificate made in this process, so serials never repeat.
    // The first Make gives the CA 1 and the server 2; the next gives 3 and 4.
    static std::atomic<long> serial{1};
    Cert c(X509_new(), &X509_free);
    // Version field 2 means X.509 v3, which is what allows the extensions below.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
    // Valid from an hour back to a week ahead, so a verifier whose clock runs a little behind
    // still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    // The issuer certificate (this one when self-signed) is where the authority key identifier
    // extension finds the key id it refers to. It is set before any extension is built.
    X509V3_set_ctx(&v3, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (e == nullptr) throw std::runtime_error(std::string("test CA: bad extension ") + value);
      // X509_add_ext keeps its own copy, so the built extension is freed at once.
      X509_add_ext(c.get(), e, -1);
      X509_EXTENSION_free(e);
    }
    // Signed last, since anything changed after signing would not be covered by the signature.
    if (X509_sign(c.get(), issuer_key, EVP_sha256()) == 0) throw std::runtime_error("test CA: cannot sign");
    return c;
  }

  template <class Fn>
  static void WritePEM(const std::string& path, Fn write) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("test CA: cannot write " + path);
    // The result is checked only after fclose, so the file is closed whether writing worked or
    // not.
    int ok = write(f);
    std::fclose(f);
    if (!ok) throw std::runtime_error("test CA: cannot write " + path);
  }
};

struct StandInReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // further header fields
};

class HttpsStandIn {
 public:
  using Handler = std::function<StandInReply(const RecordedRequest&)>;

  // Makes its CA and certificate in `dir`.
  explicit HttpsStandIn(const std::filesystem::path& dir)
      : ca_(TestCA::Make(dir)), server_(ca_.cert_file.c_str(), ca_.key_file.c_str()) {
    // is_valid is false when the server could not load the certificate or key that Make wrote.
    if (!server_.is_valid()) throw std::runtime_error("https stand-in: cannot load its certificate");
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r;
      r.method = req.method;
      r.path = req.path;
      r.headers = req.headers;
      r.body = req.body;
      r.remote_port = req.remote_port;
      Handler h;
      {
        std::unique_lock lk(mu_);
        // Recorded before waiting on the hold, so WaitRequests and Requests see a request that is
        // still unanswered.
        requests_.push_back(r);
        cv_.notify_all();
        // closing_ releases held requests, so the destructor's stop is not kept waiting on them.
        cv_.wait(lk, [&] { return !held_ || closing_; });
        // Exact path match. The handler is copied under the lock and run after the lock is
        // released, so a handler may call Handle or Requests without deadlocking on mu_, and a
        // slow one does not block others.
        auto it = handlers_.find(req.path);
        if (it != handlers_.end()) h = it->second;
      }
      StandInReply reply = h ? h(r) : StandInReply{404, "", "text/plain"};
      res.status = reply.status;
      for (const auto& [name, value] : reply.headers) res.set_header(name, value);
      res.set_content(reply.body, reply.content_type.c_str());
    };
    server_.Post(".*", handle);
    server_.Get(".*", handle);
    port_ = ServeOnLoopback(server_, thread_, "https stand-in");
  }
  // closing_ is set and waiters are woken before the server stops, so handlers stuck on a hold
  // return.
  ~HttpsStandIn() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    StopServing(server_, thread_);
  }
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  const std::string& ca_file() const { return ca_.ca_file; }
  std::string URL(const std::string& path = "") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Requests to `path` are answered by `h` (404 for a path without a handler).
  void Handle(const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    handlers_[path] = std::move(h);
  }
  void Reply(const std::string& path, StandInReply reply) {
    // reply is captured by value, and each request gets a copy of it.
    Handle(path, [reply](const RecordedRequest&) { return reply; });
  }

  // While held, requests are recorded but not answered (a provider that never answers).
  void Hold(bool held) {
    std::lock_guard lk(mu_);
    held_ = held;
    cv_.notify_all();
  }
  // Waits until `n` requests have come in.
  void WaitRequests(size_t n) {
    std::unique_lock lk(mu_);
    // No time limit: this returns only once n requests have been recorded, held ones included.
    cv_.wait(lk, [&] { return requests_.size() >= n; });
  }

  // The requests received, those to `path` only when it is given.
  std::vector<RecordedRequest> Requests(const std::string& path = "") const {
    std::lock_guard lk(mu_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
      if (path.empty() || r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  // Must stay declared before server_: members are built in declaration order, and server_ loads
  // the files that TestCA::Make writes.
  TestCA ca_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
  bool held_ = false;
  bool closing_ = false;
};

}  // namespace testsupport
