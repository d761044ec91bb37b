// The engine's floor for one trivial container: the create, attach, start, wait
// and remove calls issued straight to the engine API with nothing else around
// them, over the same kind of unix-socket connection a client would use.
#pragma once

#include <cstdint>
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

// What one floor run cost the bench process: the CPU time of the thread that
// makes the calls and of the one that takes the output, and what that one saw.
struct FloorFigures {
  double callsCpuSeconds = 0;
  double outputCpuSeconds = 0;
  std::uint64_t bytes = 0;  // output payload; counted only when relayed
  std::uint64_t frames = 0;
};

// Runs one container through the five calls. Returns the container's exit code,
// or -1 with `error` set when a call failed. The output is drained, or with
// `relay` relayed: the least that forwarding it can cost, one thread reading the
// attach stream with blocking reads, splitting it with the runner's own
// demultiplexer and sending each frame's payload on a loopback TCP connection,
// one send per frame as the runner sends one message per frame, with no
// protocol, queue or other thread around it. The reading end
// of that connection is a third thread, not counted.
int runEngineFloor(const FloorOptions& options, std::string& error, FloorFigures* figures = nullptr,
                   bool relay = false);

}  // namespace ombrel::bench
