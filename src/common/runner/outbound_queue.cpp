#include "common/runner/outbound_queue.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/base/error.h"
#include "common/base/files.h"
#include "common/base/logger.h"
#include "common/base/unique_fd.h"

namespace ombrel {

namespace wire = ::solvarin::runner::v1;

namespace {

constexpr std::size_t kLengthBytes = 4;  // little-endian record length
constexpr std::size_t kHeaderBytes = kLengthBytes + 1;  // then whether the message may still merge
constexpr std::size_t kReadChunk = std::size_t{1} << 20;
// Spilled messages come back a chunk at a time as the stream drains them:
// taking back the whole memory limit at once would add it to the memory the
// stream's own buffers hold while a backlog drains.
constexpr std::size_t kRefillBytes = kReadChunk;
// How often a producer waiting at the cap adds its wait to the tally.
constexpr auto kFullTally = std::chrono::milliseconds(100);
// A queue that emptied after holding this much in memory gives the freed heap
// back to the system: a long outage must not leave the runner large for good.
constexpr std::size_t kTrimAfterBytes = std::size_t{64} << 20;

}  // namespace

// Records of [length][may merge][serialized message], appended at the end and
// read from the front. Unlinked at creation: only the descriptor keeps it alive.
class outboundQueue::SpillFile {
 public:
  static Result<std::unique_ptr<SpillFile>> create(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows in mkstemp
    std::string path = (std::filesystem::path(dir) / "ombrel-outbound-XXXXXX").string();
    UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd.valid()) return fail(errnoError("create spill file in " + dir, errno));
    ::unlink(path.c_str());
    return std::unique_ptr<SpillFile>(new SpillFile(std::move(fd)));
  }

  // Appends one whole record; on failure the file is as it was.
  Status append(const Entry& entry) {
    std::string record(kHeaderBytes, '\0');
    if (!entry.msg->AppendToString(&record)) return fail("serialize message");
    const auto length = static_cast<std::uint32_t>(record.size() - kHeaderBytes);
    for (std::size_t i = 0; i < kLengthBytes; ++i) record[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    record[kLengthBytes] = entry.open ? '\1' : '\0';
    if (const int err = writeAll(fd_.get(), record, writeOffset_); err != 0) {
      (void)::ftruncate(fd_.get(), writeOffset_);  // drop the partial record
      return fail(errnoError("write spill file", err));
    }
    writeOffset_ += static_cast<off_t>(record.size());
    ++records_;
    return {};
  }

  // Moves records to the back of `out` until `bytes` reaches `budget` or the
  // file is empty.
  Status readInto(std::deque<Entry>& out, std::size_t& bytes, std::size_t budget) {
    std::string& buf = readBuf_;  // kept while the file lives: one allocation, not one per refill
    while (!empty() && bytes < budget) {
      if (auto read = readAt(buf, std::min<std::size_t>(kReadChunk, remaining())); !read) return read;
      std::size_t pos = 0;
      while (bytes < budget && pos + kHeaderBytes <= buf.size()) {
        const std::size_t length = lengthAt(buf, pos);
        if (pos + kHeaderBytes + length > buf.size()) break;
        if (auto parsed = parse(std::string_view(buf).substr(pos, kHeaderBytes + length), out); !parsed) return parsed;
        bytes += length;
        pos += kHeaderBytes + length;
      }
      if (pos == 0) {  // one record longer than the chunk
        const std::size_t length = lengthAt(buf, 0);
        if (auto read = readAt(buf, kHeaderBytes + length); !read) return read;
        if (auto parsed = parse(buf, out); !parsed) return parsed;
        bytes += length;
        pos = buf.size();
      }
      readOffset_ += static_cast<off_t>(pos);
    }
    return {};
  }

  bool empty() const { return readOffset_ == writeOffset_; }
  std::size_t records() const { return records_; }
  // Serialized bytes of the records not yet read back.
  std::size_t payloadBytes() const { return remaining() - kHeaderBytes * records_; }

 private:
  explicit SpillFile(UniqueFd fd) : fd_(std::move(fd)) {}

  std::size_t remaining() const { return static_cast<std::size_t>(writeOffset_ - readOffset_); }

  static std::size_t lengthAt(const std::string& buf, std::size_t pos) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i)
      length |= static_cast<std::uint32_t>(static_cast<unsigned char>(buf[pos + i])) << (8 * i);
    return length;
  }

  Status readAt(std::string& buf, std::size_t n) {
    buf.resize(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_.get(), buf.data() + done, n - done, readOffset_ + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(errnoError("read spill file", errno));
      if (got == 0) return fail("read spill file: unexpected end");
      done += static_cast<std::size_t>(got);
    }
    return {};
  }

  // One whole record, header included.
  Status parse(std::string_view record, std::deque<Entry>& out) {
    const std::string_view bytes = record.substr(kHeaderBytes);
    auto msg = std::make_shared<wire::RunnerToServer>();
    if (!msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return fail("read spill file: bad record");
    out.push_back({.msg = std::move(msg), .bytes = bytes.size(), .open = record[kLengthBytes] != '\0'});
    --records_;
    return {};
  }

  UniqueFd fd_;
  std::string readBuf_;
  off_t readOffset_ = 0;
  off_t writeOffset_ = 0;
  std::size_t records_ = 0;
};

