#include "engine_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ombrel::bench {

namespace {

int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

constexpr const char* kMethods[] = {"GET ", "POST ", "DELETE ", "PUT ", "HEAD "};

}  // namespace

EngineProxy::EngineProxy(std::string listenPath, std::string enginePath)
    : listenPath_(std::move(listenPath)), enginePath_(std::move(enginePath)) {}

EngineProxy::~EngineProxy() { stop(); }

bool EngineProxy::start(std::string& error) {
  unlink(listenPath_.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, listenPath_.c_str(), sizeof(addr.sun_path) - 1);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listenFd_, 64) != 0) {
    error = "engine proxy: cannot listen on " + listenPath_ + ": " + std::strerror(errno);
    return false;
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void EngineProxy::stop() {
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  std::list<std::thread> pumps;
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  unlink(listenPath_.c_str());
}

std::vector<EngineCall> EngineProxy::takeCalls() {
  std::lock_guard lock(mu_);
  std::vector<EngineCall> out;
  out.swap(calls_);
  return out;
}

void EngineProxy::acceptLoop() {
  while (!stopping_) {
    int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    int connection = ++nextConnection_;
    openFds_.push_back(client);
    pumps_.emplace_back([this, client, connection] { pump(client, connection); });
  }
}

// Copies both ways until either side closes. A request line at the start of a
// read from the client opens a call; the next read from the engine answers it.
void EngineProxy::pump(int client, int connection) {
  int engine = connectUnix(enginePath_);
  if (engine >= 0) {
    std::vector<char> buf(256 * 1024);
    pollfd fds[2] = {{client, POLLIN, 0}, {engine, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool ok = true;
      for (int i = 0; i < 2 && ok; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf.data(), buf.size());
        if (n <= 0) {
          ok = false;
          break;
        }
        if (i == 0) {
          noteRequest(connection, buf.data(), static_cast<std::size_t>(n));
        } else {
          noteAnswer(connection);
        }
        ok = writeAll(fds[1 - i].fd, buf.data(), static_cast<std::size_t>(n));
      }
      if (!ok) break;
    }
    close(engine);
  }
  std::lock_guard lock(mu_);
  openFds_.remove(client);
  shutdown(client, SHUT_RDWR);
  close(client);
}

void EngineProxy::noteRequest(int connection, const char* data, std::size_t n) {
  const std::string_view head(data, std::min<std::size_t>(n, 512));
  for (const char* m : kMethods) {
    if (!head.starts_with(m)) continue;
    const auto pathStart = std::strlen(m);
    const auto pathEnd = head.find(' ', pathStart);
    EngineCall call;
    call.connection = connection;
    call.method = std::string(head.substr(0, pathStart - 1));
    call.path = std::string(head.substr(pathStart, pathEnd == std::string_view::npos ? 0 : pathEnd - pathStart));
    call.sent = call.answered = Clock::now();
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return;
  }
}

void EngineProxy::noteAnswer(int connection) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    if (it->connection != connection) continue;
    if (!it->gotAnswer) {
      it->gotAnswer = true;
      it->answered = now;
    }
    return;
  }
}

}  // namespace ombrel::bench
