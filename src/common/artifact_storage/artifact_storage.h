// The upload client of the storage service: sends one finished artifact archive
// as multipart/form-data and returns the identifier the service keeps it under.
// The archive is streamed from disk, so memory stays bounded whatever its size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/artifact_storage/storage_endpoint.h"
#include "common/artifact_storage/storage_reply.h"
#include "common/base/context.h"
#include "common/base/error.h"

namespace ombrel {

inline constexpr std::string_view kStoragePath = "/proxy/storage/api/v1/storage";
inline constexpr std::size_t kMaxReplyBytes = std::size_t{2} << 20;

class ArtifactStorage {
 public:
  // `baseURL` and `token` are the control server's, unchanged.
  ArtifactStorage(std::string baseURL, std::string token);

  // Uploads the file at `path` under its base name.
  Result<std::string> UploadFile(const Context& ctx, const std::string& path);

  // Uploads `size` bytes of `fd`, from offset 0, as the file `fileName`.
  // Nothing is retried; the context's end and a 60-second time-out end the request.
  Result<std::string> Upload(const Context& ctx, std::string_view fileName, int fd, std::uint64_t size);

 private:
  std::string baseURL_;
  std::string token_;
};

}  // namespace ombrel
