// Test support for code that talks to the container engine: the real engine
// with the test images (skipping when no engine answers), a way to find
// containers by name, and a scripted fake engine for client-side behaviour.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/executor/docker/client.h"

namespace ombrel::testing {

// Built by scripts/build-test-images.
inline constexpr const char* kBusyboxImage = "ombrel-test/busybox:1";
inline constexpr const char* kPythonImage = "ombrel-test/python:1";
// The name prefix of every container the runner creates.
inline constexpr std::string_view kContainerPrefix = "solvarin-code-";

// A client for the engine of the environment (DOCKER_HOST or the local socket)
// when it answers a ping within a few seconds; null otherwise, with the reason
// in `why`. Asked once per process.
std::shared_ptr<DockerClient> engineClient(std::string* why = nullptr);

// Whether the engine under test is Podman: OMBREL_TEST_ENGINE=podman, as the
// podman-labelled runs set it. For the few places where the engines differ.
bool onPodman();

// Names of all containers, running or not, that start with `prefix`.
std::vector<std::string> containersNamed(DockerClient& cli, std::string_view prefix);

// Force-removes every container whose name starts with `prefix`.
void removeContainersNamed(DockerClient& cli, std::string_view prefix);

// Whether `holds` comes true within `within`, asked every few milliseconds:
// a task's containers and workspace are removed after its status.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds within = std::chrono::seconds(30));

// A client whose every call fails to connect: proves that no engine call is made.
std::shared_ptr<DockerClient> deadEngineClient();

// For tests against the real engine: skips when no engine answers and fails
// when the test images are missing.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::shared_ptr<DockerClient> cli_;
};

// A fake engine on 127.0.0.1 answering scripted replies per "METHOD /path"
// (the path without the query; versioned paths are matched as given) and
// recording every request as "METHOD /path?query".
class FakeEngine {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
  };

  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // "tcp://127.0.0.1:PORT".
  std::string host() const;
  // Unscripted requests get 404 with an engine-style message.
  void script(const std::string& methodAndPath, Reply reply);
  std::vector<std::string> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::testing