outboundQueue::outboundQueue(OutboundQueueOptions options) : options_(std::move(options)) {}

outboundQueue::~outboundQueue() = default;

void outboundQueue::Enqueue(Message msg, Merge merge) {
  if (!msg) return;
  const std::size_t size = msg->ByteSizeLong();
  const bool open = merge == Merge::WithNeighbours && options_.mergeBytes > 0 && msg->has_task_log();
  Entry entry{.msg = std::move(msg), .bytes = size, .open = open};
  std::shared_ptr<const std::function<void()>> listener;
  {
    MutexLock lock(mu_);
    listener = listener_;
    if (listener) ++listenerCalls_;
    countLocked(1, static_cast<std::int64_t>(size));
    peakMemoryBytes_ = std::max(peakMemoryBytes_, headBytes_ + tailBytes_ + sentBytes_ + size);
    // Order: head_, then the file, then tail_; a message joins the last
    // segment in use, and memory only while it is under its limit.
    if (!spill_ && tail_.empty() && (head_.empty() || headBytes_ + size <= options_.memoryLimit)) {
      head_.push_back(std::move(entry));
      headBytes_ += size;
    } else if (!tail_.empty() || !spillLocked(entry)) {
      tail_.push_back(std::move(entry));
      tailBytes_ += size;
    }
  }
  if (!listener) return;
  (*listener)();
  MutexLock lock(mu_);
  if (--listenerCalls_ == 0) listenerIdle_.notifyAll();
}

