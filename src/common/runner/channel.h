// What every stream to the control server shares, the runner's session and
// the start-up check's probe alike: the channel's credentials and the error
// text of a finished call.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

// The stream's path as the log and the check show the endpoint.
inline constexpr std::string_view kStreamPath = "/api/v1/runner-stream";

// Plain text when `insecure`; otherwise TLS with gRPC's default roots, or the
// bundle SSL_CERT_FILE names.
Result<std::shared_ptr<grpc::ChannelCredentials>> channelCredentials(bool insecure);

// "rpc error: code = <name> desc = <message>"; an OK status is the server
// closing the stream. A cancelled call has the kind Canceled.
Error statusError(const grpc::Status& s);

}  // namespace ombrel
