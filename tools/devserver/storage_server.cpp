/*
 * Receives artifact archives as multipart uploads over HTTP on a loopback port and stores each in
 * a folder under a new ID. start prepares the folder, registers the handler and binds before it
 * launches the listening thread. Each accepted upload is answered with its ID and reported through
 * onUpload. stop ends the listener and joins its thread.
 */
#include "devserver/storage_server.h"

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base/uuid.h"

namespace ombrel::devserver {

namespace {
constexpr const char* kStoragePath = "/proxy/storage/api/v1/storage";
}

struct StorageServer::Impl {
  Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Streams the body to disk instead of holding it in memory. A request ends as 401, 400 or 201.
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    if (!options.requiredAuthorization.empty() &&
        req.get_header_value("Authorization") != options.requiredAuthorization) {
      res.status = 401;
      res.set_content(R"({"success":false,"error":"unauthorized"})", "application/json");
      return;
    }
    if (!req.is_multipart_form_data()) {
      res.status = 400;
      res.set_content(R"({"success":false,"error":"expected multipart/form-data"})", "application/json");
      return;
    }
    Upload up;
    up.artifactID = newUUID();
    // The path is built from the new ID alone; the client's file name is only kept in fileName.
    up.path = (std::filesystem::path(options.folder) / (up.artifactID + ".zip")).string();
    std::ofstream out;
    bool inFile = false, writeFailed = false;
    read(
        [&](const httplib::MultipartFormData& part) {
          inFile = part.name == "file";
          if (inFile) {
            up.fileName = part.filename;
            out.open(up.path, std::ios::binary | std::ios::trunc);
            writeFailed = !out;
          }
          return !writeFailed;
        },
        [&](const char* data, std::size_t n) {
          // Data of parts other than "file" is read and discarded.
          if (!inFile) return true;
          out.write(data, static_cast<std::streamsize>(n));
          up.size += n;
          return static_cast<bool>(out);
        });
    // Closing flushes, so late write errors show in the check below. It also sets the fail bit
    // when no file part ever opened the stream.
    out.close();
    if (up.fileName.empty() || writeFailed || !out) {
      std::filesystem::remove(up.path);
      res.status = 400;
      res.set_content(R"({"success":false,"error":"no file part stored"})", "application/json");
      return;
    }
    nlohmann::json reply = {{"success", true}, {"data", {{"artifact_id", up.artifactID}}}};
    res.status = 201;
    res.set_content(reply.dump(), "application/json");
    // The response goes out after the handler returns, so the callback knows the artifact before
    // the client learns its ID.
    if (options.onUpload) options.onUpload(up);
  }
};

StorageServer::StorageServer() : impl_(std::make_unique<Impl>()) {}
StorageServer::~StorageServer() { stop(); }

bool StorageServer::start(Options options, std::string& error) {
  // Set before the listening thread starts, since handlers read the options without a lock.
  impl_->options = std::move(options);
  std::error_code ec;
  std::filesystem::create_directories(impl_->options.folder, ec);
  if (ec) {
    error = "cannot create " + impl_->options.folder + ": " + ec.message();
    return false;
  }
  impl_->server.Post(kStoragePath, [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& read) { impl_->handle(req, res, read); });
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    error = "cannot listen on 127.0.0.1";
    return false;
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // bind_to_any_port has already bound the socket, so clients can connect now.
  return true;
}

std::uint16_t StorageServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

void StorageServer::stop() {
  // Nothing to do when start never got as far as the thread or stop has already run.
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace ombrel::devserver
