// The executor's view of the container engine: the calls that stages, images,
// the leftover sweep and the code executor make, with typed answers. The
// engine's own formats (its JSON bodies, the framing of its output streams)
// stay with the implementation in docker/, so that what stands on this
// interface can be tested against a fake.
//
// Calls that take a context end promptly when it ends, with the context's
// error. An implementation bounds every short call on its own, so that an
// engine that never answers cannot hold a caller forever. One engine object
// is shared by every task: calls may run concurrently.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/metrics/runner_stats.h"
#include "common/runner/executor.h"

namespace ombrel {

// The container settings sent with a create, in the engine's own field names.
struct ContainerConfig {
  std::string Image;
  std::vector<std::string> Cmd;
  std::string WorkingDir;
  std::vector<std::string> Env;
  bool Tty = false;
  std::string User;  // sent only when not blank
  std::map<std::string, std::string> Labels;  // sent only when not empty
};

// A resource limit of the container's processes, as setrlimit takes it.
struct Ulimit {
  std::string Name;  // "fsize", ...
  std::int64_t Soft = 0;
  std::int64_t Hard = 0;
};

struct HostConfig {
  std::vector<std::string> Binds;
  std::string NetworkMode;  // sent only when not empty
  bool AutoRemove = false;
  std::vector<std::string> CapDrop;
  std::vector<std::string> SecurityOpt;
  std::int64_t Memory = 0;
  std::int64_t NanoCPUs = 0;
  std::int64_t PidsLimit = 0;
  std::string Runtime;  // sent only when not empty: the engine's default runtime otherwise
  std::vector<Ulimit> Ulimits;  // sent only when not empty
  // HostConfig.LogConfig.Type: the engine's copy of the output ("none": no
  // copy); sent only when not empty.
  std::string logType;
  // Host folders mounted read-only at the same path; unlike Binds, one that is
  // missing on the engine's host is an error rather than made. Sent only when
  // not empty.
  std::vector<std::string> readOnlySamePath;
};

// One container of a listing.
struct ContainerSummary {
  std::string id;
  std::map<std::string, std::string> labels;
};

// How a container that is no longer running ended, as the engine recorded it.
struct ContainerExit {
  std::int64_t code = 0;
  // The kernel killed a process of the container for its memory limit.
  bool oomKilled = false;
};

// Where the engine keeps the containers' files.
struct LayerStore {
  std::string driver;   // "overlay2", ...
  std::string rootDir;  // "/var/lib/docker"
};

// The storage drivers that keep a container's writable layer as an overlay
// upper directory, under <root>/<driver>/: Docker's overlay2, and Podman's
// overlay, the same kernel mechanism under its own name.
inline bool isOverlayDriver(std::string_view driver) { return driver == "overlay2" || driver == "overlay"; }

// What the engine's /info says of the container limits it can apply.
struct LimitSupport {
  // Docker says so among its SecurityOptions ("name=rootless"), Podman in "Rootless".
  bool rootless = false;
  std::string cgroupVersion;  // "1", "2"; empty when not said
  std::string cgroupDriver;   // "cgroupfs", "systemd"; empty when not said
  // MemoryLimit, CpuCfsQuota and PidsLimit; one the answer lacks counts as there.
  bool memory = true;
  bool cpuQuota = true;
  bool pids = true;
};

struct RemoveOptions {
  bool force = false;          // a running container is killed first
  bool removeVolumes = false;  // its anonymous volumes go with it
};

// A process to run in a running container; stdout and stderr are attached,
// stdin is not, and there is no terminal so that the two streams stay apart.
struct ExecConfig {
  std::vector<std::string> Cmd;
  std::vector<std::string> Env;  // added to the container's own environment
  std::string User;              // blank: the container's user
  std::string WorkingDir;        // blank: the container's working directory
};

// What the engine says of an exec; exitCode only once it has ended.
struct ExecState {
  bool running = false;
  std::optional<std::int64_t> exitCode;
};

// The output of a container, stdout and stderr kept apart, from the moment of
// the attach. Shared by the reader and whoever may close it.
class ContainerOutput {
 public:
  // Each piece of output, in order, with the side it was written to.
  using Sink = std::function<void(OutputStream stream, std::string_view payload)>;

