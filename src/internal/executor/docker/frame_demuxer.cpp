#include "internal/executor/docker/frame_demuxer.h"

#include <algorithm>
#include <vector>

namespace ombrel {

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kReadBuffer = std::size_t{32} * 1024;
constexpr std::size_t kTrustedReserve = std::size_t{4} * 1024 * 1024;
constexpr std::size_t kKeptBuffer = std::size_t{2} * 1024 * 1024;

bool knownStream(std::uint8_t s) { return s <= 2; }

}  // namespace

std::size_t FrameDemuxer::takeHeader(std::string_view bytes) {
  std::size_t k = std::min(kHeaderSize - headerLen_, bytes.size());
  std::copy_n(bytes.data(), k, header_ + headerLen_);
  headerLen_ += k;
  if (headerLen_ == kHeaderSize) {
    headerLen_ = 0;
    stream_ = header_[0];
    remaining_ = (std::uint32_t{header_[4]} << 24) | (std::uint32_t{header_[5]} << 16) |
                 (std::uint32_t{header_[6]} << 8) | std::uint32_t{header_[7]};
    if (!knownStream(stream_)) {
      ended_ = true;
    } else if (remaining_ == 0) {
      deliver({});
    }
  }
  return k;
}

void FrameDemuxer::deliver(std::string_view payload) {
  if (!payload.empty()) sink_(stream_, payload);
}

bool FrameDemuxer::feed(std::string_view bytes) {
  while (!ended_ && !bytes.empty()) {
    if (remaining_ == 0) {
      bytes.remove_prefix(takeHeader(bytes));
      continue;
    }
    std::size_t k = std::min<std::size_t>(remaining_, bytes.size());
    remaining_ -= static_cast<std::uint32_t>(k);
    if (remaining_ == 0 && partial_.empty()) {
      // The common case: the whole payload is in this piece, no copy needed.
      deliver(bytes.substr(0, k));
    } else {
      // Room for the whole frame at once: growing by doubling would copy it
      // again and again. The header's length is the container's word, so only
      // so much is taken on trust.
      if (partial_.empty()) partial_.reserve(std::min<std::size_t>(k + remaining_, kTrustedReserve));
      partial_.append(bytes.data(), k);
      if (remaining_ == 0) {
        deliver(partial_);
        // The buffer is kept for the next large frame, unless it is unusually big.
        if (partial_.capacity() > kKeptBuffer) {
          std::string().swap(partial_);
        } else {
          partial_.clear();
        }
      }
    }
    bytes.remove_prefix(k);
  }
  return !ended_;
}

void forwardFrames(const ReadFn& read, const FrameDemuxer::Sink& sink) {
  FrameDemuxer demux(sink);
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n || *n == 0) return;
    if (!demux.feed(std::string_view(buf.data(), *n))) return;
  }
}

}  // namespace ombrel
