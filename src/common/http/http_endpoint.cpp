/*
 * Serves short HTTP answers with one gate thread and a set of workers. The gate polls the listener
 * and the connections still sending their request head; once a head is complete, the connection
 * moves to ready_, where a worker takes it, has the HTTP library parse the head and write the
 * handler's answer, and closes it. A connection carries one exchange. waiting_ belongs to the
 * gate, while ready_ and stopping_ are shared under mu_. Shutdown sets stopping_, wakes both sides
 * and joins them.
 */
#include "common/http/http_endpoint.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/base/files.h"
#include "common/base/mutex.h"
#include "common/base/text.h"
#include "common/base/thread_tally.h"
#include "common/base/try.h"
#include "common/base/unique_fd.h"

namespace ombrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A pause in accepting after the process ran out of descriptors, so that the
// listener, which stays readable, does not spin the gate.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections the kernel may queue until the gate accepts them, for instance during an accept
// pause.
constexpr int kBacklog = 128;

// Rounds up, so 0.4 ms left waits 1 ms instead of polling in a tight loop with 0. The lower bound
// matters too: a negative time-out would make poll wait forever.
int pollMillis(SteadyClock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60000));
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon: [::1]:80 gives ::1 and 80, and :8080 gives an empty host, which
// bindListener takes as every local address.
Result<HostPort> splitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("address {}: missing port", address));
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    // Without brackets ::1 would split into the host ":" and the port 1, so it is refused instead.
    return fail(fmt::format("address {}: an IPv6 host goes in brackets", address));
  }
  // Five digits at most keep stoi from overflowing. Port 0 passes and lets the kernel choose one.
  const bool digits =
      !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || std::stoi(std::string(port)) > 65535) return fail(fmt::format("address {}: invalid port", address));
  return HostPort{std::string(host), std::string(port)};
}

std::string addressText(const sockaddr_storage& sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  // IPv6 gets its brackets back, so the text can be read again by splitHostPort.
  return sa.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Tries the resolved addresses in order and keeps the first that can be bound and listened on; if
// none can, the error of the last attempt is returned.
Result<UniqueFd> bindListener(const HostPort& where, std::string& bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(where.host.empty() ? nullptr : where.host.c_str(), where.port.c_str(), &hints, &found);
      rc != 0) {
    return fail(fmt::format("lookup {}: {}", where.host, gai_strerror(rc)));
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  Error last("no address");
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    // Non-blocking matters for acceptAll, which accepts until the call would block.
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = errnoError("socket", errno);
      continue;
    }
    // A restart must not wait for the last run's connections in TIME_WAIT; a
    // port that another socket listens on stays refused.
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = errnoError("bind", errno);
      continue;
    }
    if (::listen(fd.get(), kBacklog) != 0) {
      last = errnoError("listen", errno);
      continue;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // Asks the socket instead of repeating the request, so that a port chosen by the kernel is
    // reported.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) bound = addressText(sa, len);
    return fd;
  }
  return fail(std::move(last));
}

// Best effort: the client may be gone already, and the socket is closed next.
void refuse(int fd, int status) {
  const std::string_view reason = status == 431 ? "Request Header Fields Too Large" : "Service Unavailable";
  const std::string reply =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason);
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Looks through the whole head each time, so an end mark split between two reads is still found.
// Bare line feeds count as well as CRLF pairs.
bool headComplete(std::string_view head) {
  return head.find("\r\n\r\n") != std::string_view::npos || head.find("\n\n") != std::string_view::npos;
}

// Serves the head the gate collected; writes go to the socket, each bounded
// by what is left of the connection's write time. Bodies are never read: the
// head ends what there is to read.
class HeadStream : public httplib::Stream {
 public:
  // Keeps a reference to head, which must outlive the stream; the worker's Ready entry holds it.
  HeadStream(int fd, const std::string& head, SteadyClock::time_point writeDeadline)
      : fd_(fd), head_(head), writeDeadline_(writeDeadline) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return SteadyClock::now() < writeDeadline_; }

  // Past the end of the head it returns 0, which the parser sees as the end of input.
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, head_.size() - pos_);
    std::memcpy(ptr, head_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      // Reached only when the socket buffer is full. After a poll that timed out or was
      // interrupted, the loop tries once more and ends here when no time is left.
      const auto left = writeDeadline_ - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return -1;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, pollMillis(left)) < 0 && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  const std::string& head_;
  std::size_t pos_ = 0;
  const SteadyClock::time_point writeDeadline_;
};

