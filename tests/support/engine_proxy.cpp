/*
 * Relays bytes between clients of its own unix socket and the engine's, and holds them back on
 * demand. The acceptor thread opens one engine connection per client and starts two pumps, one for
 * each direction. A pump reads a chunk, waits until no freeze applies to it, then sends it on. The
 * flags and lists are shared under mu_, and the closing_ pipe wakes threads blocked in poll.
 * PausingOutput drives the stream freeze from inside an output callback.
 */
#include "support/engine_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace ombrel::testing {

namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // A path as long as the field is refused too, because the zeroed last byte has to remain as
  // terminator.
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
    // Without MSG_NOSIGNAL, a peer that hung up would end the whole test process with SIGPIPE. A
    // send may take only part of the data, hence the loop.
    const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

// Does not report failure itself: on any early return listenFd_ stays -1, listening() is false and
// no thread runs.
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
  // Set before the thread starts, since acceptLoop() reads it without the lock.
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
  // The hang-up stays visible on the read end, so it wakes every poll, whereas a written byte
  // could be consumed by one reader.
  if (closing_[1] >= 0) ::close(closing_[1]);
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so nothing adds to the lists any more.
  for (auto& t : pumps_) t.join();
  // Closed only after the joins, so no pump can touch a descriptor number that has been reused.
  for (int fd : fds_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (closing_[0] >= 0) ::close(closing_[0]);
}

void EngineProxy::freeze() {
  std::lock_guard lock(mu_);
  frozen_ = true;
}

void EngineProxy::freezeStreams() {
  std::lock_guard lock(mu_);
  streamsFrozen_ = true;
}

void EngineProxy::thaw() {
  {
    std::lock_guard lock(mu_);
    frozen_ = false;
    streamsFrozen_ = false;
  }
  thawed_.notify_all();
}

// A hang-up or error on the descriptor counts as readable too, and the read or accept that follows
// reports it. Closing wins when both are ready.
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
    // Adding the descriptors and testing stopping_ under one lock leaves no gap: either the
    // destructor finds them to shut down, or this loop sees the flag and starts no pumps.
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    fds_.push_back(engine);
    if (stopping_) break;  // the destructor closes both
    auto stream = std::make_shared<std::atomic<bool>>(false);
    pumps_.emplace_back([this, client, engine, stream] { pump(client, engine, stream, true); });
    pumps_.emplace_back([this, client, engine, stream] { pump(engine, client, stream, false); });
  }
}

void EngineProxy::pump(int from, int to, const std::shared_ptr<std::atomic<bool>>& stream, bool request) {
  char buf[64 * 1024];
  while (readable(from)) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The request line comes first on a connection of its own: a container's
    // attach or an exec's start.
    if (request) {
      // Set before the request is sent on, so the flag is in place when the answer arrives. A
      // first line with "/exec/x/start" sets it, "/exec/x/json" does not; it is never cleared for
      // the connection.
      const std::string_view line(buf, static_cast<std::size_t>(n));
      const auto end = line.find('\n');
      const std::string_view first = line.substr(0, end);
      if (first.find("/attach?") != std::string_view::npos ||
          (first.find("/exec/") != std::string_view::npos && first.find("/start") != std::string_view::npos))
        *stream = true;
    }
    {
      std::unique_lock lock(mu_);
      // A full freeze holds both directions. A stream freeze holds only answers on a marked
      // connection, so requests and ordinary calls still pass.
      thawed_.wait(lock, [&] { return (!frozen_ && !(streamsFrozen_ && !request && *stream)) || stopping_; });
      if (stopping_) return;
    }
    // Sent without the lock, so a blocked send does not hold up the other pumps or a call to
    // thaw().
    if (!sendAll(to, buf, static_cast<std::size_t>(n))) break;
  }
  // Passes the end on, so that each side sees the other hang up.
  ::shutdown(to, SHUT_WR);
}

// Keeps a reference to the proxy, which must outlive this object and its thaw thread.
PausingOutput::PausingOutput(EngineProxy& proxy, LogCallback inner, std::optional<std::chrono::milliseconds> pause,
                             std::function<void()> began)
    : proxy_(proxy), inner_(std::move(inner)), pause_(pause), began_(std::move(began)) {}

PausingOutput::~PausingOutput() {
  if (thaw_.joinable()) thaw_.join();
}

// The returned callback points back to this object and must not be called after its destruction.
LogCallback PausingOutput::callback() {
  return [this](const std::string& chunk, OutputStream stream, const std::string& artifactID) {
    // The first chunk is delivered before the freeze begins.
    if (inner_) inner_(chunk, stream, artifactID);
    std::call_once(frozen_, [&] {
      proxy_.freezeStreams();
      if (!pause_) return;
      // The pause runs on its own thread, so the callback returns at once and its caller keeps
      // running while the streams are frozen.
      thaw_ = std::thread([this] {
        if (began_) began_();
        std::this_thread::sleep_for(*pause_);
        proxy_.thaw();
      });
    });
  };
}

}  // namespace ombrel::testing
