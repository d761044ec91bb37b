/*
 * Checks which engines are accepted for a given set of container limits, judged by their /info
 * answer. Each case scripts a FakeEngine with a JSON body, and checkEngineLimits asks it through a
 * real DockerClient, so the parsing and the decision are tested together. Refusals are matched by
 * a part of their message, because that text has to tell the user which limits fail and why.
 */
#include "internal/executor/engine_limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/executor/docker/client.h"
#include "support/engine_fixture.h"

namespace ombrel {
namespace {

using ::testing::HasSubstr;

// The limits a task container is given by default.
const HostConfig kTaskLimits{.Memory = 512 << 20, .NanoCPUs = 1'000'000'000, .PidsLimit = 256};

// The /info answers of the engines, as far as the decision goes, through the
// client's reading of them. Podman's are as its compat API gives them.
TEST(EngineLimitsTest, OnlyAnEngineThatCanApplyEveryLimitSetIsAccepted) {
  // The outcome depends on `wanted` as much as on `info`: a missing controller counts only if its
  // limit is set. That is why CpuCfsQuota false passes with just Memory and PidsLimit set.
  struct Case {
    const char* name;
    const char* info;
    HostConfig wanted;
    const char* error;  // a part of the message; nullptr: accepted
  };
  // A field that is absent is not held against the engine, so "{}" passes. Rootless is recognised
  // from either the Rootless flag or a "name=rootless" security option. On cgroup v1 it is refused
  // even when all three support flags are true, and on v2 it passes with the systemd driver but
  // not with cgroupfs. Otherwise a flag that is false refuses the limit it stands for, and the
  // message names just those limits: with memory and CPU false but pids true, it says "memory and
  // CPU".
  const Case cases[] = {
      {"Docker as root", R"({"MemoryLimit":true,"CpuCfsQuota":true,"PidsLimit":true,"CgroupVersion":"1",
        "CgroupDriver":"cgroupfs","SecurityOptions":["name=seccomp,profile=builtin"]})",
       kTaskLimits, nullptr},
      {"Podman as root", R"({"MemoryLimit":true,"CpuCfsQuota":true,"PidsLimit":true,"CgroupVersion":"1",
        "CgroupDriver":"cgroupfs","Rootless":false,"SecurityOptions":["name=seccomp,profile=default"]})",
       kTaskLimits, nullptr},
      {"an engine that says nothing", "{}", kTaskLimits, nullptr},
      {"Podman rootless on cgroup v1, flags as the host's",
       R"({"MemoryLimit":true,"CpuCfsQuota":true,"PidsLimit":true,"CgroupVersion":"1","CgroupDriver":"cgroupfs",
        "Rootless":true})",
       kTaskLimits,
       "cannot apply the memory, CPU and pids limits of tasks: it runs rootless on cgroup v1; run the engine as root"},
      {"Docker rootless on cgroup v1", R"({"CgroupVersion":"1","SecurityOptions":["name=seccomp","name=rootless"]})",
       kTaskLimits, "it runs rootless on cgroup v1"},
      {"rootless on cgroup v2 through systemd", R"({"MemoryLimit":true,"CpuCfsQuota":true,"PidsLimit":true,
        "CgroupVersion":"2","CgroupDriver":"systemd","Rootless":true})",
       kTaskLimits, nullptr},
      {"rootless on cgroup v2 with cgroupfs", R"({"CgroupVersion":"2","CgroupDriver":"cgroupfs","Rootless":true})",
       kTaskLimits, "it runs rootless with the cgroupfs cgroup manager"},
      {"rootless on cgroup v2, pids not delegated", R"({"MemoryLimit":true,"CpuCfsQuota":true,"PidsLimit":false,
        "CgroupVersion":"2","CgroupDriver":"systemd","Rootless":true})",
       kTaskLimits,
       "cannot apply the pids limits of tasks: its /info says it has no support for them (it runs rootless)"},
      {"root engine without memory and CPU controllers",
       R"({"MemoryLimit":false,"CpuCfsQuota":false,"PidsLimit":true})", kTaskLimits,
       "cannot apply the memory and CPU limits of tasks: its /info says it has no support for them; enable"},
      {"a missing controller for a limit not set", R"({"MemoryLimit":true,"CpuCfsQuota":false,"PidsLimit":true})",
       HostConfig{.Memory = 1 << 20, .PidsLimit = 64}, nullptr},
      {"no limits at all", R"({"CgroupVersion":"1","Rootless":true})", HostConfig{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case keeps one case's scripted answer from serving the next.
    testing::FakeEngine engine;
    engine.script("GET /v1.41/info", {200, c.info, {}});
    // The version given here has to match the /v1.41 prefix of the scripted path, or the request
    // would not meet its answer.
    DockerClient cli(*parseEngineHost(engine.host()), "1.41");
    const auto st = checkEngineLimits(cli, Context::background(), c.wanted);
    if (c.error == nullptr) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      // This has to be an ASSERT: error() below may be read only if there is one. It also leaves
      // the whole test, so the remaining cases don't run.
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(EngineLimitsTest, AnUnreadableAnswerIsAnError) {
  // "[]" is valid JSON but not an object, and "not json" does not parse at all. Both must fail,
  // unlike the empty object above, which counts as an engine that merely says nothing.
  for (const char* body : {"[]", "not json"}) {
    testing::FakeEngine engine;
    engine.script("GET /v1.41/info", {200, body, {}});
    DockerClient cli(*parseEngineHost(engine.host()), "1.41");
    const auto st = checkEngineLimits(cli, Context::background(), kTaskLimits);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_THAT(st.error().message(), HasSubstr("Error reading the engine's answer")) << body;
  }
}

}  // namespace
}  // namespace ombrel
