// The engine's multiplexed output. The first byte picks where the rest is cut
// into pieces; the frames delivered must not depend on the cuts.
#include <vector>

#include "fuzz/fuzz_input.h"
#include "internal/executor/docker/frame_demuxer.h"

using namespace ombrel;

namespace {

struct Delivery {
  std::uint8_t stream;
  std::string payload;
  bool operator==(const Delivery&) const = default;
};

// Feeds `bytes` in pieces and copies each payload, so two runs can be compared after their
// demuxers are gone. A feed that returns false ends the run early.
std::vector<Delivery> demux(std::string_view bytes, std::size_t pieceSize, bool& ended) {
  std::vector<Delivery> got;
  FrameDemuxer demuxer([&](std::uint8_t stream, std::string_view payload) {
    got.push_back({stream, std::string(payload)});
  });
  for (std::size_t at = 0; at < bytes.size(); at += pieceSize) {
    if (!demuxer.feed(bytes.substr(at, pieceSize))) break;
  }
  ended = demuxer.ended();
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Ranges from 1 to 16: a first byte of 35 gives 1 + 3 = 4. A size of zero would keep the loop in
  // demux from advancing.
  const std::size_t pieceSize = 1 + data[0] % 16;
  const std::string_view bytes = fuzz::asText(data + 1, size - 1);
  bool endedWhole = false;
  bool endedCut = false;
  // One more than the length, so the rest goes in as a single piece.
  const auto whole = demux(bytes, bytes.size() + 1, endedWhole);
  const auto cut = demux(bytes, pieceSize, endedCut);
  FUZZ_CHECK(whole == cut);
  FUZZ_CHECK(endedWhole == endedCut);
  for (const auto& d : whole) {
    FUZZ_CHECK(d.stream <= 2);
    FUZZ_CHECK(!d.payload.empty());
  }
  return 0;
}
