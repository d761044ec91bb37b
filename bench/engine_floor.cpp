#include "engine_floor.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base/files.h"
#include "common/http/curl_driver.h"
#include "internal/executor/docker/frame_demuxer.h"

namespace ombrel::bench {

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One keep-alive connection for the plain calls, as a client would hold.
class EngineCalls {
 public:
  explicit EngineCalls(const std::string& socketPath) : curl_(newEasy()), socketPath_(socketPath) {}

  // The HTTP status, or -1 on a transport error; the body goes to `body`.
  long call(const char* method, const std::string& path, const std::string& json, std::string& body) {
    CURL* c = curl_.get();
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socketPath_.c_str());
    curl_easy_setopt(c, CURLOPT_URL, ("http://docker" + path).c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    CurlSlist headers;
    if (!json.empty() || std::strcmp(method, "POST") == 0) {
      headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return -1;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  static CurlEasy newEasy() {
    (void)initCurl();  // were it to fail, curl_easy_init would fail as well
    return CurlEasy(curl_easy_init());
  }

  CurlEasy curl_;
  std::string socketPath_;
};

// The attach is a hijacked connection: after the answer's head, the raw
// stream follows until the container's output ends.
int openAttach(const std::string& socketPath, const std::string& id) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const std::string req = "POST /containers/" + id +
                          "/attach?stream=1&stdout=1&stderr=1 HTTP/1.1\r\nHost: docker\r\n"
                          "Connection: Upgrade\r\nUpgrade: tcp\r\nContent-Length: 0\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  // Read the answer's head byte by byte so no stream byte is taken with it.
  std::string head;
  char ch;
  while (!head.ends_with("\r\n\r\n") && read(fd, &ch, 1) == 1) head.push_back(ch);
  if (!head.starts_with("HTTP/1.1 101") && !head.starts_with("HTTP/1.1 200")) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connected pair of loopback TCP sockets: {sending end, receiving end}.
bool loopbackPair(int fds[2]) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  fds[0] = -1;
  fds[1] = -1;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fds[0] >= 0 && connect(fds[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fds[1] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }
  close(listener);
  if (fds[1] >= 0) return true;
  if (fds[0] >= 0) close(fds[0]);
  return false;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sends each frame's payload on `out`, demultiplexed as the runner does it.
void relayFrames(int in, int out, FloorFigures& figures) {
  bool sending = true;  // after a failed send the stream is still read to its end
  forwardFrames(
      [in](char* buf, std::size_t n) -> Result<std::size_t> {
        const ssize_t got = read(in, buf, n);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
      },
      [&](std::uint8_t, std::string_view payload) {
        if (sending) sending = writeAll(out, payload) == 0;
        figures.bytes += payload.size();
        ++figures.frames;
      });
}

nlohmann::json createBody(const FloorOptions& o) {
  nlohmann::json body = {
      {"Image", o.image},
      {"Cmd", o.cmd},
      {"AttachStdout", true},
      {"AttachStderr", true},
      {"HostConfig", {{"NetworkMode", "none"}, {"CapDrop", {"ALL"}}, {"SecurityOpt", {"no-new-privileges"}}}}};
  if (!o.workspace.empty()) {
    body["WorkingDir"] = "/workspace";
    auto& host = body["HostConfig"];
    host["Binds"] = {o.workspace + ":/workspace"};
    host["Memory"] = 512ll << 20;
    host["NanoCpus"] = 1'000'000'000ll;
    host["PidsLimit"] = 256;
  }
  return body;
}

int runFloor(const FloorOptions& options, std::string& error, FloorFigures& fig, bool relay) {
  EngineCalls calls(options.socketPath);
  std::string body;
  if (calls.call("POST", "/containers/create", createBody(options).dump(), body) != 201) {
    error = "create: " + body;
    return -1;
  }
  const std::string id = nlohmann::json::parse(body, nullptr, false).value("Id", "");
  int exitCode = -1;
  int attachFd = openAttach(options.socketPath, id);
  if (attachFd < 0) {
    error = "attach failed";
  } else {
    int tcp[2] = {-1, -1};
    if (relay && !loopbackPair(tcp)) error = "no loopback connection for the relay";
    std::thread sink;
    if (tcp[1] >= 0) {
      sink = std::thread([in = tcp[1]] {
        char buf[64 * 1024];
        while (read(in, buf, sizeof buf) > 0) {
        }
      });
    }
    std::thread drain([attachFd, out = tcp[0], &fig] {
      if (out >= 0) {
        relayFrames(attachFd, out, fig);
        shutdown(out, SHUT_WR);
      } else {
        char buf[64 * 1024];
        while (read(attachFd, buf, sizeof buf) > 0) {
        }
      }
      fig.outputCpuSeconds = threadCpuSeconds();
    });
    body.clear();
    if (calls.call("POST", "/containers/" + id + "/start", "", body) != 204) error = "start: " + body;
    body.clear();
    if (error.empty() && calls.call("POST", "/containers/" + id + "/wait", "", body) == 200) {
      exitCode = nlohmann::json::parse(body, nullptr, false).value("StatusCode", -1);
    } else if (error.empty()) {
      error = "wait: " + body;
    }
    if (!error.empty()) shutdown(attachFd, SHUT_RDWR);
    drain.join();
    if (sink.joinable()) sink.join();
    for (const int fd : tcp) {
      if (fd >= 0) close(fd);
    }
    close(attachFd);
  }
  body.clear();
  if (calls.call("DELETE", "/containers/" + id + "?force=1", "", body) != 204 && error.empty()) {
    error = "remove: " + body;
    return -1;
  }
  return exitCode;
}

}  // namespace

int runEngineFloor(const FloorOptions& options, std::string& error, FloorFigures* figures, bool relay) {
  FloorFigures local;
  FloorFigures& fig = figures ? *figures : local;
  const double cpuBefore = threadCpuSeconds();
  const int code = runFloor(options, error, fig, relay);
  fig.callsCpuSeconds = threadCpuSeconds() - cpuBefore;
  return code;
}

}  // namespace ombrel::bench
