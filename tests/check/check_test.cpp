// `ombrel -check` from outside the built program: a healthy set-up passes
// every line, and each fault, made for real, fails its own line and no other.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devserver/control_server.h"
#include "internal/languages/languages.h"
#include "support/child_process.h"
#include "support/engine_fixture.h"
#include "support/scoped_env.h"
#include "support/settings_env.h"

namespace ombrel::testing {
namespace {

using namespace std::chrono_literals;
using devserver::ControlServer;

constexpr const char* kToken = "check-t0ken";

// A file that cannot be opened reads as empty text, so a run that wrote nothing yields no lines.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Tells the child process which inherited variables to drop, so that a setting exported in the
// shell that runs the tests cannot override the settings file. The list is built once, on first
// use; names beginning with CODE_ match by prefix.
bool isSettingsVariable(std::string_view name) {
  static const std::vector<std::string> kNames = [] {
    auto names = settingsVariablesButEngine();
    names.insert(names.end(), {"HOME", "TMPDIR", "STATE_DIRECTORY"});
    return names;
  }();
  return std::ranges::find(kNames, name) != kNames.end() || name.starts_with("CODE_");
}

struct CheckRun {
  // Stays empty when the program could not be started, which makes a comparison with 0 or 1 fail.
  std::optional<int> status;
  std::vector<std::string> out;
  std::string err;
};

class CheckTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or a fatal failure in the base's SetUp leaves that function alone, so this one has to
    // stop by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    // The server demands exactly the token that writeSettings puts in the file; the "wrong token"
    // case fails by overriding it with a flag.
    control_ = ControlServer::start({.requiredAuthorization = std::string("Service ") + kToken});
    ASSERT_TRUE(control_);
    // Passable by others down to the base, so that the base's own mode decides.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(base().c_str(), 0700), 0);
  }

  std::string base() const { return dir_.path() + "/base"; }

  // Every language in a test image; python's may be replaced.
  std::string writeSettings(const std::string& pythonImage) const {
    // pull_policy never keeps the checks from fetching images, so the test images have to be
    // present beforehand.
    std::string yaml = "url: \"" + control_->url() + "\"\ntoken: \"" + kToken + "\"\nartifact_tmp: \"" + base() +
                       "\"\npull_policy: \"never\"\nimages:\n";
    for (const std::string& name : languageNames()) {
      // Languages other than python share one image, and the report has a line per distinct image:
      // this is why the "wrong socket" case expects two image lines.
      yaml += "  " + name + ": \"" + (name == "python" ? pythonImage : std::string(kBusyboxImage)) + "\"\n";
    }
    const std::string path = dir_.path() + "/ombrel.yaml";
    std::ofstream(path) << yaml;
    return path;
  }

  // `privateBase`: the program sees a folder of its own at the base's path,
  // which the engine does not see, as a runner in a container whose state
  // folder is not mounted at the same path.
  CheckRun check(const std::vector<std::string>& flags, const std::string& pythonImage = kPythonImage,
                 bool privateBase = false) {
    std::vector<std::string> argv{OMBREL_BINARY, "-config", writeSettings(pythonImage), "-check"};
    // The case's flags are added to a command line that already names the settings file, and the
    // fault cases count on a flag winning over the file's value.
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (privateBase) {
      // sh gets the base as $0 and the program with its arguments as "$@". The fresh tmpfs covers
      // the base inside the new mount namespace alone, since private propagation keeps it from the
      // host. exec replaces the shell, so the exit status is the program's.
      std::string command = "mount -t tmpfs -o mode=0700 ombrel-check-test \"$0\" && exec \"$@\"";
      argv.insert(argv.begin(),
                  {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c", command, base()});
    }
    const std::string out = dir_.path() + "/check.out";
    auto child = ChildProcess::spawn({.argv = argv,
                                      .drop = isSettingsVariable,
                                      .set = {{"HOME", dir_.path()}},
                                      .stdoutPath = out,
                                      .stderrPath = dir_.path() + "/check.err"});
    CheckRun run;
    if (!child) return run;
    run.status = child->wait(60s);
    // The output is read after the wait for the program, so that the file is complete.
    run.out = lines(readFile(out));
    run.err = child->log();
    return run;
  }

  const TempDir dir_;
  std::unique_ptr<ControlServer> control_;
};

// The lines that did not pass.
std::vector<std::string> failures(const CheckRun& run) {
  std::vector<std::string> out;
  for (const auto& line : run.out) {
    // The summary line begins with "check: " and is left out, so that what remains are the
    // subjects that failed.
    if (line.find(": ok") == std::string::npos && !line.starts_with("check: ")) out.push_back(line);
  }
  return out;
}

TEST_F(CheckTest, AHealthySetUpPassesEveryLineAndLeavesNothingBehind) {
  const CheckRun run = check({});
  ASSERT_EQ(run.status, 0) << ::testing::PrintToString(run.out) << run.err;
  EXPECT_EQ(failures(run), std::vector<std::string>{});
  // back() below needs at least one line.
  ASSERT_FALSE(run.out.empty());
  EXPECT_TRUE(run.out.back().starts_with("check: all ")) << run.out.back();
  const auto has = [&](std::string_view start) {
    return std::ranges::any_of(run.out, [&](const std::string& l) { return l.starts_with(start); });
  };
  for (const std::string_view subject : {"settings: ok", "engine: ok (API ", "runtimes: ok", "workspace base ",
                                         "control server http://127.0.0.1:", "storage http://127.0.0.1:"}) {
    EXPECT_TRUE(has(subject)) << subject;
  }
  EXPECT_TRUE(has(std::string("image ") + kPythonImage + " (python): ok (present)"));

  // No workspace or probe folder stays, and the server saw one greeting that
  // offered no workers: there was nothing to assign a task to.
  EXPECT_TRUE(std::filesystem::is_empty(base()));
  const auto messages = control_->allMessages();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_TRUE(messages[0].has_hello());
  EXPECT_EQ(messages[0].hello().concurrency(), 0);
  const auto streams = control_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].ended);
}

