// The fixture of the reliability tests: skips without an engine, and owns one
// rig and one runner process per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "reliability/rig.h"
#include "support/engine_fixture.h"

namespace ombrel::reliability {

class ReliabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::engineClient()) GTEST_SKIP() << "no container engine; start one with scripts/start-engine";
  }

  // A rig with `storage` and a runner with `settings` against it; false (with
  // a test failure) when either does not come up.
  bool start(const RunnerSettings& settings = {}, StorageMode storage = StorageMode::Working) {
    runner_.reset();
    rig_ = std::make_unique<Rig>(storage);
    if (!rig_->ready()) {
      ADD_FAILURE() << "the rig did not start";
      return false;
    }
    runner_ = rig_->startRunner(settings);
    if (!runner_) ADD_FAILURE() << "the runner did not connect";
    return runner_ != nullptr;
  }

  // Assigns a task and waits for its final status.
  std::optional<wire::TaskStatus> runToEnd(const std::string& code, const std::string& language = "bash",
                                           std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const std::string id = newTaskID();
    lastTask_ = id;
    if (!rig_->assign(id, code, language)) return std::nullopt;
    return rig_->waitFinal(id, timeout);
  }

  std::unique_ptr<Rig> rig_;
  std::unique_ptr<RunnerProcess> runner_;  // ends before the rig it talks to
  std::string lastTask_;
};

}  // namespace ombrel::reliability
