// The executor's steps up to the first engine call, with an engine client that
// cannot reach anything: every path here must fail or finish before using it.
#include "internal/executor/code_executor.h"
#include "internal/executor/removals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/base/paths.h"
#include "internal/executor/docker/client.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace ombrel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The unsupported-language error is compared in full, so supporting another language means
// changing this text too. It holds canonical names in sorted order; aliases such as "rb", "py",
// "sh" and "ts" are accepted by the executor but not listed.
constexpr const char* kUnsupportedList = "(supported: bash, go, node, php, python, ruby, typescript)";

// Every call of this client fails to connect, so a path that reaches the engine shows.
std::shared_ptr<DockerClient> unreachableClient() { return ombrel::testing::deadEngineClient(); }

Value text(std::string s) { return Value{std::move(s)}; }

// Collects log chunks in the order they arrive. The callback captures `this`, so the object must
// stay where it is and outlive the call it was handed to. Tests read `texts` without the lock,
// after that call has returned.
struct Messages {
  std::mutex mu;
  std::vector<std::string> texts;  // guarded by mu
  LogCallback callback() {
    return [this](const std::string& chunk, OutputStream, const std::string&) {
      std::lock_guard lock(mu);
      texts.push_back(chunk);
    };
  }
};

// Tests change cfg_ and ccfg_ first and call executor() afterwards, since the executor is built
// from them at that moment. The defaults from SetUp let construction succeed and make a job that
// passes every earlier check fail at the image step, with an error that names the chosen image.
class CodeExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a path, not yet a directory. Its absence after a run is how a test sees that the job
    // was refused before any workspace was made.
    cfg_.ArtifactTmp = (dir_ / "base").string();
    // Construction parses the memory limit and rejects an empty one, so a valid size is needed
    // even though no container is started.
    ccfg_.Memory = "512m";
    // An unknown policy makes the image step fail before any engine call.
    ccfg_.PullPolicy = "bogus";
  }
  std::unique_ptr<CodeExecutor> executor() {
    auto ex = CodeExecutor::newCodeExecutorWithClient(cfg_, ccfg_, unreachableClient());
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds an executor.
    EXPECT_TRUE(ex.has_value()) << ex.error().message();
    return ex ? std::move(*ex) : nullptr;
  }

  // Entries left in the workspace base; nullopt when the base was never made.
  std::optional<std::vector<std::string>> baseEntries() const {
    // Lists the top level only and in no particular order, which is enough for callers that ask
    // whether the base is missing or empty.
    fs::path base = cfg_.ArtifactTmp;
    if (!fs::exists(base)) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base)) names.push_back(e.path().filename().string());
    return names;
  }

  ombrel::testing::TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ must stay above dir_, which reads its
  // path.
  const fs::path dir_ = tmp_.path();
  Config cfg_;
  CodeConfig ccfg_;
};

}  // namespace

