/*
 * Chooses a channel's credentials and turns the status of a finished call into an Error.
 */
#include "common/runner/channel.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "common/base/text.h"

namespace ombrel {
namespace {

std::string_view statusCodeName(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The code's number is the index, so the table must keep gRPC's order: 5 gives "NotFound", 16
  // "Unauthenticated". A negative code becomes a huge index and, like one past the end, gives
  // "Unknown".
  const auto i = static_cast<std::size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

}  // namespace

Error statusError(const grpc::Status& s) {
  if (s.ok()) return Error("stream closed by the server");
  return Error(fmt::format("rpc error: code = {} desc = {}", statusCodeName(s.error_code()), s.error_message()),
               s.error_code() == grpc::StatusCode::CANCELLED ? Error::Kind::Canceled : Error::Kind::Other);
}

// gRPC reads its own default roots; SSL_CERT_FILE lets operators (and tests)
// name the CA bundle instead.
Result<std::shared_ptr<grpc::ChannelCredentials>> channelCredentials(bool insecure) {
  if (insecure) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions opts;
  // An empty variable counts as unset and leaves gRPC's own roots in use.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream pem;
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
    // refused just like an unreadable one.
    if (!(in && pem << in.rdbuf())) return fail(fmt::format("cannot read SSL_CERT_FILE {}", quote(file)));
    opts.pem_root_certs = pem.str();
  }
  return grpc::SslCredentials(opts);
}

}  // namespace ombrel
