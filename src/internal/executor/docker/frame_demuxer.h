// Splits the engine's multiplexed output (what an attach without a terminal
// carries) back into its streams. Each frame is an 8-byte header (byte 0 the
// stream, bytes 4-7 the payload length, big-endian) and then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

class FrameDemuxer {
 public:
  // Gets each frame's payload whole, however the bytes were cut into pieces.
  using Sink = std::function<void(std::uint8_t stream, std::string_view payload)>;

  explicit FrameDemuxer(Sink sink) : sink_(std::move(sink)) {}

  // Consumes the next piece of the stream. Frames of streams 0, 1 and 2 go to
  // the sink, except those with an empty payload; a frame of any other stream
  // ends the stream: false from then on, and nothing more is delivered.
  bool feed(std::string_view bytes);
  bool ended() const { return ended_; }
  // True while a frame has been started but not completed.
  bool midFrame() const { return headerLen_ > 0 || remaining_ > 0; }

 private:
  void deliver(std::string_view payload);
  std::size_t takeHeader(std::string_view bytes);

  Sink sink_;
  unsigned char header_[8] = {};
  std::size_t headerLen_ = 0;  // header bytes seen of the current frame
  std::uint8_t stream_ = 0;
  std::uint32_t remaining_ = 0;  // payload bytes still to come
  std::string partial_;          // payload of a frame cut across pieces
  bool ended_ = false;
};

// Reads a connection until its end, an error or the end of the demuxed stream,
// handing every frame to `sink`. A frame cut off by the end is dropped.
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
void forwardFrames(const ReadFn& read, const FrameDemuxer::Sink& sink);

}  // namespace ombrel
