#include "support/engine_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace ombrel::testing {

namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  path.copy(addr.sun_path, path.size());
  return true;
}

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

EngineProxy::EngineProxy(std::string upstream, bool frozen) : upstream_(std::move(upstream)), frozen_(frozen) {
  path_ = dir_.path() + "/engine.sock";
  sockaddr_un addr{};
  if (::pipe2(closing_, O_CLOEXEC) != 0 || !fillAddress(path_, addr)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  listenFd_ = fd;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

EngineProxy::~EngineProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Unblocks pumps stuck in a send to a peer that no longer reads.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  thawed_.notify_all();
  if (closing_[1] >= 0) ::close(closing_[1]);
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so nothing adds to the lists any more.
  for (auto& t : pumps_) t.join();
  for (int fd : fds_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (closing_[0] >= 0) ::close(closing_[0]);
}

void EngineProxy::freeze() {
  std::lock_guard lock(mu_);
  frozen_ = true;
}

void EngineProxy::thaw() {
  {
    std::lock_guard lock(mu_);
    frozen_ = false;
  }
  thawed_.notify_all();
}

bool EngineProxy::readable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {closing_[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && fds[1].revents == 0;
  }
}

void EngineProxy::acceptLoop() {
  while (readable(listenFd_)) {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int engine = connectTo(upstream_);
    if (engine < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    fds_.push_back(engine);
    if (stopping_) break;  // the destructor closes both
    pumps_.emplace_back([this, client, engine] { pump(client, engine); });
    pumps_.emplace_back([this, client, engine] { pump(engine, client); });
  }
}

void EngineProxy::pump(int from, int to) {
  char buf[64 * 1024];
  while (readable(from)) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::unique_lock lock(mu_);
      thawed_.wait(lock, [&] { return !frozen_ || stopping_; });
      if (stopping_) return;
    }
    if (!sendAll(to, buf, static_cast<std::size_t>(n))) break;
  }
  // Passes the end on, so that each side sees the other hang up.
  ::shutdown(to, SHUT_WR);
}

}  // namespace ombrel::testing