void outboundQueue::enqueueWhenRoom(Message msg, const Context& ctx, Merge merge) {
  if (!msg) return;
  if (options_.totalLimit > 0) {
    // A context that ends must wake the wait; the callback takes the lock so
    // that its notify cannot fall between a waiter's check and its sleep.
    const EventCallback wake(ctx.done(), [this] {
      MutexLock lock(mu_);
      room_.notifyAll();
    });
    MutexLock lock(mu_);
    const auto hasRoom = [&]() REQUIRES(mu_) { return totalBytesLocked() < options_.totalLimit || ctx.isDone(); };
    // Counted as it passes, so that a scrape during a long wait shows it.
    for (auto last = Clock::now(); !hasRoom();) {
      room_.waitUntil(lock, last + kFullTally, hasRoom);
      const auto now = Clock::now();
      if (options_.fullMicroseconds)
        options_.fullMicroseconds->add(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
      last = now;
    }
  }
  Enqueue(std::move(msg), merge);
}

void outboundQueue::setListener(std::function<void()> listener) {
  MutexLock lock(mu_);
  listener_ = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
  listenerIdle_.wait(lock, [&]() REQUIRES(mu_) { return listenerCalls_ == 0; });
}

bool outboundQueue::spillLocked(const Entry& entry) {
  if (options_.spillDir.empty()) return false;
  Status written;
  if (!spill_) {
    auto made = SpillFile::create(options_.spillDir);
    if (made) {
      spill_ = std::move(*made);
    } else {
      written = fail(made.error());
    }
  }
  if (spill_) written = spill_->append(entry);
  if (written) return true;
  if (spill_ && spill_->empty()) spill_.reset();
  if (!diskRefusalLogged_) {
    diskRefusalLogged_ = true;
    logf("Outbound queue: cannot spill to disk, keeping messages in memory: {}", written.error().message());
  }
  return false;
}

void outboundQueue::refillLocked() {
  if (spill_) {
    if (auto read = spill_->readInto(head_, headBytes_, std::min(options_.memoryLimit, kRefillBytes)); !read) {
      // Only a failing disk gets here; what the file still held cannot be had.
      logf("Outbound queue: lost {} spilled message(s): {}", spill_->records(), read.error().message());
      countLocked(-static_cast<std::int64_t>(spill_->records()), -static_cast<std::int64_t>(spill_->payloadBytes()));
      spill_.reset();
    } else if (spill_->empty()) {
      spill_.reset();
    }
  }
  if (head_.empty() && !spill_ && !tail_.empty()) {
    head_.swap(tail_);
    headBytes_ = std::exchange(tailBytes_, 0);
    diskRefusalLogged_ = false;
  }
}

outboundQueue::Message outboundQueue::Peek() {
  MutexLock lock(mu_);
  if (head_.empty()) refillLocked();
  if (head_.empty()) return nullptr;
  if (head_.front().open) closeFrontLocked();
  return head_.front().msg;
}

void outboundQueue::closeFrontLocked() {
  Entry& front = head_.front();
  front.open = false;
  const auto& first = front.msg->task_log();
  // The run of task logs behind it that join it: same task, same stream, open,
  // and within the bound.
  std::size_t dataBytes = first.data().size();
  std::size_t joined = 0;
  std::size_t joinedBytes = 0;
  for (auto it = head_.begin() + 1; it != head_.end() && it->open; ++it) {
    const auto& next = it->msg->task_log();
    if (next.task_id() != first.task_id() || next.stream() != first.stream()) break;
    if (dataBytes + next.data().size() > options_.mergeBytes) break;
    dataBytes += next.data().size();
    joinedBytes += it->bytes;
    ++joined;
  }
  if (joined == 0) return;
  // It keeps its own ID and time: the time its first byte was queued.
  auto merged = std::make_shared<wire::RunnerToServer>(*front.msg);
  std::string& data = *merged->mutable_task_log()->mutable_data();
  data.reserve(dataBytes);
  const std::size_t oldBytes = front.bytes + joinedBytes;
  // Each piece goes as soon as it is copied, so that the merge holds about one
  // copy of the data at a time. (From here on `front` is gone.)
  head_.pop_front();
  for (std::size_t i = 0; i < joined; ++i) {
    data.append(head_.front().msg->task_log().data());
    head_.pop_front();
  }
  const std::size_t newBytes = merged->ByteSizeLong();
  head_.push_front({.msg = std::move(merged), .bytes = newBytes, .open = false});
  headBytes_ = headBytes_ - oldBytes + newBytes;
  countLocked(-static_cast<std::int64_t>(joined),
              static_cast<std::int64_t>(newBytes) - static_cast<std::int64_t>(oldBytes));
  room_.notifyAll();  // one header for many: a little less is held
}

void outboundQueue::PopFront() {
  bool trim = false;
  {
    MutexLock lock(mu_);
    if (head_.empty()) return;
    headBytes_ -= head_.front().bytes;
    countLocked(-1, -static_cast<std::int64_t>(head_.front().bytes));
    head_.pop_front();
    room_.notifyAll();
    trim = drainedLocked();
  }
  if (trim) ::malloc_trim(0);
}

void outboundQueue::markSent() {
  MutexLock lock(mu_);
  if (head_.empty()) return;
  headBytes_ -= head_.front().bytes;
  sentBytes_ += head_.front().bytes;
  // The gauges follow what waits; a sent message no longer does.
  countLocked(-1, -static_cast<std::int64_t>(head_.front().bytes));
  sent_.push_back(std::move(head_.front()));
  head_.pop_front();
  sent_.back().open = false;  // it goes again as it went
  // Its acknowledgement overtook the write's completion.
  if (!ackedAhead_.empty() && sent_.back().msg->message_id() == ackedAhead_) {
    ackedAhead_.clear();
    while (!sent_.empty()) dropOldestSentLocked();
  }
}

void outboundQueue::dropOldestSentLocked() {
  sentBytes_ -= sent_.front().bytes;
  sent_.pop_front();
  room_.notifyAll();
}

bool outboundQueue::drainedLocked() {
  if (!sent_.empty() || !head_.empty() || spill_ || !tail_.empty()) return false;
  return std::exchange(peakMemoryBytes_, 0) >= kTrimAfterBytes;
}

void outboundQueue::forgetSentBeyond(std::size_t bytes) {
  bool trim = false;
  {
    MutexLock lock(mu_);
    while (!sent_.empty() && sentBytes_ > bytes) dropOldestSentLocked();
    trim = drainedLocked();
  }
  if (trim) ::malloc_trim(0);
}

bool outboundQueue::acknowledge(const std::string& messageID) {
  if (messageID.empty()) return false;
  bool trim = false;
  {
    MutexLock lock(mu_);
    const auto it = std::ranges::find_if(sent_, [&](const Entry& e) { return e.msg->message_id() == messageID; });
    if (it == sent_.end()) {
      // The server may answer a write before the stream reports it done: the
      // message is still the oldest waiting one, and goes as soon as it is sent.
      if (head_.empty() || head_.front().msg->message_id() != messageID) return false;
      ackedAhead_ = messageID;
      while (!sent_.empty()) dropOldestSentLocked();
      return true;
    }
    for (auto n = std::distance(sent_.begin(), it) + 1; n > 0; --n) dropOldestSentLocked();
    trim = drainedLocked();
  }
  if (trim) ::malloc_trim(0);
  return true;
}

outboundQueue::Count outboundQueue::resendSent() {
  MutexLock lock(mu_);
  ackedAhead_.clear();
  const Count again{.messages = sent_.size(), .bytes = sentBytes_};
  countLocked(static_cast<std::int64_t>(again.messages), static_cast<std::int64_t>(again.bytes));
  headBytes_ += std::exchange(sentBytes_, 0);
  while (!sent_.empty()) {
    head_.push_front(std::move(sent_.back()));
    sent_.pop_back();
  }
  return again;
}

outboundQueue::Count outboundQueue::forgetSent() {
  Count dropped;
  bool trim = false;
  {
    MutexLock lock(mu_);
    ackedAhead_.clear();
    dropped = {.messages = sent_.size(), .bytes = sentBytes_};
    while (!sent_.empty()) dropOldestSentLocked();
    trim = drainedLocked();
  }
  if (trim) ::malloc_trim(0);
  return dropped;
}

std::size_t outboundQueue::sentBytes() const {
  MutexLock lock(mu_);
  return sentBytes_;
}

std::size_t outboundQueue::totalBytesLocked() const {
  return headBytes_ + (spill_ ? spill_->payloadBytes() : 0) + tailBytes_ + sentBytes_;
}

std::size_t outboundQueue::totalBytes() const {
  MutexLock lock(mu_);
  return totalBytesLocked();
}

void outboundQueue::countLocked(std::int64_t messages, std::int64_t bytes) {
  if (options_.messagesGauge) options_.messagesGauge->add(messages);
  if (options_.bytesGauge) options_.bytesGauge->add(bytes);
}

std::size_t outboundQueue::size() const {
  MutexLock lock(mu_);
  return sent_.size() + head_.size() + (spill_ ? spill_->records() : 0) + tail_.size();
}

std::size_t outboundQueue::memoryBytes() const {
  MutexLock lock(mu_);
  return headBytes_ + tailBytes_ + sentBytes_;
}

}  // namespace ombrel
