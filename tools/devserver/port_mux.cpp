/*
 * Accepts TCP connections on one address and relays each, on a thread of its own, to one of two
 * servers on the loopback interface. serve picks the back-end by peeking at the first plain bytes
 * or, with TLS, hands over to serveTls, which goes by the ALPN result; a splice loop then copies
 * the data. Sockets in use are listed in openFds_ under mu_, which is how stop wakes threads
 * blocked on them. useTls has to come before start, and stop joins the threads before it frees the
 * TLS context.
 */
#include "devserver/port_mux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ombrel::devserver {
namespace {

// Only the start of the preface, 14 bytes without the terminating null; that is enough to tell it
// from an HTTP/1.1 request.
constexpr char kH2Preface[] = "PRI * HTTP/2.0";

// Returns a connected socket that the caller must close, or -1.
int connectLocal(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take only part of the buffer, so this loops until all n bytes are accepted. False means
// the connection is unusable.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Copies both ways until either side closes; half-closes are passed on.
void splice(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  bool open[2] = {true, true};
  char buf[64 * 1024];
  while (open[0] || open[1]) {
    fds[0].events = open[0] ? POLLIN : 0;
    fds[1].events = open[1] ? POLLIN : 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      int other = fds[1 - i].fd;
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        // End of input closes only this direction: a client that has finished sending can still
        // receive its response. A receive error ends both directions.
        open[i] = false;
        ::shutdown(other, SHUT_WR);
        if (n < 0) return;
        continue;
      }
      if (!writeAll(other, buf, static_cast<std::size_t>(n))) return;
    }
  }
}

// Copies between a TLS session on `client` and the plain `backend` socket.
void spliceTls(SSL* ssl, int client, int backend) {
  char buf[64 * 1024];
  pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
  for (;;) {
    // Bytes already decrypted inside the SSL object do not make the socket readable, so polling
    // while some are pending could block with data at hand.
    if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        ::shutdown(backend, SHUT_WR);
        return;
      }
      if (!writeAll(backend, buf, static_cast<std::size_t>(n))) return;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(backend, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
    }
    // The next round may skip poll because of pending TLS data. Stale flags would then lead to a
    // recv on the backend that could block.
    fds[0].revents = fds[1].revents = 0;
  }
}

// The gRPC client offers only "h2"; HTTP clients offer "http/1.1" (perhaps with h2).
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                   void*) {
  // Entries are a length byte followed by the name. For 2 h2 8 http/1.1 (12 bytes), h2 is noted at
  // i = 0, then http/1.1 is found at i = 3 and wins.
  const unsigned char* h2 = nullptr;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    std::string_view name(reinterpret_cast<const char*>(in + i + 1), len);
    if (name == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    if (name == "h2") h2 = in + i + 1;
    i += 1 + len;
  }
  // Without a match the handshake goes on with no protocol selected, and serveTls then routes to
  // the HTTP server.
  if (!h2) return SSL_TLSEXT_ERR_NOACK;
  *out = h2;
  *outlen = 2;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

bool PortMux::useTls(const std::string& certFile, const std::string& keyFile, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    char msg[256];
    ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
    error = "TLS set-up with " + certFile + " and " + keyFile + ": " + msg;
    if (ctx) SSL_CTX_free(ctx);
    return false;
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, nullptr);
  tls_ = ctx;
  return true;
}

void PortMux::track(int fd) {
  MutexLock lock(mu_);
  openFds_.push_back(fd);
}

// Closes under the lock so that stop cannot shut down a descriptor number that has been closed and
// reused meanwhile.
void PortMux::untrack(int fd) {
  MutexLock lock(mu_);
  openFds_.remove(fd);
  ::close(fd);
}

void PortMux::serveTls(int client) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) == 1) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    bool h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
    int backend = connectLocal(h2 ? grpcPort_ : httpPort_);
    if (backend >= 0) {
      track(backend);
      spliceTls(ssl, client, backend);
      untrack(backend);
    }
    SSL_shutdown(ssl);
  }
  // SSL_free does not close a descriptor given through SSL_set_fd; untrack does.
  SSL_free(ssl);
  untrack(client);
}

bool PortMux::start(const std::string& host, std::uint16_t port, std::uint16_t grpcPort, std::uint16_t httpPort,
                    std::string& error) {
  grpcPort_ = grpcPort;
  httpPort_ = httpPort;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Accepts only a numeric IPv4 address, so a host name such as localhost is refused.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    error = "not an IPv4 address: " + host;
    return false;
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  // Reads back the bound address, which holds the real port when 0 was asked for.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void PortMux::acceptLoop() {
  for (;;) {
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down by stop()
    }
    // Checking stopping_ and adding the socket under one lock means that stop either finds the
    // client in openFds_ or has it closed here.
    MutexLock lock(mu_);
    if (stopping_) {
      ::close(client);
      return;
    }
    openFds_.push_back(client);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void PortMux::serve(int client) {
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (tls_) {
    serveTls(client);
    return;
  }
  // Peek (without consuming) until the first bytes tell the protocol apart.
  char head[sizeof kH2Preface - 1];
  ssize_t n = 0;
  // GET differs at its first byte and leaves at once. A lone P still matches, so it is peeked at
  // again every 10 ms, for about a second at most; a prefix still incomplete then goes to the HTTP
  // server.
  for (int tries = 0; tries < 100; ++tries) {
    n = ::recv(client, head, sizeof head, MSG_PEEK);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof head ||
        std::memcmp(head, kH2Preface, static_cast<std::size_t>(n)) != 0)
      break;
    ::usleep(10000);
  }
  int backend = -1;
  if (n > 0) {
    bool h2 = static_cast<std::size_t>(n) == sizeof head && std::memcmp(head, kH2Preface, sizeof head) == 0;
    backend = connectLocal(h2 ? grpcPort_ : httpPort_);
  }
  if (backend >= 0) {
    {
      MutexLock lock(mu_);
      openFds_.push_back(backend);
    }
    splice(client, backend);
  }
  MutexLock lock(mu_);
  for (int fd : {client, backend}) {
    if (fd < 0) continue;
    openFds_.remove(fd);
    ::close(fd);
  }
}

void PortMux::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop.
  if (listenFd_ < 0) return;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The accept thread is joined first so that no connection is added after the swap. The
  // connection threads are joined without mu_, which they need to remove their sockets.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<std::thread> threads;
  {
    MutexLock lock(mu_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  listenFd_ = -1;
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
  tls_ = nullptr;
}

}  // namespace ombrel::devserver