// The cases follow the order of the checks in Execute: language, then workspace, then dependency
// support, then image. The bogus pull policy is set in all of them, so a dependency error also
// proves that this check runs before the image step.
TEST_F(CodeExecutorTest, FailuresBeforeTheEngine) {
  struct Case {
    std::string name;
    // Names and values are trimmed before use: " CODE_LANGUAGE " with "  RuBy9 " reports "RuBy9",
    // its case unchanged. A null value turns into the text "<nil>", which is not blank, so the
    // default "python" does not step in. A CODE_DEPS_FILE of only white space counts as not given.
    std::vector<TaskVariable> vars;
    std::string defaultLanguage;
    // Looked up by canonical language name only. "py" finds the key "python" and gets "conf/py",
    // trimmed; "ts" matches neither "ts" nor "node" and falls back to node:22-alpine. CODE_IMAGE
    // goes before this map.
    std::map<std::string, std::string> images;
    std::string wantError;
    // Whether the job gets past the language check. The cases share one base directory, which
    // stays once made, so a case with false here must come before the first one with true, or it
    // would find the base of an earlier case.
    bool workspaceMade;
  } cases[] = {
      {"no language",
       {},
       "",
       {},
       "language is not set (set CODE_LANGUAGE variable or default_language in config)",
       false},
      {"blank language, blank default",
       {{"CODE_LANGUAGE", text("  ")}},
       " ",
       {},
       "language is not set (set CODE_LANGUAGE variable or default_language in config)",
       false},
      {"unknown language keeps its case",
       {{" CODE_LANGUAGE ", text("  RuBy9 ")}},
       "",
       {},
       std::string("unsupported language \"RuBy9\" ") + kUnsupportedList,
       false},
      {"null language is not blank",
       {{"CODE_LANGUAGE", Value{}}},
       "python",
       {},
       std::string("unsupported language \"<nil>\" ") + kUnsupportedList,
       false},
      {"ruby with a dependency file",
       {{"CODE_LANGUAGE", text("rb")}, {"CODE_DEPS_FILE", text("gem 'x'")}},
       "",
       {},
       "CODE_DEPS_FILE is not supported for language \"ruby\"",
       true},
      {"bash with a dependency file",
       {{"CODE_DEPS_FILE", text("curl")}},
       "sh",
       {},
       "CODE_DEPS_FILE is not supported for language \"bash\"",
       true},
      {"php with dependencies",
       {{"CODE_LANGUAGE", text("php")}, {"CODE_DEPS", text("guzzle")}},
       "",
       {},
       "dependencies are not supported for language \"php\"",
       true},
      {"blank dependency file is not supplied",
       {{"CODE_LANGUAGE", text("ruby")}, {"CODE_DEPS_FILE", text(" \n")}},
       "",
       {},
       "Failed to prepare image ruby:3.3-slim: unknown pull policy: \"bogus\"",
       true},
      {"task image first",
       {{"CODE_IMAGE", text(" my/img:1 ")}},
       "python",
       {{"python", "conf/py"}},
       "Failed to prepare image my/img:1: unknown pull policy: \"bogus\"",
       true},
      {"configured image by canonical name",
       {{"CODE_LANGUAGE", text("py")}},
       "",
       {{"python", " conf/py "}},
       "Failed to prepare image conf/py: unknown pull policy: \"bogus\"",
       true},
      {"alias keys never match",
       {{"CODE_LANGUAGE", text("ts")}},
       "",
       {{"ts", "x"}, {"node", "y"}},
       "Failed to prepare image node:22-alpine: unknown pull policy: \"bogus\"",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ccfg_.DefaultLanguage = c.defaultLanguage;
    ccfg_.Images = c.images;
    // Built anew for each case, after the settings of that case are in place.
    auto ex = executor();
    Messages got;
    CommandStatus st = ex->Execute(Context::background(), {"job-1", "print(1)", c.vars}, got.callback());
    EXPECT_EQ(st.JobID, "job-1");
    EXPECT_EQ(st.Status, "failed");
    EXPECT_EQ(st.Error, c.wantError);
    // A failure before the run is reported in Error alone; no output or artifact id goes with it.
    EXPECT_EQ(st.Output, "");
    EXPECT_EQ(st.ArtifactID, "");
    if (c.workspaceMade) {
      // Removed after the status: waited for.
      ex->removals().awaitAtMost(Context::background(), 0);
      // Optional(IsEmpty()) asks for two things: the base exists, so a workspace was really made
      // in it, and the job's own directory is gone again.
      EXPECT_THAT(baseEntries(), ::testing::Optional(IsEmpty())) << "workspace left behind";
      // Must be an ASSERT, because the next line reads the first element.
      ASSERT_FALSE(got.texts.empty());
      EXPECT_TRUE(got.texts[0].starts_with("Preparing code job: language=")) << got.texts[0];
    } else {
      EXPECT_EQ(baseEntries(), std::nullopt) << "a workspace was made";
      EXPECT_THAT(got.texts, IsEmpty());
    }
  }
}

// What a task may choose is checked before anything is made: a refusal names
// the variable and its value; an allowed choice goes on to the image step.
TEST_F(CodeExecutorTest, TaskChoicesOutsideTheSettingsAreRefused) {
  // Two outcomes are told apart by the error text. A refused choice gives the "not allowed" or
  // "invalid task variable name" message, while an accepted one reaches the image step and fails
  // there on the pull policy.
  struct Case {
    std::string name;
    // Values are trimmed and then compared with case, so " container:db " is reported without its
    // spaces and "Bridge" does not pass as "bridge". In a refused variable name the message shows
    // the name as given: two spaces stay two spaces, and a newline appears as \n.
    std::vector<TaskVariable> vars;
    std::string allowedNetworks, allowedImages;
    std::string wantError;
  } cases[] = {
      {.name = "host network",
       .vars = {{"CODE_NETWORK", text("host")}},
       .wantError = "CODE_NETWORK \"host\" is not allowed (allowed: bridge, isolated, none)"},
      {.name = "another container's network",
       .vars = {{"CODE_NETWORK", text(" container:db ")}},
       .allowedNetworks = "host",
       .wantError = "CODE_NETWORK \"container:db\" is not allowed (allowed: bridge, host, isolated, none)"},
      {.name = "unknown network",
       .vars = {{"CODE_NETWORK", text("Bridge")}},
       .wantError = "CODE_NETWORK \"Bridge\" is not allowed (allowed: bridge, isolated, none)"},
      {.name = "listed network",
       .vars = {{"CODE_NETWORK", text("host")}},
       .allowedNetworks = " lab , host,",
       .wantError = "Failed to prepare image python:3.12-slim: unknown pull policy: \"bogus\""},
      {.name = "configured networks and the engine's two",
       .vars = {{"CODE_NETWORK", text("isolated")}, {"CODE_NETWORK", text("none")}},
       .wantError = "Failed to prepare image python:3.12-slim: unknown pull policy: \"bogus\""},
      {.name = "any image without patterns",
       .vars = {{"CODE_IMAGE", text("evil/miner:1")}},
       .wantError = "Failed to prepare image evil/miner:1: unknown pull policy: \"bogus\""},
      {.name = "image outside the patterns",
       .vars = {{"CODE_IMAGE", text("evil/miner:1")}},
       .allowedImages = "python:*, lab/*",
       .wantError = "CODE_IMAGE \"evil/miner:1\" is not allowed (allowed: python:*, lab/*)"},
      {.name = "image matching a pattern across a slash",
       .vars = {{"CODE_IMAGE", text("lab/team/tool:2")}},
       .allowedImages = "python:*, lab/*",
       .wantError = "Failed to prepare image lab/team/tool:2: unknown pull policy: \"bogus\""},
      {.name = "an image the settings name",
       .vars = {{"CODE_IMAGE", text("conf/ruby")}},
       .allowedImages = "python:*",
       .wantError = "Failed to prepare image conf/ruby: unknown pull policy: \"bogus\""},
      {.name = "a catalogue image",
       .vars = {{"CODE_IMAGE", text("node:22-alpine")}},
       .allowedImages = "python:*",
       .wantError = "Failed to prepare image node:22-alpine: unknown pull policy: \"bogus\""},
      {.name = "name with =",
       .vars = {{"A=B", text("x")}},
       .wantError = "invalid task variable name \"A=B\": a name is letters, digits and \"_\", and does not begin "
                    "with a digit"},
      {.name = "name with a newline",
       .vars = {{"A\nB", text("x")}},
       .wantError = "invalid task variable name \"A\\nB\": a name is letters, digits and \"_\", and does not begin "
                    "with a digit"},
      {.name = "empty name",
       .vars = {{"  ", text("x")}},
       .wantError = "invalid task variable name \"  \": a name is letters, digits and \"_\", and does not begin "
                    "with a digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ccfg_.DefaultLanguage = "python";
    // This is where "isolated" in the expected lists comes from: a configured network may also be
    // chosen by a task.
    ccfg_.Network = "isolated";
    ccfg_.InstallNetwork = "bridge";
    // The job runs python, yet conf/ruby is accepted as its CODE_IMAGE: an image configured for
    // one language may be named by a task in another.
    ccfg_.Images = {{"ruby", "conf/ruby"}};
    ccfg_.allowedNetworks = c.allowedNetworks;
    ccfg_.allowedImages = c.allowedImages;
    // A null callback is accepted; the job then runs without reporting its messages.
    CommandStatus st = executor()->Execute(Context::background(), {"job-1", "print(1)", c.vars}, nullptr);
    EXPECT_EQ(st.Status, "failed");
    EXPECT_EQ(st.Error, c.wantError);
    // A base that was never made and an empty one count the same here, because refused choices
    // stop before the workspace and allowed ones go past it.
    EXPECT_THAT(baseEntries().value_or(std::vector<std::string>{}), IsEmpty());
  }
}

TEST_F(CodeExecutorTest, WorkspaceBaseIsCreatedWithItsParents) {
  // The blanks around the path must be trimmed, and neither "fresh" nor "cache" exists yet, so
  // both levels have to be created.
  cfg_.ArtifactTmp = "  " + (dir_ / "fresh" / "cache").string() + "\t";
  auto ex = executor();
  // Dependencies for php are refused only after the workspace is made, which makes this a short
  // way to have the base created without needing an image.
  std::vector<TaskVariable> vars = {{"CODE_LANGUAGE", text("php")}, {"CODE_DEPS", text("x")}};
  CommandStatus st = ex->Execute(Context::background(), {"job-2", "<?php", vars}, nullptr);
  EXPECT_EQ(st.Error, "dependencies are not supported for language \"php\"");
  ex->removals().awaitAtMost(Context::background(), 0);
  // Only the job's workspace is removed. The base and its parents stay for later jobs.
  EXPECT_TRUE(fs::is_directory(dir_ / "fresh" / "cache"));
  EXPECT_TRUE(fs::is_empty(dir_ / "fresh" / "cache"));
}

TEST_F(CodeExecutorTest, WorkspaceBaseThatCannotBeCreated) {
  // A regular file where a parent directory is needed makes mkdir fail with ENOTDIR, whatever
  // rights the test runs with.
  std::ofstream(dir_ / "plain") << "x";
  cfg_.ArtifactTmp = (dir_ / "plain" / "cache").string();
  auto ex = executor();
  CommandStatus st = ex->Execute(Context::background(), {"job-3", "echo", {{"CODE_LANGUAGE", text("bash")}}}, nullptr);
  EXPECT_EQ(st.Status, "failed");
  // The message names "plain", the path component at which creation stopped, and not the whole
  // base path.
  EXPECT_EQ(st.Error, "Failed to create workspace: mkdir " + (dir_ / "plain").string() + ": Not a directory");
}

TEST(CodeExecutorWorkspace, BaseIsTheTrimmedArtifactTmp) {
  // The settings always give ArtifactTmp a value, so TMPDIR plays no part.
  ombrel::testing::ScopedEnv env{{"TMPDIR", "/t"}};
  Config cfg;
  cfg.ArtifactTmp = " /data/tmp\t";
  EXPECT_EQ(workspaceBase(cfg), "/data/tmp");
}

TEST(CodeExecutorEnvironment, BaseThenEveryNamedVariableInOrder) {
  auto lang = ResolveLanguage("python");
  ASSERT_TRUE(lang.has_value());
  // Covers the forms a variable can take: a name to be trimmed, a blank name, which is skipped
  // here, a repeated name, a number and a list. The number 1000000.0 is written as 1e+06 and the
  // list as [a true].
  std::vector<TaskVariable> vars = {
      {"A", text("1")},        {" B ", Value{1000000.0}},
      {"  ", text("skipped")}, {"CODE_LANGUAGE", text("python")},
      {"A", text("2")},        {"L", Value{Value::List{text("a"), Value{true}}}},
  };
  TaskEnvironment env = buildTaskEnvironment(*lang, vars);
  EXPECT_THAT(env.base, ElementsAre("FORCE_COLOR=1", "ARTIFACT_DIR=/workspace/artifacts",
                                    "PYTHONPATH=/workspace/.deps/python", "PYTHONUNBUFFERED=1"));
  // The run environment must begin with exactly the base entries. The task's variables follow in
  // the order given, and both values of "A" are kept.
  std::vector<std::string> wantRun = env.base;
  for (const char* e : {"A=1", "B=1e+06", "CODE_LANGUAGE=python", "A=2", "L=[a true]"}) wantRun.push_back(e);
  EXPECT_EQ(env.run, wantRun);
  EXPECT_THAT(env.overridden, IsEmpty());
}

TEST(CodeExecutorEnvironment, TheRunnersOwnEntriesHold) {
  auto lang = ResolveLanguage("python");
  ASSERT_TRUE(lang.has_value());
  // A task variable is dropped when its trimmed name equals a name in the base. Whole names are
  // compared, so ARTIFACT_DIRS passes although it begins with ARTIFACT_DIR.
  TaskEnvironment env = buildTaskEnvironment(*lang, {{"ARTIFACT_DIR", text("/tmp/x")},
                                                     {" PYTHONPATH ", text("/evil")},
                                                     {"ARTIFACT_DIR", text("/again")},
                                                     {"ARTIFACT_DIRS", text("kept")},
                                                     {"FORCE_COLOR", text("0")}});
  std::vector<std::string> wantRun = env.base;
  wantRun.push_back("ARTIFACT_DIRS=kept");
  EXPECT_EQ(env.run, wantRun);
  // Each dropped name is listed once, in order of first appearance, though ARTIFACT_DIR was given
  // twice.
  EXPECT_THAT(env.overridden, ElementsAre("ARTIFACT_DIR", "PYTHONPATH", "FORCE_COLOR"));
}

TEST(CodeExecutorSetup, MemoryLimit) {
  Config cfg;
  CodeConfig ccfg;
  struct Case {
    std::string memory;
    // No value means that construction itself must fail. Units are powers of 1024: "512m" is 512 *
    // 1048576 = 536870912, and "1.5 GiB" is 1.5 * 1073741824 = 1610612736.
    std::optional<std::int64_t> want;
    std::string wantError;
  } cases[] = {
      {"512m", 536870912, ""},
      {"1.5 GiB", 1610612736, ""},
      {"12 parsecs", std::nullopt, "invalid memory limit \"12 parsecs\": invalid suffix: 'parsecs'"},
      {"", std::nullopt, "invalid memory limit \"\": invalid size: ''"},
      {"-1g", std::nullopt, "invalid memory limit \"-1g\": invalid size: '-1g'"},
      {"x1", std::nullopt, "invalid memory limit \"x1\": parsing \"x1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    ccfg.Memory = c.memory;
    // Succeeds with a client that cannot connect, so building an executor this way makes no engine
    // call that has to work.
    auto ex = CodeExecutor::newCodeExecutorWithClient(cfg, ccfg, unreachableClient());
    if (c.want) {
      ASSERT_TRUE(ex.has_value()) << c.memory << ": " << ex.error().message();
      EXPECT_EQ((*ex)->memoryLimit(), *c.want);
    } else {
      ASSERT_FALSE(ex.has_value()) << c.memory;
      EXPECT_EQ(ex.error().message(), c.wantError);
    }
  }
}

// A bad output limit stops the start-up as a bad memory limit does, after it.
TEST(CodeExecutorSetup, OutputAndDiskLimits) {
  Config cfg;
  CodeConfig ccfg;
  struct Case {
    // `output` holds the text for whichever limit the current pass tests. Unlike the memory limit,
    // it may be empty or blank, which gives 0 just as "0" does. The last row has both values bad
    // and expects the memory error, which fixes the order of the checks.
    std::string memory, output;
    std::optional<std::int64_t> want;
    std::string wantError;
  } cases[] = {
      {"512m", "", 0, ""},
      {"512m", "  ", 0, ""},
      {"512m", "0", 0, ""},
      {"512m", "4m", 4194304, ""},
      {"512m", "100k", 102400, ""},
      {"512m", "1048576", 1048576, ""},
      {"512m", "lots", std::nullopt, "invalid output limit \"lots\": invalid size: 'lots'"},
      {"512m", "4 parsecs", std::nullopt, "invalid output limit \"4 parsecs\": invalid suffix: 'parsecs'"},
      {"512m", "-1m", std::nullopt, "invalid output limit \"-1m\": invalid size: '-1m'"},
      {"x1", "lots", std::nullopt, "invalid memory limit \"x1\": parsing \"x1\": invalid syntax"},
  };
  // The same text read as either setting; the other stays unset.
  for (const bool disk : {false, true}) {
    for (const auto& c : cases) {
      ccfg.Memory = c.memory;
      ccfg.outputLimit = disk ? "" : c.output;
      ccfg.diskLimit = disk ? c.output : "";
      auto ex = CodeExecutor::newCodeExecutorWithClient(cfg, ccfg, unreachableClient());
      if (c.want) {
        ASSERT_TRUE(ex.has_value()) << c.output << ": " << ex.error().message();
        EXPECT_EQ(disk ? (*ex)->diskLimit() : (*ex)->outputLimit(), *c.want) << c.output;
        // The limit left unset must read 0, which shows that the two settings are not mixed up.
        EXPECT_EQ(disk ? (*ex)->outputLimit() : (*ex)->diskLimit(), 0) << c.output;
      } else {
        ASSERT_FALSE(ex.has_value()) << c.output;
        std::string want = c.wantError;
        // "invalid " is 8 characters long and "output" 6, so this turns "invalid output limit"
        // into "invalid disk limit". The row with the memory error does not start that way and
        // stays as it is.
        if (disk && want.starts_with("invalid output limit")) want.replace(8, 6, "disk");
        EXPECT_EQ(ex.error().message(), want);
      }
    }
  }
}

// Unset, the artifact limit is the disk limit, or 4g without one; 0 is no cap.
// The files cap is file_limit, or one per 4 KiB of the disk limit.
TEST(CodeExecutorSetup, ArtifactAndFileLimits) {
  Config cfg;
  CodeConfig ccfg;
  ccfg.Memory = "512m";
  struct Case {
    // "64m" of disk is 67108864 bytes, and divided by 4096 that gives 16384 files. A file limit of
    // "0" counts as unset and still gives 16384, whereas an artifact limit of "0" is taken as it
    // stands, even beside a disk limit. The file limit is a plain count, so "1k" is refused.
    std::string artifact, disk, files;
    // No value marks a row whose construction must fail, also when the file limit is the bad
    // setting.
    std::optional<std::int64_t> wantArtifact;
    std::int64_t wantFiles = 0;
    std::string wantError;
  } cases[] = {
      {"", "", "", std::int64_t{4} << 30},
      {" ", "", "", std::int64_t{4} << 30},
      {"", "64m", "", 64 << 20, 16384},
      {"", "64m", "100", 64 << 20, 100},
      {"", "", "100", std::int64_t{4} << 30, 100},
      {"0", "64m", "0", 0, 16384},
      {"1g", "", "", 1073741824},
      {"lots", "", "", std::nullopt, 0, "invalid artifact limit \"lots\": invalid size: 'lots'"},
      {"", "", "1k", std::nullopt, 0, "invalid file limit \"1k\": not a whole number of files"},
      {"", "", "-5", std::nullopt, 0, "invalid file limit \"-5\": not a whole number of files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.artifact + "|" + c.disk + "|" + c.files);
    ccfg.artifactLimit = c.artifact;
    ccfg.diskLimit = c.disk;
    ccfg.fileLimit = c.files;
    auto ex = CodeExecutor::newCodeExecutorWithClient(cfg, ccfg, unreachableClient());
    if (c.wantArtifact) {
      ASSERT_TRUE(ex.has_value()) << ex.error().message();
      EXPECT_EQ((*ex)->artifactLimit(), *c.wantArtifact);
      EXPECT_EQ((*ex)->fileLimit(), c.wantFiles);
    } else {
      ASSERT_FALSE(ex.has_value());
      EXPECT_EQ(ex.error().message(), c.wantError);
    }
  }
}

TEST(CodeExecutorSetup, EngineErrorsComeFirstAndUnchanged) {
  Config cfg;
  CodeConfig ccfg;
  // Stays bad throughout the test, so if the limits were checked before the engine, their error
  // would show in place of the engine's.
  ccfg.Memory = "not a size";

  ccfg.DockerHost = "ftp://nowhere";
  auto bad = CodeExecutor::NewCodeExecutor(cfg, ccfg);
  ASSERT_FALSE(bad.has_value());
  // The expected text comes from the client itself, so the test holds the executor to passing it
  // on unchanged without fixing its wording.
  auto direct = DockerClient::create(ccfg.DockerHost);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(bad.error().message(), direct.error().message());

  ccfg.DockerHost = "unix:///nonexistent/ombrel-test/docker.sock";
  auto unreachable = CodeExecutor::NewCodeExecutor(cfg, ccfg);
  ASSERT_FALSE(unreachable.has_value());
  // Only rules out the memory error, as the exact text of a failed connection is left open.
  EXPECT_FALSE(unreachable.error().message().starts_with("invalid memory limit")) << unreachable.error().message();
}

TEST(CodeExecutorVariables, LanguageRequiredOnlyWithoutDefault) {
  Config cfg;
  CodeConfig ccfg;
  ccfg.Memory = "1m";
  // Both literals decay to const char*, which gives the pairs one type, as the braced list
  // requires.
  for (auto [def, required] : {std::pair{"", true}, std::pair{"go", false}}) {
    ccfg.DefaultLanguage = def;
    auto ex = CodeExecutor::newCodeExecutorWithClient(cfg, ccfg, unreachableClient());
    ASSERT_TRUE(ex.has_value());
    auto specs = (*ex)->Variables();
    // Checked before indexing. The language variable is expected in first place.
    ASSERT_EQ(specs.size(), 6u);
    EXPECT_EQ(specs[0].Name, "CODE_LANGUAGE");
    EXPECT_EQ(specs[0].Required, required) << def;
  }
}

class ArtifactWalkTest : public ::testing::Test {
 protected:
  ombrel::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(ArtifactWalkTest, RegularFilesOnlyInLexicalOrder) {
  fs::path root = dir_ / "artifacts";
  // A directory without files adds no entry to the result.
  fs::create_directories(root / "a" / "empty");
  fs::create_directories(root / "B");
  for (const fs::path& p : {root / "a" / "x", root / "a.txt", root / "z", root / "B" / "f"}) std::ofstream(p) << "x";
  std::ofstream(dir_ / "host-secret") << "secret";
  fs::create_symlink(dir_ / "host-secret", root / "link-to-file");
  // Points at the parent of the root, so a walk that followed it would list host-secret and come
  // back into the root again.
  fs::create_symlink(dir_, root / "link-to-dir");
  // Opening a pipe for reading blocks until there is a writer, so the walk has to recognise it by
  // type and pass over it.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  // Paths come back relative to the root, sorted by bytes within each directory, so "B" is before
  // "a". Sorting whole paths would give another order: '.' is below '/', which would put "a.txt"
  // ahead of "a/x".
  auto files = collectArtifactFiles(root.string());
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // "a" sorts before "a.txt", so the walk is inside "a" first.
  EXPECT_THAT(files->paths, ElementsAre("B/f", "a/x", "a.txt", "z"));
  EXPECT_EQ(files->bytes, 4u);

  // Further names of one file are listed, but its bytes count once, as the archive stores them once.
  std::ofstream(root / "big") << std::string(1000, 'b');
  // The walk meets "a/again" before "big", so the bytes have to be counted at whichever name comes
  // first: 4 + 1000 = 1004.
  fs::create_hard_link(root / "big", root / "a" / "again");
  fs::create_hard_link(root / "big", root / "zz");
  files = collectArtifactFiles(root.string());
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_THAT(files->paths, ElementsAre("B/f", "a/again", "a/x", "a.txt", "big", "z", "zz"));
  EXPECT_EQ(files->bytes, 1004u);
}

TEST_F(ArtifactWalkTest, RootThatIsNoDirectoryOrMissing) {
  fs::create_directory(dir_ / "real");
  std::ofstream(dir_ / "real" / "f") << "x";
  // A root that is itself a link is not followed. The result is an empty list, not an error, and
  // "f" behind the link stays out.
  fs::create_symlink(dir_ / "real", dir_ / "link");
  auto viaLink = collectArtifactFiles((dir_ / "link").string());
  ASSERT_TRUE(viaLink.has_value());
  EXPECT_THAT(viaLink->paths, IsEmpty());

  // A task may delete its own artifacts directory.
  auto gone = collectArtifactFiles((dir_ / "gone").string());
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  EXPECT_THAT(gone->paths, IsEmpty());

  // Any other failure to look at the root is still reported.
  std::string underFile = (dir_ / "real" / "f" / "artifacts").string();
  auto blocked = collectArtifactFiles(underFile);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "lstat " + underFile + ": Not a directory");
}

TEST_F(ArtifactWalkTest, EmptyArtifactsUploadNothing) {
  fs::create_directories(dir_ / "artifacts" / "sub");
  Config cfg;
  cfg.URL = "http://127.0.0.1:1";  // never contacted
  CodeConfig ccfg;
  ccfg.Memory = "1m";
  auto ex = CodeExecutor::newCodeExecutorWithClient(cfg, ccfg, unreachableClient());
  ASSERT_TRUE(ex.has_value());
  Messages got;
  auto id = (*ex)->uploadArtifacts(Context::background(), (dir_ / "artifacts").string(), got.callback());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // An empty id with no error is how the caller learns that there was nothing to upload.
  EXPECT_EQ(*id, "");
  EXPECT_THAT(got.texts, IsEmpty());
}

namespace {

// Entries left directly in `dir`.
std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  // The iterator throws when `dir` does not exist, so a caller that cannot be sure of that has to
  // check first.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Builds a new executor for each call, so the given limit is the one applied. A setup error comes
// back through the same Result as an upload error. With no limit given, the default of 4g holds.
Result<std::string> uploadWith(const Config& cfg, const std::string& artifactsDir,
                               const std::string& artifactLimit = "") {
  CodeConfig ccfg;
  ccfg.Memory = "1m";
  ccfg.artifactLimit = artifactLimit;
  auto ex = CodeExecutor::newCodeExecutorWithClient(cfg, ccfg, unreachableClient());
  if (!ex) return std::unexpected(ex.error());
  return (*ex)->uploadArtifacts(Context::background(), artifactsDir, LogCallback());
}

}  // namespace

// Nothing retries a failed upload, so the copy and its archive must not outlive it.
TEST_F(ArtifactWalkTest, FailedUploadsLeaveNothingUnderArtifactTmp) {
  fs::create_directories(dir_ / "artifacts" / "sub");
  std::ofstream(dir_ / "artifacts" / "sub" / "report.txt") << "report";
  auto refusing = ombrel::testing::TestHttpServer::start();
  refusing->setReply({500, "storage broke", "text/plain"});
  // The temporary server is destroyed at the end of this statement, and only its port number is
  // kept.
  const int closedPort = ombrel::testing::TestHttpServer::start()->port();  // nothing listens there any more
  struct Case {
    // Each case has its own temporary directory, so anything left over belongs to that case.
    std::string name, url, wantPrefix, tmp;
  } cases[] = {
      {"storage answers 500", refusing->baseURL(), "artifact upload failed: status=500 body=storage broke", "tmp-500"},
      {"storage down", "http://127.0.0.1:" + std::to_string(closedPort), "Post \"http://127.0.0.1:", "tmp-down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.URL = c.url;
    cfg.ArtifactTmp = (dir_ / c.tmp).string();
    auto id = uploadWith(cfg, (dir_ / "artifacts").string());
    ASSERT_FALSE(id.has_value());
    // Only the start is compared, because the port and the system's error text follow it.
    EXPECT_THAT(id.error().message(), ::testing::StartsWith(c.wantPrefix));
    EXPECT_THAT(entriesOf(cfg.ArtifactTmp), IsEmpty());
  }
  // One request over both cases: the 500 answer was not followed by a second try.
  EXPECT_EQ(refusing->requests().size(), 1u);
}

// The limit counts apparent sizes, so a sparse file counts in full, and it is
// checked before anything is written or sent.
TEST_F(ArtifactWalkTest, ArtifactLimitCountsApparentSizesAndSendsNothingOver) {
  fs::create_directories(dir_ / "artifacts" / "sub");
  std::ofstream(dir_ / "artifacts" / "a.txt") << std::string(1000, 'a');
  const fs::path sparse = dir_ / "artifacts" / "sub" / "sparse.bin";
  std::ofstream{sparse};
  // Brings the total to 1000 + 1048 = 2048 bytes, the value on which the limits below turn.
  fs::resize_file(sparse, 1048);  // a hole, no data
  auto server = ombrel::testing::TestHttpServer::start();
  server->setReply({201, R"({"artifact_id":"art-1"})"});
  Config cfg;
  cfg.URL = server->baseURL();
  cfg.ArtifactTmp = (dir_ / "tmp").string();
  struct Case {
    std::string limit;
    std::string wantError;  // empty: uploaded
  } cases[] = {
      {"", ""},
      {"2k", ""},  // exactly 2048 bytes: still within
      {"2047", "the artifacts take 2048 bytes, more than the artifact_limit of 2047 bytes"},
      {"1k", "the artifacts take 2048 bytes, more than the artifact_limit of 1024 bytes"},
  };
  // The server's request list grows over all cases, so it is compared with a running count. After
  // a refused upload the number must not have moved.
  std::size_t uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("artifact_limit " + c.limit);
    auto id = uploadWith(cfg, (dir_ / "artifacts").string(), c.limit);
    if (c.wantError.empty()) {
      ASSERT_TRUE(id.has_value()) << id.error().message();
      EXPECT_EQ(*id, "art-1");
      ++uploads;
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message(), c.wantError);
    }
    EXPECT_EQ(server->requests().size(), uploads);
    // Guards entriesOf, which needs an existing directory; a refused upload does not have to
    // create one.
    if (fs::exists(cfg.ArtifactTmp)) {
      EXPECT_THAT(entriesOf(cfg.ArtifactTmp), IsEmpty());
    }
  }
}

TEST_F(ArtifactWalkTest, FullDiskLeavesNothingUnderArtifactTmp) {
  fs::create_directories(dir_ / "artifacts");
  {
    // Random bytes, so that the archive is as large as the file.
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    // 1 MiB that hardly compresses, against a file system of 64 KiB, so the archive runs out of
    // space long before it is complete.
    std::string bytes(1 << 20, '\0');
    rnd.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(dir_ / "artifacts" / "big.bin", std::ios::binary) << bytes;
  }
  const fs::path small = dir_ / "small";
  fs::create_directory(small);
  // A tiny file system that the archive of the artifact cannot fit into.
  if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Unmounts on every way out of the test, including the return inside a failed ASSERT, and before
  // the fixture's temporary directory goes. It keeps a reference, so `small` must be declared
  // before it.
  struct Unmount {
    const fs::path& at;
    // MNT_DETACH takes the mount out of the tree at once, even if something still holds a file
    // open on it.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};

  Config cfg;
  cfg.URL = "http://127.0.0.1:1";  // never reached
  cfg.ArtifactTmp = small.string();
  auto id = uploadWith(cfg, (dir_ / "artifacts").string());
  ASSERT_FALSE(id.has_value());
  EXPECT_THAT(id.error().message(), ::testing::HasSubstr("No space left on device"));
  // Runs while the tmpfs is still mounted. It started empty, so any entry found here was left by
  // the upload.
  EXPECT_THAT(entriesOf(small), IsEmpty());
}
