// The storage service for local runs: accepts the runner's multipart artifact
// uploads on HTTP, writes each archive into a folder, and answers with its ID.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ombrel::devserver {

class StorageServer {
 public:
  struct Upload {
    std::string artifactID;
    std::string path;      // where the archive was stored
    std::string fileName;  // as the runner named it
    std::uint64_t size = 0;
  };
  struct Options {
    std::string folder;                 // created when missing
    std::string requiredAuthorization;  // empty: no check
    std::function<void(const Upload&)> onUpload;
  };

  StorageServer();
  ~StorageServer();
  // Listens on 127.0.0.1 with a free port. False with `error` set on failure.
  bool start(Options options, std::string& error);
  std::uint16_t port() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::devserver