  virtual ~ContainerOutput() = default;
  // Hands the output to `sink` until the stream ends, breaks or is closed; a
  // piece cut off by the end is dropped. `progress` grows by every byte taken
  // from the engine, so that a slow stream can be told from a stalled one, and
  // holds kInSink while the sink has a piece: a sink that waits (the outbound
  // queue at its cap) is not the engine falling silent. One reader at a time.
  virtual void forward(const Sink& sink, std::atomic<std::uint64_t>& progress) = 0;
  static constexpr std::uint64_t kInSink = std::uint64_t{1} << 63;
  // Makes forward return, now and from then on. Safe from any thread.
  virtual void close() = 0;
};

class ContainerEngine {
 public:
  virtual ~ContainerEngine() = default;

  // Counts, from now on, the calls that fail on the engine's side: no
  // connection, no answer within the bound, a broken exchange or an error of
  // the engine itself (not the caller's own end, nor a refusal such as "no
  // such image"). Call before the engine is shared between threads.
  virtual void countFailuresIn(std::shared_ptr<Counter> counter) = 0;
  // Whether the engine answers; an engine that does not within the ping
  // bound fails with "error during connect: <host>: no answer within <bound>".
  virtual Status ping(const Context& ctx) = 0;
  // The names of the runtimes registered with the engine, sorted.
  virtual Result<std::vector<std::string>> runtimeNames(const Context& ctx) = 0;
  virtual Result<LimitSupport> limitSupport(const Context& ctx) = 0;

  // Succeeds when the engine has the image.
  virtual Status imageInspect(const Context& ctx, std::string_view image) = 0;
  // Errors of the request count; errors while the pull goes on are left to
  // the first create to report.
  virtual Status imagePull(const Context& ctx, std::string_view image) = 0;

  // Gives the new container's ID. `config` is taken, so that its environment,
  // which may be megabytes, is moved into the request rather than copied.
  virtual Result<std::string> containerCreate(const Context& ctx, std::string_view name, ContainerConfig config,
                                              const HostConfig& host) = 0;
  // The container's output from now on, without what it wrote before: attach
  // before the start to miss nothing. The stream outlives the context.
  virtual Result<std::shared_ptr<ContainerOutput>> attachOutput(const Context& ctx, std::string_view id) = 0;
  virtual Status containerStart(const Context& ctx, std::string_view id) = 0;
  // Waits until the container is not running; gives its exit code.
  virtual Result<std::int64_t> containerWait(const Context& ctx, std::string_view id) = 0;
  // How a container that has stopped ended.
  virtual Result<ContainerExit> containerExit(const Context& ctx, std::string_view id) = 0;
  // The host's process ID of a running container's main process.
  virtual Result<std::int64_t> containerPid(const Context& ctx, std::string_view id) = 0;
  virtual Status containerStop(const Context& ctx, std::string_view id, int graceSeconds) = 0;
  virtual Status containerRemove(const Context& ctx, std::string_view id, RemoveOptions options) = 0;
  // Bytes in the container's writable layer (apparent sizes; the engine walks
  // the layer on each call). An answer without the size is an error.
  virtual Result<std::int64_t> containerLayerSize(const Context& ctx, std::string_view id) = 0;
  // The host directory of the container's writable layer when the engine
  // keeps it as an overlay upper directory (GraphDriver.Data.UpperDir); ""
  // otherwise. Only a runner on the engine's host, allowed in, can read it.
  virtual Result<std::string> containerUpperDir(const Context& ctx, std::string_view id) = 0;
  // The storage driver's name and the engine's root directory on its host.
  virtual Result<LayerStore> layerStore(const Context& ctx) = 0;
  // All containers, running or not, that carry the label `label` (any value).
  virtual Result<std::vector<ContainerSummary>> containersLabelled(const Context& ctx, std::string_view label) = 0;

  // Gives the new exec's ID. `config` is taken as containerCreate's is.
  virtual Result<std::string> execCreate(const Context& ctx, std::string_view containerId, ExecConfig config) = 0;
  // Starts the exec attached: its output, until the process's output ends. It
  // outlives the context.
  virtual Result<std::shared_ptr<ContainerOutput>> execStart(const Context& ctx, std::string_view execId) = 0;
  virtual Result<ExecState> execInspect(const Context& ctx, std::string_view execId) = 0;
  virtual Status containerRename(const Context& ctx, std::string_view id, std::string_view newName) = 0;
};

}  // namespace ombrel
