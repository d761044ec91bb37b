/*
 * Checks that a multiplexed byte stream is split back into the frames it was built from. frame()
 * builds the bytes, pieces() serves them through a ReadFn in bounded slices, and forward()
 * collects what forwardFrames delivers as (stream, payload) pairs to compare. The last test feeds
 * a FrameDemuxer directly, because its return value and midFrame() don't show through
 * forwardFrames.
 */
#include "internal/executor/docker/frame_demuxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace ombrel {
namespace {

using Frames = std::vector<std::pair<int, std::string>>;

// The header is 8 bytes: the stream number, three zero bytes, then the payload size with its high
// byte first. "abc" on stream 1 gives 01 00 00 00 00 00 00 03 before the text.
std::string frame(std::uint8_t stream, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  auto n = static_cast<std::uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + std::string(payload);
}

// A connection that hands out `data` in pieces of at most `piece` bytes.
ReadFn pieces(std::string data, std::size_t piece) {
  // The position sits behind a shared_ptr because the lambda's call operator is const, and so that
  // copies of the lambda go on from one place.
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), piece, pos](char* buf, std::size_t n) -> Result<std::size_t> {
    // Once all data is handed out, k is 0, which the reader takes as the end of the stream.
    std::size_t k = std::min({n, piece, data.size() - *pos});
    std::copy_n(data.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

Frames forward(const ReadFn& read) {
  Frames got;
  forwardFrames(read, [&](std::uint8_t s, std::string_view p) { got.emplace_back(s, std::string(p)); });
  return got;
}

TEST(FrameDemuxer, DeliversWholeFramesHoweverTheStreamIsCut) {
  // The explicit length keeps the embedded NUL; without it the string would stop after "a".
  const std::string binary("a\0b\xff\n", 5);
  struct Case {
    const char* name;
    std::string stream;
    Frames want;
  };
  const std::vector<Case> cases = {
      {"streams 0 and 1 are output, 2 is errors",
       frame(0, "in") + frame(1, "out") + frame(2, "err"),
       {{0, "in"}, {1, "out"}, {2, "err"}}},
      {"an empty payload gives no call", frame(1, "") + frame(2, "") + frame(1, "x"), {{1, "x"}}},
      {"payload bytes pass unchanged", frame(1, binary), {{1, binary}}},
      {"stream 3 ends the forwarding", frame(1, "a") + frame(3, "stdin?") + frame(1, "never"), {{1, "a"}}},
      {"an unknown stream ends it too", frame(1, "a") + frame(9, "") + frame(2, "never"), {{1, "a"}}},
      {"a frame cut by the end is dropped", frame(1, "kept") + frame(2, "lost").substr(0, 10), {{1, "kept"}}},
      {"a header cut by the end is dropped", frame(1, "kept") + frame(2, "lost").substr(0, 5), {{1, "kept"}}},
      {"nothing at all", "", {}},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 3 cut inside the 8-byte header, 8 lets a read end exactly behind it, and 1
    // << 20 leaves the size to the reader's buffer.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{1} << 20}) {
      EXPECT_EQ(forward(pieces(c.stream, piece)), c.want) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(FrameDemuxer, FrameFarLargerThanAReadArrivesInOneCall) {
  std::string big(5 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The big frame takes 5242895 bytes, which is 1280 pieces of 4093 and 3855 bytes over. With full
  // reads, its tail therefore shares a piece with the whole next frame.
  auto got = forward(pieces(frame(2, big) + frame(1, "after"), 4093));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 2);
  // EXPECT_EQ would print both payloads of 5 MiB on a failure.
  EXPECT_TRUE(got[0].second == big) << "payload of " << got[0].second.size() << " bytes differs";
  EXPECT_EQ(got[1], (std::pair<int, std::string>{1, "after"}));
}

TEST(FrameDemuxer, ManyTinyFramesKeepTheirOrderAndBoundaries) {
  std::string stream;
  Frames want;
  for (int i = 0; i < 20000; ++i) {
    std::string p = std::to_string(i);
    // Frames 1 and 2, 4 and 5 and so on are neighbours on the same stream, so merged payloads
    // would show as well as swapped ones.
    int s = i % 3 == 0 ? 2 : 1;
    stream += frame(static_cast<std::uint8_t>(s), p);
    want.emplace_back(s, p);
  }
  EXPECT_EQ(forward(pieces(stream, 32 * 1024)), want);
  EXPECT_EQ(forward(pieces(stream, 5)), want);
}

TEST(FrameDemuxer, ReadErrorEndsForwarding) {
  int calls = 0;
  const std::string first = frame(1, "one");
  auto got = forward([&](char* buf, std::size_t) -> Result<std::size_t> {
    if (calls++ == 0) {
      std::copy(first.begin(), first.end(), buf);
      return first.size();
    }
    return fail("connection reset");
  });
  EXPECT_EQ(got, (Frames{{1, "one"}}));
  // The second call is the one that fails, so a count of 2 means no read follows an error.
  EXPECT_EQ(calls, 2);
}

TEST(FrameDemuxer, FeedReportsTheEndAndAnUnfinishedFrame) {
  Frames got;
  FrameDemuxer d([&](std::uint8_t s, std::string_view p) { got.emplace_back(s, std::string(p)); });
  // Nine bytes are the header and "a", so two payload bytes are still owed.
  EXPECT_TRUE(d.feed(frame(1, "abc").substr(0, 9)));
  EXPECT_TRUE(d.midFrame());
  EXPECT_TRUE(d.feed("bc"));
  EXPECT_FALSE(d.midFrame());
  EXPECT_FALSE(d.feed(frame(3, "x") + frame(1, "y")));
  // The end is lasting: a valid frame fed after stream 3 is refused too and never reaches the
  // callback.
  EXPECT_FALSE(d.feed(frame(1, "z")));
  EXPECT_EQ(got, (Frames{{1, "abc"}}));
}

}  // namespace
}  // namespace ombrel