// Each case starts from the healthy set-up and changes one thing, so the lines expected to fail
// are the whole effect of that fault.
TEST_F(CheckTest, EachFaultFailsItsOwnLineAndTheExitIsOne) {
  // A failing line by its start and a piece of its text.
  struct Failing {
    std::string start, piece;
  };
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string pythonImage = kPythonImage;
    mode_t baseMode = 0700;
    bool privateBase = false;
    std::vector<Failing> failing;  // in the order of the report
  };
  const std::string socket = "unix://" + dir_.path() + "/no-engine.sock";
  // Fields left out of a row keep their healthy defaults. A dead engine fails five lines, because
  // the checks that need it report "not checked" as failures and not as passes.
  const std::vector<Case> cases = {
      {.name = "wrong socket",
       .flags = {"-docker-host", socket},
       .failing = {{"engine: ", "no answer from " + socket},
                   {"runtimes: ", "not checked: the engine does not answer"},
                   {"image ", "not checked: the engine does not answer"},
                   {"image ", "not checked: the engine does not answer"},
                   {"workspace base seen by the engine: ", "not checked: the engine does not answer"}}},
      {.name = "unregistered runtime",
       .flags = {"-runtime", "no-such-runtime"},
       .failing = {{"runtimes: ", "runtime \"no-such-runtime\" is not registered with the engine (registered: "}}},
      {.name = "missing image under pull_policy never",
       .pythonImage = "ombrel-test/no-such-image:0",
       .failing = {{"image ombrel-test/no-such-image:0 (python): not present (", "and pull_policy is never"}}},
      {.name = "workspace base open to others",
       .baseMode = 0755,
       .failing = {{"workspace base " + dir_.path() + "/base: ", "other users can reach into"}}},
      {.name = "workspace base not at the same path for the engine",
       .privateBase = true,
       .failing = {{"workspace base seen by the engine: ", "the engine does not see the workspace base " + base()}}},
      {.name = "wrong token",
       .flags = {"-token", "not-the-token"},
       .failing = {{"control server ", "rpc error: code = Unauthenticated desc = authorization refused"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A mount namespace of its own needs root.
    if (c.privateBase && ::geteuid() != 0) continue;
    ASSERT_EQ(::chmod(base().c_str(), c.baseMode), 0);
    const CheckRun run = check(c.flags, c.pythonImage, c.privateBase);
    // The mode is put back before the expectations, so the next case finds the base as SetUp made
    // it.
    ASSERT_EQ(::chmod(base().c_str(), 0700), 0);
    EXPECT_EQ(run.status, 1) << run.err;
    const auto failed = failures(run);
    // Equal counts prove that no other line failed. They also guard the indexing below and, as
    // each case expects a failure, the call of back().
    ASSERT_EQ(failed.size(), c.failing.size()) << ::testing::PrintToString(run.out);
    for (std::size_t i = 0; i < failed.size(); ++i) {
      EXPECT_TRUE(failed[i].starts_with(c.failing[i].start)) << failed[i];
      EXPECT_NE(failed[i].find(c.failing[i].piece), std::string::npos) << failed[i];
    }
    // The total leaves out the summary itself: 12 lines with 5 failures end in "check: 5 of 11
    // failed".
    EXPECT_EQ(run.out.back(),
              "check: " + std::to_string(c.failing.size()) + " of " + std::to_string(run.out.size() - 1) + " failed");
    EXPECT_TRUE(std::filesystem::is_empty(base()));
  }
}

}  // namespace
}  // namespace ombrel::testing
