/*
 * Streams one artifact file to the storage service and returns the identifier found in its reply.
 * UploadFile opens and checks a file, then hands its descriptor and size to Upload, which frames
 * it as multipart form data. MultipartBody presents the framing and the file as one body addressed
 * by offset, and postStreamed pulls from it through a callback. Nothing of the file is read before
 * the request runs, so the descriptor must stay open until Upload returns.
 */
#include "common/artifact_storage/artifact_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/artifact_storage/http_post.h"
#include "common/artifact_storage/multipart_form.h"
#include "common/auth/auth.h"
#include "common/base/files.h"
#include "common/base/paths.h"
#include "common/base/try.h"
#include "common/base/unique_fd.h"

namespace ombrel {
namespace {

constexpr std::chrono::seconds kUploadTimeout{60};

// Serves the request body as three pieces: framing head, file bytes, framing tail.
class MultipartBody {
 public:
  // Keeps views of the framing's text and a borrowed descriptor, so both must outlive this object;
  // it closes nothing.
  MultipartBody(const MultipartFraming& framing, int fd, std::uint64_t fileSize)
      : head_(framing.head), tail_(framing.tail), fd_(fd), fileSize_(fileSize) {}

  std::uint64_t size() const { return head_.size() + fileSize_ + tail_.size(); }

  // One call serves bytes from one piece only, so it may return less than `len` before the end.
  // With a 100-byte head and a 1000-byte file, offset 1050 becomes file offset 950, and a 200-byte
  // request is capped at 50; the next call starts the tail.
  Result<std::size_t> read(std::uint64_t offset, char* buf, std::size_t len) const {
    if (offset < head_.size()) return copyFrom(head_, offset, buf, len);
    offset -= head_.size();
    if (offset < fileSize_) return readFile(offset, buf, std::min<std::uint64_t>(len, fileSize_ - offset));
    return copyFrom(tail_, offset - fileSize_, buf, len);
  }

 private:
  static std::size_t copyFrom(std::string_view piece, std::uint64_t offset, char* buf, std::size_t len) {
    // At or past the end of the piece this gives 0, which for the tail means the end of the body.
    if (offset >= piece.size()) return 0;
    const std::size_t n = std::min<std::size_t>(len, piece.size() - offset);
    std::memcpy(buf, piece.data() + offset, n);
    return n;
  }

  Result<std::size_t> readFile(std::uint64_t offset, char* buf, std::size_t len) const {
    for (;;) {
      // pread takes an explicit offset and leaves the descriptor's position alone, so a resent
      // body can be read again from any point.
      const ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(errnoError("read artifact", errno));
    }
  }

  std::string_view head_;
  std::string_view tail_;
  int fd_;
  std::uint64_t fileSize_;
};

std::vector<std::string> requestHeaders(const MultipartFraming& framing, std::string_view token) {
  std::vector<std::string> headers{"Content-Type: " + framing.contentType};
  if (auto auth = formatServiceAuthorization(token); !auth.empty()) headers.push_back("Authorization: " + auth);
  return headers;
}

}  // namespace

ArtifactStorage::ArtifactStorage(std::string baseURL, std::string token)
    : baseURL_(std::move(baseURL)), token_(std::move(token)) {}

Result<std::string> ArtifactStorage::UploadFile(const Context& ctx, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fileError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fileError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("read {}: not a regular file", path));
  return Upload(ctx, baseName(path), fd.get(), static_cast<std::uint64_t>(st.st_size));
}

Result<std::string> ArtifactStorage::Upload(const Context& ctx, std::string_view fileName, int fd, std::uint64_t size) {
  ASSIGN_OR_RETURN(const std::string endpoint, storageEndpoint(baseURL_, kStoragePath));
  const MultipartFraming framing = artifactForm(newBoundary(), fileName);
  const MultipartBody body(framing, fd, size);

  HttpPost request;
  request.url = endpoint;
  request.headers = requestHeaders(framing, token_);
  request.bodySize = body.size();
  // The callback refers to the local `body`, which outlives the synchronous postStreamed call.
  request.readBody = [&body](std::uint64_t offset, char* buf, std::size_t len) { return body.read(offset, buf, len); };
  request.timeout = kUploadTimeout;
  request.replyLimit = kMaxReplyBytes;
  ASSIGN_OR_RETURN(const HttpReply reply, postStreamed(ctx, request));

  if (reply.status < 200 || reply.status > 299)
    return fail(fmt::format("artifact upload failed: status={} body={}", reply.status, reply.body));
  auto id = parseArtifactID(reply.body);
  // A 2xx status alone is not success: without an identifier the caller could not refer to the
  // upload.
  if (id.empty()) return fail("artifact upload succeeded but artifact id is empty");
  return id;
}

}  // namespace ombrel
