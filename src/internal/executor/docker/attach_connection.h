// The streaming side of an attach: the engine's answer to an attach request is
// an endless body carrying the container's multiplexed output, read here piece
// by piece until the engine ends it or close() is called. Once the head is in,
// a connection over the engine's unix socket is read straight from its socket
// with blocking reads: no poll, no curl buffer and no copy in between, frame
// after frame. Over TCP (and TLS) curl keeps reading it. As a ContainerOutput
// it splits the frames back into stdout and stderr.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "common/base/error.h"
#include "internal/executor/container_engine.h"

namespace ombrel {

class Transfer;

class AttachConnection : public ContainerOutput {
 public:
  // Takes a transfer whose response headers said yes to the attach.
  explicit AttachConnection(std::unique_ptr<Transfer> transfer);
  ~AttachConnection() override;
  AttachConnection(const AttachConnection&) = delete;
  AttachConnection& operator=(const AttachConnection&) = delete;

  // Blocks until bytes arrive, still framed; 0 at the end of the stream or
  // once closed. One reader at a time.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Reads to the end, handing each frame's payload on; frames of stdin count as stdout.
  void forward(const Sink& sink, std::atomic<std::uint64_t>& progress) override;
  // Makes a blocked read return 0, now and from then on. Safe from any thread.
  void close() override;

 private:
  Result<std::size_t> readSocket(char* buf, std::size_t n);

  std::unique_ptr<Transfer> transfer_;
  std::size_t taken_ = 0;  // bytes of transfer_->body() already read; reader only
  int socket_ = -1;        // the connection, read directly; owned by transfer_
  std::atomic<bool> closed_ = false;
};

}  // namespace ombrel