// cpp-httplib's request parsing and answer writing, fed by the gate rather
// than by its own accept loop and thread pool.
class HeadParser : public httplib::Server {
 public:
  explicit HeadParser(HttpEndpoint::Handler handler) : handler_(std::move(handler)) {
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      route(req, res);
      return HandlerResponse::Handled;  // before any body would be read
    });
  }

  void answer(int fd, const std::string& head, SteadyClock::time_point writeDeadline) {
    HeadStream stream(fd, head, writeDeadline);
    bool closed = false;
    // The result only says whether the connection could go on; it never does.
    (void)process_request(stream, /*close_connection=*/true, closed, [](httplib::Request&) {});
  }

 private:
  void route(const httplib::Request& req, httplib::Response& res) const {
    HttpAnswer a;
    try {
      // Runs on whichever worker took the request, so the handler must bear calls from several
      // threads at once.
      a = handler_(req.method, req.path);
    } catch (const std::exception& e) {
      a = HttpAnswer{.status = 500, .contentType = "text/plain; charset=utf-8", .body = std::string(e.what()) + "\n"};
    }
    res.status = a.status;
    if (!a.allow.empty()) res.set_header("Allow", a.allow);
    res.set_content(a.body, a.contentType);
  }

  const HttpEndpoint::Handler handler_;
};

}  // namespace

class HttpEndpoint::Impl {
 public:
  Impl(UniqueFd listener, Handler handler, HttpLimits limits)
      : limits_(limits),
        listener_(std::move(listener)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        parser_(std::move(handler)) {}

  Status start() {
    if (!wake_.valid()) return fail(errnoError("eventfd", errno));
    gate_ = std::thread([this] {
      const ThreadTally counted;
      gateLoop();
    });
    // At least one worker runs even if the limit is 0; otherwise nothing would empty ready_.
    for (std::size_t i = 0; i < std::max<std::size_t>(limits_.workers, 1); ++i) {
      workers_.emplace_back([this] {
        const ThreadTally counted;
        workerLoop();
      });
    }
    return {};
  }

  // Workers finish the answer they are writing, so this can take as long as the write time allows;
  // connections still queued are dropped unanswered.
  ~Impl() {
    {
      MutexLock lock(mu_);
      // Set under the lock, so a worker that has just tested the condition and is about to sleep
      // cannot miss the notification.
      stopping_ = true;
    }
    readyCv_.notifyAll();
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    if (gate_.joinable()) gate_.join();
    for (auto& w : workers_) w.join();
  }

 private:
  // A connection whose head is incomplete. The deadline covers the whole head and is not extended
  // when bytes arrive.
  struct Waiting {
    UniqueFd fd;
    std::string head;
    SteadyClock::time_point deadline;
  };
  struct Ready {
    UniqueFd fd;
    std::string head;
  };

  void gateLoop() {
    std::vector<pollfd> fds;
    // Runs parallel to fds, shifted by the two fixed entries: conns[i] belongs to fds[i + 2]. List
    // iterators stay valid when other elements are erased.
    std::vector<std::list<Waiting>::iterator> conns;
    SteadyClock::time_point acceptPausedUntil{};
    for (;;) {
      const auto now = SteadyClock::now();
      const bool accepting = now >= acceptPausedUntil;
      // During a pause the listener keeps its slot with no events asked for, so the shift of two
      // still holds.
      fds.assign({{wake_.get(), POLLIN, 0}, {listener_.get(), static_cast<short>(accepting ? POLLIN : 0), 0}});
      conns.clear();
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        fds.push_back({it->fd.get(), POLLIN, 0});
        conns.push_back(it);
      }
      // Deadlines are accept time plus one constant, so the oldest comes first.
      auto until = now + std::chrono::seconds(60);
      if (!waiting_.empty()) until = std::min(until, waiting_.front().deadline);
      if (!accepting) until = std::min(until, acceptPausedUntil);
      if (::poll(fds.data(), fds.size(), pollMillis(until - now)) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;  // stopping
      // Must come before acceptAll, which may drop the oldest connection and leave its iterator in
      // conns dangling.
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (fds[i + 2].revents != 0) readHead(conns[i]);
      }
      if ((fds[1].revents & POLLIN) != 0 && !acceptAll()) acceptPausedUntil = SteadyClock::now() + kAcceptPause;
      // Comes after the reads, so a head completed just at its deadline is still served.
      dropExpired();
    }
  }

