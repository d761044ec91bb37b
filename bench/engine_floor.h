// The engine's floor for one trivial container: the create, attach, start, wait
// and remove calls issued straight to the engine API with nothing else around
// them, over the same kind of unix-socket connection a client would use.
#pragma once

#include <string>
#include <vector>

namespace ombrel::bench {

struct FloorOptions {
  std::string socketPath = "/var/run/docker.sock";
  std::string image;
  std::vector<std::string> cmd;  // e.g. {"sh", "-c", "exit 0"}
  // When set, the container gets what the runner gives its stages under the
  // default settings: this folder bound at /workspace as the working folder,
  // 512 MiB of memory, one CPU and 256 processes.
  std::string workspace;
};

// Runs one container through the five calls. Returns the container's exit code,
// or -1 with `error` set when a call failed.
int runEngineFloor(const FloorOptions& options, std::string& error);

}  // namespace ombrel::bench
