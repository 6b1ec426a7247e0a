#include "customer/customer_clients.h"

#include <grpcpp/grpcpp.h>

#include <stop_token>
#include <utility>

#include "base/errors.h"
#include "service.grpc.pb.h"

namespace customer_clients {

namespace {

// The same code (gRPC and absl share the numbering) with the peer's message.
absl::Status FromGrpc(const grpc::Status& s) {
  auto code = static_cast<absl::StatusCode>(s.error_code());
  std::string msg = s.error_message();
  if (msg.empty()) msg = absl::StatusCodeToString(code);
  absl::Status st(code, msg);
  switch (s.error_code()) {
    case grpc::StatusCode::UNAVAILABLE: return base::WithKind(std::move(st), base::ErrorKind::kUnavailable);
    case grpc::StatusCode::DEADLINE_EXCEEDED: return base::WithKind(std::move(st), base::ErrorKind::kTimeout);
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return base::WithKind(std::move(st), base::ErrorKind::kRateLimited);
    case grpc::StatusCode::CANCELLED: return base::WithKind(std::move(st), base::ErrorKind::kStopped);
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::ABORTED: return base::WithKind(std::move(st), base::ErrorKind::kServerError);
    case grpc::StatusCode::NOT_FOUND: return base::WithKind(std::move(st), base::ErrorKind::kNotFound);
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::ALREADY_EXISTS: return base::WithKind(std::move(st), base::ErrorKind::kBadData);
    default: return base::WithKind(std::move(st), base::ErrorKind::kRefused);
  }
}

}  // namespace

CustomersClient::CustomersClient(CustomersClientDeps deps)
    : customerServiceHost(std::move(deps.CustomerServiceHost)) {}

std::shared_ptr<CustomersClient> NewCustomersClient(CustomersClientDeps deps) {
  return std::make_shared<CustomersClient>(std::move(deps));
}

InsertHistoryDeps PrivilegeExpired(std::string userID, std::string_view privilegeID, int64_t createdAtUnix) {
  return InsertHistoryDeps{
      .UserID = std::move(userID),
      .Comment = std::string(privilegeID) + " privilege has expired, it was created at " + std::to_string(createdAtUnix),
      .Key = kPrivilegeExpiredKey};
}

absl::Status CustomersClient::InsertHistory(const base::Context& ctx,
                                            const InsertHistoryDeps& deps) const {
  absl::Status result;
  {
    // A channel of its own (own subchannel pool, so no connection is shared
    // with another call); it connects in the background on first use.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    std::shared_ptr<grpc::Channel> conn =
        grpc::CreateCustomChannel(customerServiceHost, grpc::InsecureChannelCredentials(), args);
    // A new channel is idle until its first call. An unusable target gives a
    // channel that has failed from the start (gRPC logs the reason itself).
    if (conn == nullptr || conn->GetState(false) != GRPC_CHANNEL_IDLE) {
      absl::Status st = absl::InvalidArgumentError("cannot open a connection to target \"" +
                                                   customerServiceHost + "\"");
      return base::WithRecord(std::move(st), {.message = kConnectFailed,
                                              .fields = {{"customer host", customerServiceHost}}});
    }

    customer::History req;
    req.set_userid(deps.UserID);
    req.set_comment(deps.Comment);
    req.set_key(deps.Key);
    google::protobuf::Empty resp;

    // Fail-fast (the default): a failed connection attempt ends the call with
    // UNAVAILABLE instead of waiting for the service.
    grpc::ClientContext call;
    std::chrono::nanoseconds timeout = kCallTimeout;
    if (auto rem = ctx.Remaining(); rem && *rem < timeout) timeout = *rem;
    call.set_deadline(std::chrono::system_clock::now() + timeout);

    grpc::Status gst;
    {
      std::stop_callback cancel(ctx.StopToken(), [&call] { call.TryCancel(); });
      gst = customer::CustomerService::NewStub(conn)->InsertHistory(&call, req, &resp);
    }
    if (!gst.ok()) {
      bool by_ctx = ctx.Done() && (gst.error_code() == grpc::StatusCode::CANCELLED ||
                                   gst.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED);
      result = base::WithRecord(by_ctx ? ctx.Err() : FromGrpc(gst), {.message = kCallFailed});
    }
    // Leaving the scope releases the channel, which closes its connection.
    // Releasing cannot fail, so there is no close error to report.
  }
  return result;
}

}  // namespace customer_clients
