#include "internal/executor/docker/attach_connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base/files.h"
#include "common/base/try.h"
#include "internal/executor/docker/frame_demuxer.h"
#include "internal/executor/docker/transfer.h"

namespace ombrel {

AttachConnection::AttachConnection(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {
  // curl made the socket non-blocking; from here on only this reader uses it.
  const int fd = transfer_->streamSocket();
  if (fd < 0 || transfer_->finished()) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) socket_ = fd;
}

AttachConnection::~AttachConnection() = default;

void AttachConnection::forward(const Sink& sink, std::atomic<std::uint64_t>& progress) {
  constexpr std::uint8_t kStderr = 2;
  forwardFrames(
      [&](char* buf, std::size_t n) {
        auto got = read(buf, n);
        if (got) progress += *got;
        return got;
      },
      [&](std::uint8_t stream, std::string_view payload) {
        progress.fetch_or(kInSink);
        sink(stream == kStderr ? OutputStream::Stderr : OutputStream::Stdout, payload);
        progress.fetch_and(~kInSink);
      });
}

Result<std::size_t> AttachConnection::read(char* buf, std::size_t n) {
  std::string& body = transfer_->body();
  for (;;) {
    if (closed_) return 0;
    if (taken_ < body.size()) {
      std::size_t k = std::min(n, body.size() - taken_);
      std::copy_n(body.data() + taken_, k, buf);
      taken_ += k;
      return k;
    }
    body.clear();
    taken_ = 0;
    if (socket_ >= 0) return readSocket(buf, n);
    if (transfer_->finished()) return 0;
    // The stream is not bound to the attach's context: only close() or the
    // engine ends it.
    auto st = transfer_->drive(Context::background(), [&] { return !body.empty() || closed_; });
    RETURN_IF_ERROR(st);
  }
}

Result<std::size_t> AttachConnection::readSocket(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(socket_, buf, n, 0);
    // After close() the shutdown ends the read, with 0 or an error.
    if (closed_) return 0;
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(errnoError("error reading the attach stream", errno));
  }
}

void AttachConnection::close() {
  closed_ = true;
  // Wakes a blocked read at once; the socket stays open until transfer_ goes.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  transfer_->wake();
}

}  // namespace ombrel
