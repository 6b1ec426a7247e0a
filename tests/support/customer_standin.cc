/*
 * Runs a gRPC server on a loopback port that serves InsertHistory as a raw callback method,
 * records each request, and answers with a status the test chooses. Requests are kept under a
 * mutex, and a condition variable wakes WaitReceived when they arrive. After Hold, parsed calls
 * stay unanswered in a list until Release or Stop answers them with the status current at that
 * moment. Pending makes sure each call is answered once, even if the client cancels first.
 * OpenConnectionsTo counts this process's sockets connected to a loopback port by matching /proc
 * socket tables against /proc/self/fd links.
 */
#include "tests/support/customer_standin.h"

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "service.grpc.pb.h"

namespace testsupport {

namespace {

// Answers one call exactly once, whoever asks first (handler, Release, or the
// caller's cancellation). The reactor is deleted by gRPC after Finish, so only
// the winner of `finished` may touch it.
struct Pending;

class Reactor : public grpc::ServerUnaryReactor {
 public:
  Reactor(grpc::ByteBuffer* resp) : resp_(resp) {}
  // On success a serialized empty message is written into the response buffer before Finish; an
  // error status leaves the buffer untouched.
  void Answer(const grpc::Status& st) {
    if (st.ok()) {
      bool own = false;
      grpc::SerializationTraits<google::protobuf::Empty>::Serialize(google::protobuf::Empty(),
                                                                    resp_, &own);
    }
    Finish(st);
  }
  void OnCancel() override;
  void OnDone() override { delete this; }
  // The reactor and its Pending point at each other; this shared_ptr and the held list keep
  // Pending alive while either may still answer.
  std::shared_ptr<Pending> pending;

 private:
  grpc::ByteBuffer* resp_;
};

struct Pending {
  std::atomic<bool> finished{false};
  Reactor* reactor = nullptr;
  void AnswerOnce(const grpc::Status& st) {
    // exchange returns the old value, so only the first caller sees false and answers; a later
    // OnCancel or Release call does nothing.
    if (!finished.exchange(true)) reactor->Answer(st);
  }
};

void Reactor::OnCancel() { pending->AnswerOnce(grpc::Status::CANCELLED); }

}  // namespace

struct CustomerStandin::Impl : customer::CustomerService::WithRawCallbackMethod_InsertHistory<
                                   customer::CustomerService::Service> {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedHistory> received;
  grpc::Status answer = grpc::Status::OK;
  bool hold = false;
  std::vector<std::shared_ptr<Pending>> held;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  bool stopped = false;

  grpc::ServerUnaryReactor* InsertHistory(grpc::CallbackServerContext* ctx,
                                          const grpc::ByteBuffer* request,
                                          grpc::ByteBuffer* response) override {
    ReceivedHistory r;
    std::vector<grpc::Slice> slices;
    if (request->Dump(&slices).ok()) {
      // The exact wire bytes are kept in raw even when parsing fails, so tests can inspect
      // malformed requests.
      for (const auto& s : slices) r.raw.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    customer::History h;
    bool parsed = h.ParseFromString(r.raw);
    r.UserID = h.userid();
    r.Comment = h.comment();
    r.Key = h.key();
    r.RawDetails = h.rawdetails();
    r.peer = ctx->peer();

    auto* reactor = new Reactor(response);
    auto pending = std::make_shared<Pending>();
    pending->reactor = reactor;
    reactor->pending = pending;

    grpc::Status st;
    {
      std::lock_guard lk(mu);
      received.push_back(std::move(r));
      // Unparsable requests always get INVALID_ARGUMENT and are never held, whatever FailWith or
      // Hold set.
      st = parsed ? answer : grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad History");
      if (hold && parsed) held.push_back(pending);
    }
    cv.notify_all();
    // Answering happens outside the lock because Finish may run gRPC callbacks, including OnDone,
    // which deletes the reactor.
    if (!(hold && parsed)) pending->AnswerOnce(st);
    return reactor;
  }

  void ReleaseHeld() {
    std::vector<std::shared_ptr<Pending>> calls;
    grpc::Status st;
    {
      std::lock_guard lk(mu);
      hold = false;
      // Swapping empties held under the lock, so concurrent Release and Stop calls never answer
      // the same list twice. The status is read at release time, so a FailWith before Release
      // decides the answer.
      calls.swap(held);
      st = answer;
    }
    for (auto& p : calls) p->AnswerOnce(st);
  }
};

CustomerStandin::CustomerStandin() : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder b;
  // Port 0 lets the system pick a free port, which BuildAndStart writes into impl_->port.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  b.RegisterService(impl_.get());
  impl_->server = b.BuildAndStart();
  if (impl_->server == nullptr || impl_->port == 0) {
    throw std::runtime_error("customer stand-in: cannot listen on a loopback port");
  }
}

CustomerStandin::~CustomerStandin() { Stop(); }

std::string CustomerStandin::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
int CustomerStandin::Port() const { return impl_->port; }

std::vector<ReceivedHistory> CustomerStandin::Received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

bool CustomerStandin::WaitReceived(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->received.size() >= n; });
}

void CustomerStandin::FailWith(absl::StatusCode code, std::string message) {
  std::lock_guard lk(impl_->mu);
  impl_->answer = grpc::Status(static_cast<grpc::StatusCode>(code), std::move(message));
}

void CustomerStandin::Succeed() {
  std::lock_guard lk(impl_->mu);
  impl_->answer = grpc::Status::OK;
}

void CustomerStandin::Hold() {
  std::lock_guard lk(impl_->mu);
  impl_->hold = true;
}

void CustomerStandin::Release() { impl_->ReleaseHeld(); }

void CustomerStandin::Stop() {
  // Makes Stop idempotent, so the destructor does nothing after an explicit Stop.
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Held calls are answered before Shutdown so they don't use up its one-second deadline; calls
  // still open after the deadline are cancelled.
  impl_->ReleaseHeld();
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->server->Wait();
}

int OpenConnectionsTo(int port) {
  // Inodes of connected sockets whose remote end is 127.0.0.1:port.
  std::set<std::string> inodes;
  // Addresses as /proc shows them: IPv4 in host (little-endian) order, and
  // the IPv4-mapped IPv6 form.
  char want4[32], want6[64];
  // For example, port 50051 is 0xC383, giving "0100007F:C383".
  std::snprintf(want4, sizeof want4, "0100007F:%04X", port);
  std::snprintf(want6, sizeof want6, "0000000000000000FFFF00000100007F:%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      ls >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      bool match = remote == want4 || remote == want6;
      // State 0A is LISTEN, and inode 0 means no socket is attached, so both are skipped.
      if (match && state != "0A" && inode != "0") inodes.insert(inode);
    }
  }
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[128];
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
      if (len <= 0) continue;
      target[len] = '\0';
      std::string t(target);
      // A target such as "socket:[12345]" has size 14, so substr(8, 5) yields "12345". Because
      // only this process's descriptors are checked, the count covers connections to the port made
      // from this process, not the server's accepted ends.
      if (t.starts_with("socket:[") && inodes.count(t.substr(8, t.size() - 9)) > 0) n++;
    }
    closedir(d);
  }
  return n;
}

}  // namespace testsupport
