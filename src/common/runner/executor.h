// The contract between the runner and whatever runs its tasks: the request and
// result records, the dynamic value of task variables, the log callback, and the
// string-typed statuses. It knows nothing of the wire: wire_mappings.h does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/context.h"

namespace ombrel {

// A task variable's value: null, boolean, number, text, list or map.
struct Value {
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;
  std::variant<std::monostate, bool, double, std::string, List, Map> v;

  bool isNull() const { return std::holds_alternative<std::monostate>(v); }
  bool operator==(const Value&) const = default;
};

struct TaskVariable {
  std::string Name;
  Value value;
};

struct CommandRequest {
  std::string CommandID;
  std::string Command;
  std::vector<TaskVariable> Variables;
};

// "run", "completed", "failed" or "stopped".
using JobStatus = std::string;
inline constexpr std::string_view kStatusRun = "run";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusStopped = "stopped";

// "string", "number", "boolean" or "json".
using VariableType = std::string;

struct CommandStatus {
  std::string JobID;
  JobStatus Status;
  std::string Output;
  std::string Error;
  std::string ArtifactID;
  // The deadline ended the task and Error already says where, in the
  // executor's words; the runner keeps them instead of its own time-out text.
  bool timeLimitExplained = false;
};

struct VariableSpec {
  std::string Name;
  std::string Description;
  bool Required = false;
  VariableType Type;
};

// Where a piece of task output goes: one of the program's two streams, or the
// runner's own notice about the task (its progress, a kill, a cut) on one of
// them. On the wire a notice is a task log of its stream like any other; it is
// told apart by always being a message of its own, never joined to the output
// around it.
enum class OutputStream : std::uint8_t { Stdout, Stderr, StdoutNotice, StderrNotice };

constexpr bool isStderr(OutputStream s) { return s == OutputStream::Stderr || s == OutputStream::StderrNotice; }
constexpr bool isNotice(OutputStream s) { return s == OutputStream::StdoutNotice || s == OutputStream::StderrNotice; }

// (chunk, its stream, artifact ID). Safe to call from any thread.
using LogCallback = std::function<void(const std::string& chunk, OutputStream stream, const std::string& artifactID)>;

// The runner calls start once, before the first task, and stop once at its
// shutdown, after the last task has returned (also when it never started), so
// that what an executor keeps between tasks is released on every way out.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void start() {}
  // Blocks until the task ends; returns soon after `ctx` ends.
  virtual CommandStatus Execute(const Context& ctx, const CommandRequest& req, const LogCallback& cb) = 0;
  // Blocks until what the executor kept is released.
  virtual void stop() {}
};

// An executor may also declare the task variables it understands.
class VariableProvider {
 public:
  virtual ~VariableProvider() = default;
  virtual std::vector<VariableSpec> Variables() const = 0;
};

}  // namespace ombrel
