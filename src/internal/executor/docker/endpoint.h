// The engine's address and transport settings: which socket or host to dial,
// and the TLS material to present and verify.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

struct EngineEndpoint {
  std::string host;        // the address as given, e.g. "unix:///var/run/docker.sock"
  std::string socketPath;  // set for unix sockets
  std::string authority;   // host:port for tcp
  bool portDefaulted = false;  // a tcp address without a port
  std::string basePath;    // path prefix of a tcp address, without a trailing slash
  bool tls = false;
  bool tlsVerify = false;
  std::string caFile, certFile, keyFile;  // empty: system trust store / no client cert

  // The URL of an API path (which starts with "/") on this endpoint.
  std::string url(std::string_view path) const;
};

// Parses a unix:// or tcp:// engine address; anything else is an error.
Result<EngineEndpoint> parseEngineHost(std::string_view host);

// Adds the TLS settings of DOCKER_CERT_PATH / DOCKER_TLS_VERIFY: TLS is on when
// either is set, the server is verified only when DOCKER_TLS_VERIFY is set, and
// the cert path holds ca.pem, cert.pem and key.pem.
Status applyTlsSettings(EngineEndpoint& ep, std::string_view certPath, std::string_view tlsVerify);

}  // namespace ombrel
