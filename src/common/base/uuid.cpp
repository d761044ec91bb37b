#include "common/base/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/base/text.h"

namespace ombrel {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decodeHexPair(std::string_view s, std::size_t at, std::uint8_t& out) {
  int hi = hexValue(s[at]), lo = hexValue(s[at + 1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<std::uint8_t>(hi << 4 | lo);
  return true;
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

}  // namespace

Result<UuidBytes> parseUUID(std::string_view s) {
  UuidBytes out{};
  switch (s.size()) {
    case 36: break;
    case 45:
      if (!equalsFold(s.substr(0, 9), "urn:uuid:"))
        return fail(fmt::format("invalid urn prefix: {}", quote(s.substr(0, 9))));
      s.remove_prefix(9);
      break;
    case 38:  // the enclosing characters are not examined
      s = s.substr(1, 36);
      break;
    case 32:
      for (std::size_t i = 0; i < 16; ++i)
        if (!decodeHexPair(s, i * 2, out[i])) return fail("invalid UUID format");
      return out;
    default: return fail(fmt::format("invalid UUID length: {}", s.size()));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return fail("invalid UUID format");
  static constexpr std::size_t kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 16; ++i)
    if (!decodeHexPair(s, kOffsets[i], out[i])) return fail("invalid UUID format");
  return out;
}

bool isValidUUID(std::string_view text) { return parseUUID(text).has_value(); }

std::string formatUUID(const UuidBytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0xf]);
  }
  return s;
}

void randomBytes(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel's random source failing is not a state we can run in.
      throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

namespace {

// Every message carries a fresh ID, and a system call per ID costs more than
// building the rest of the message: each thread draws the kernel's bytes a few
// KiB at a time. A forked child must not hand out its parent's bytes again, so
// a fork empties every buffer.
std::atomic<std::uint64_t> forkGeneration{0};
const int kForkHandlerRegistered = pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });

struct RandomPool {
  std::array<std::uint8_t, 4096> bytes;
  std::size_t used = bytes.size();
  std::uint64_t generation = 0;

  void take(std::uint8_t* out, std::size_t n) {
    if (auto g = forkGeneration.load(std::memory_order_relaxed); g != generation) {
      generation = g;
      used = bytes.size();
    }
    if (bytes.size() - used < n) {
      randomBytes(bytes.data(), bytes.size());
      used = 0;
    }
    std::memcpy(out, bytes.data() + used, n);
    used += n;
  }
};

}  // namespace

std::string newUUID() {
  static thread_local RandomPool pool;
  UuidBytes b;
  pool.take(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return formatUUID(b);
}

}  // namespace ombrel