  // False when the process is out of descriptors (or memory for sockets).
  bool acceptAll() {
    for (;;) {
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.valid()) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return false;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        continue;  // the client gave up before we took it, and the like
      }
      if (waiting_.size() >= limits_.maxWaiting) waiting_.pop_front();  // the longest silent goes
      waiting_.push_back({.fd = std::move(fd), .deadline = SteadyClock::now() + limits_.headTimeout});
    }
  }

  // Reads until the socket would block, the only exit that keeps the connection in waiting_; on
  // the others the iterator is no longer valid.
  void readHead(std::list<Waiting>::iterator it) {
    char buf[4096];
    for (;;) {
      // One byte over the limit is let in to prove a head too long: with a limit of 8192 and 8000
      // bytes held, room is 193. It is never 0 here, which would make recv return 0 and look like
      // a closed connection.
      const std::size_t room = limits_.maxHeadBytes + 1 - it->head.size();
      const ssize_t n = ::recv(it->fd.get(), buf, std::min(sizeof buf, room), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {  // gone before the head was complete
        waiting_.erase(it);
        return;
      }
      it->head.append(buf, static_cast<std::size_t>(n));
      if (headComplete(it->head)) {
        // Moves the descriptor out first, so erasing the entry does not close it.
        handOver(Ready{std::move(it->fd), std::move(it->head)});
        waiting_.erase(it);
        return;
      }
      if (it->head.size() > limits_.maxHeadBytes) {
        refuse(it->fd.get(), 431);
        waiting_.erase(it);
        return;
      }
    }
  }

  void handOver(Ready r) {
    {
      MutexLock lock(mu_);
      if (ready_.size() < limits_.maxReady) {
        ready_.push_back(std::move(r));
        readyCv_.notifyOne();
        return;
      }
    }
    // Done outside the lock, so workers are not held up. r was not moved from on this path and
    // still owns the descriptor.
    refuse(r.fd.get(), 503);
  }

  void dropExpired() {
    const auto now = SteadyClock::now();
    while (!waiting_.empty() && waiting_.front().deadline <= now) waiting_.pop_front();
  }

  void workerLoop() {
    for (;;) {
      std::optional<Ready> r;
      {
        MutexLock lock(mu_);
        // The condition is tested before sleeping, so a connection queued while all workers were
        // busy is not overlooked.
        readyCv_.wait(lock, [this]() REQUIRES(mu_) { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        r.emplace(std::move(ready_.front()));
        ready_.pop_front();
      }
      // The write time starts when a worker takes the connection, not while it queues, and covers
      // the whole answer rather than each write.
      parser_.answer(r->fd.get(), r->head, SteadyClock::now() + limits_.writeTimeout);
      closeGently(r->fd);
    }
  }

  // Reads what the client sent beyond the head before closing: closing with
  // unread data would reset the connection and could lose the answer.
  static void closeGently(UniqueFd& fd) {
    (void)::shutdown(fd.get(), SHUT_WR);
    char sink[4096];
    // Takes at most 16 times 4096 bytes, 64 KiB, and does not wait for more, so a client that
    // keeps sending cannot hold the worker.
    for (int i = 0; i < 16 && ::recv(fd.get(), sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    (void)fd.close();
  }

  const HttpLimits limits_;
  UniqueFd listener_;
  UniqueFd wake_;
  HeadParser parser_;

  std::list<Waiting> waiting_;  // the gate thread's alone; oldest first

  Mutex mu_;
  CondVar readyCv_;
  std::deque<Ready> ready_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread gate_;
  std::vector<std::thread> workers_;
};

HttpEndpoint::HttpEndpoint(std::unique_ptr<Impl> impl, std::string address)
    : impl_(std::move(impl)), address_(std::move(address)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
HttpEndpoint::~HttpEndpoint() = default;

Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::listen(std::string_view address, Handler handler,
                                                           HttpLimits limits) {
  ASSIGN_OR_RETURN(const HostPort where, splitHostPort(address));
  std::string bound;
  ASSIGN_OR_RETURN(UniqueFd listener, bindListener(where, bound));
  auto impl = std::make_unique<Impl>(std::move(listener), std::move(handler), limits);
  // Once the threads run, the handler may be called even before listen() returns, so whatever it
  // uses must be ready by then.
  RETURN_IF_ERROR(impl->start());
  return std::unique_ptr<HttpEndpoint>(new HttpEndpoint(std::move(impl), std::move(bound)));
}

}  // namespace ombrel
