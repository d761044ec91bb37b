// A client for the local container engine's HTTP API, over a unix socket or
// TCP (optionally TLS), built on libcurl. One client is shared by every task:
// each call uses its own curl handles, so calls may run concurrently. Calls
// that take a task context end promptly when it ends, with the context's error.
// Every short call also has an upper bound of its own, so that an engine that
// accepts connections and never answers cannot hold a caller forever, even one
// that passes a context that never ends.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/mutex.h"
#include "common/metrics/runner_stats.h"
#include "internal/executor/container_engine.h"
#include "internal/executor/docker/attach_connection.h"
#include "internal/executor/docker/endpoint.h"

namespace ombrel {

class CurlDriverPool;

// The longest each short call may take. Attach, wait and pull are long-lived
// by nature and end only with the caller's context.
struct EngineLimits {
  Clock::duration ping = std::chrono::seconds(10);
  // Create and start: the engine sets up mounts and namespaces, slow under load.
  Clock::duration create = std::chrono::seconds(60);
  Clock::duration stop = std::chrono::seconds(30);
  Clock::duration remove = std::chrono::seconds(30);
  // Image and container inspection, container listing.
  Clock::duration inspect = std::chrono::seconds(30);
};

// The JSON body of a container create.
nlohmann::json createBody(const ContainerConfig& config, const HostConfig& host);

// `object`, the text of a JSON object, with an "Env" member holding `env`
// added. Each entry is freed once written, so that an environment of
// megabytes is held about once on its way into a request body.
std::string withEnvMember(std::string object, std::vector<std::string> env);

class DockerClient : public ContainerEngine {
 public:
  // The newest and oldest API versions this client speaks.
  static constexpr std::string_view kMaxApiVersion = "1.45";
  static constexpr std::string_view kMinApiVersion = "1.24";

  // DOCKER_HOST / DOCKER_API_VERSION / DOCKER_CERT_PATH / DOCKER_TLS_VERIFY from
  // the environment, "unix:///var/run/docker.sock" by default; a non-blank
  // dockerHost replaces the address (a malformed one is an error).
  static Result<std::shared_ptr<DockerClient>> create(std::string_view dockerHost, EngineLimits limits = {});

  explicit DockerClient(EngineEndpoint endpoint, std::string pinnedVersion = {}, EngineLimits limits = {});
  DockerClient(const DockerClient&) = delete;
  DockerClient& operator=(const DockerClient&) = delete;

  const EngineEndpoint& endpoint() const { return endpoint_; }

  // Counts engine-side failures: no connection, no answer within the bound, a
  // broken exchange or a 5xx answer.
  void countFailuresIn(std::shared_ptr<Counter> counter) override { failures_ = std::move(counter); }
  const EngineLimits& limits() const { return limits_; }
  // The version in use: pinned, negotiated, or the client's newest before a ping.
  std::string apiVersion() const EXCLUDES(versionMu_);

  // Without a pinned version, adopts the lower of the engine's and kMaxApiVersion.
  Status ping(const Context& ctx) override;

  Status imageInspect(const Context& ctx, std::string_view image) override;
  // Asks the image's registry, through the engine, for its manifest, without
  // pulling: whether a pull could succeed. Implemented in distribution.cpp.
  Status distributionInspect(const Context& ctx, std::string_view image);
  // The progress stream is read to its end and discarded.
  Status imagePull(const Context& ctx, std::string_view image) override;
  Result<std::string> containerCreate(const Context& ctx, std::string_view name, ContainerConfig config,
                                      const HostConfig& host) override;
  Status containerStart(const Context& ctx, std::string_view id) override;
  // Stream, stdout and stderr on, stdin off; `withLogs` also replays what the
  // container wrote before. The connection carries the multiplexed output and
  // outlives the context.
  Result<std::shared_ptr<AttachConnection>> containerAttach(const Context& ctx, std::string_view id,
                                                            bool withLogs = true);
  // containerAttach without the replay.
  Result<std::shared_ptr<ContainerOutput>> attachOutput(const Context& ctx, std::string_view id) override;
  Result<std::int64_t> containerWait(const Context& ctx, std::string_view id) override;
  // From the inspect answer's State.
  Result<ContainerExit> containerExit(const Context& ctx, std::string_view id) override;
  // State.Pid of the inspect answer; 0 (an error) once the container is not running.
  Result<std::int64_t> containerPid(const Context& ctx, std::string_view id) override;
  Status containerStop(const Context& ctx, std::string_view id, int graceSeconds) override;
  Status containerRemove(const Context& ctx, std::string_view id, RemoveOptions options) override;

  // Implemented in exec.cpp.
  Result<std::string> execCreate(const Context& ctx, std::string_view containerId, ExecConfig config) override;
  Result<std::shared_ptr<ContainerOutput>> execStart(const Context& ctx, std::string_view execId) override;
  Result<ExecState> execInspect(const Context& ctx, std::string_view execId) override;
  Status containerRename(const Context& ctx, std::string_view id, std::string_view newName) override;

  // The engine's whole answer.
  Result<nlohmann::json> containerInspect(const Context& ctx, std::string_view id);
  // The engine's SizeRw.
  Result<std::int64_t> containerLayerSize(const Context& ctx, std::string_view id) override;
  // GraphDriver.Data.UpperDir when GraphDriver.Name is an overlay driver.
  Result<std::string> containerUpperDir(const Context& ctx, std::string_view id) override;
  // `Driver` and `DockerRootDir` of /info.
  Result<LayerStore> layerStore(const Context& ctx) override;
  // `Runtimes` of /info.
  Result<std::vector<std::string>> runtimeNames(const Context& ctx) override;
  // From /info.
  Result<LimitSupport> limitSupport(const Context& ctx) override;
  // Names (without the leading "/") of all containers, running or not, whose
  // name starts with `prefix`.
  Result<std::vector<std::string>> containerNames(const Context& ctx, std::string_view prefix);
  Result<std::vector<ContainerSummary>> containersLabelled(const Context& ctx, std::string_view label) override;

 private:
  Status ensureVersion(const Context& ctx) EXCLUDES(versionMu_);
  // `status` is the answer's, 0 when none came.
  void noteFailure(const Context& ctx, long status) const;
  Status pingOnce(const Context& ctx) EXCLUDES(versionMu_);
  // Runs `op` with `ctx` cut short to `bound`.
  template <class Op>
  auto bounded(const Context& ctx, Clock::duration bound, Op&& op) -> decltype(op(ctx));
  std::string versioned(std::string_view path) const;
  // The /info answer, parsed.
  Result<nlohmann::json> info(const Context& ctx);
  // call() cut short to `bound`, for the calls defined outside client.cpp.
  Result<std::string> boundedCall(const Context& ctx, Clock::duration bound, const char* method,
                                  const std::string& path, std::string* jsonBody = nullptr);
  // Runs one exchange to its end; a status of 400 or more is an error carrying
  // the engine's message. Gives the body (empty when `discardBody`).
  Result<std::string> call(const Context& ctx, const char* method, const std::string& path,
                           std::string* jsonBody = nullptr, bool discardBody = false);

  const EngineEndpoint endpoint_;
  const EngineLimits limits_;
  const bool negotiate_;
  mutable Mutex versionMu_;
  std::string version_ GUARDED_BY(versionMu_);
  bool negotiated_ GUARDED_BY(versionMu_) = false;
  std::shared_ptr<Counter> failures_;
  // Engine connections left open by finished calls, for the next ones.
  const std::shared_ptr<CurlDriverPool> drivers_;
};

}  // namespace ombrel
