/*
 * Tests how the code settings are put together from defaults, a YAML or JSON file, environment
 * variables and command-line flags, in rising priority. A typical test writes a file, sets
 * variables for one scope, parses flags on a fresh set and passes everything to load(), then
 * compares fields. Flags have to be parsed before load() reads them. Warnings gather in one stream
 * per test, so loops that expect a warning in several cases empty it before each load. The file
 * values are chosen to differ from the defaults, so that a result tells which layer it came from.
 */
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/config.h"
#include "internal/config/code_config.h"
#include "support/settings_env.h"

namespace ombrel {
namespace {

class CodeConfigTest : public ::testing::Test {
 protected:
  // Without flags the command-line layer is absent. Warnings are added to warnings_, which this
  // does not empty.
  CodeConfig load(const std::string& path, const CodeFlags* flags = nullptr) {
    return LoadCodeConfig(path, flags, warnings_);
  }

  // Flags registered on a set of their own and parsed from `args`.
  CodeFlags parsed(FlagSet& set, const std::vector<std::string>& args) {
    // Registration has to come before parsing, because it gives the set the names it will accept.
    // The caller owns the set and keeps it alive next to the returned flags.
    CodeFlags flags = RegisterCodeFlags(set);
    const auto r = set.parse(args);
    EXPECT_EQ(r.outcome, ParseResult::Outcome::Ok) << r.error;
    return flags;
  }

  // Lives as long as the test. The cases set their own variables through a ScopedEnv that ends
  // before this does, so the two are undone in reverse order.
  testing::CleanSettingsEnv env_;
  testing::TempDir files_;
  std::ostringstream warnings_;
};

TEST_F(CodeConfigTest, NothingSetGivesTheDefaults) {
  const CodeConfig c = load("");
  EXPECT_EQ(c.PullPolicy, "if-not-present");
  EXPECT_EQ(c.Network, "none");
  EXPECT_EQ(c.InstallNetwork, "bridge");
  EXPECT_EQ(c.Memory, "512m");
  EXPECT_EQ(c.CPUs, 1);
  EXPECT_EQ(c.PidsLimit, 256);
  EXPECT_TRUE(c.uploadArtifactsEnabled());
  // The joined text is empty only if all five settings are empty, so one check covers the texts
  // that have no default.
  EXPECT_EQ(c.DockerHost + c.DefaultLanguage + c.User + c.runtime + c.installRuntime, "");
  EXPECT_TRUE(c.Images.empty());
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(CodeConfigTest, CPUsLayers) {
  // The file says 2 and the default is 1. A result of 2 therefore means that the other layers were
  // passed over, and 1 that the default stepped in.
  const std::string path = files_.write("s.yaml", "cpus: 2\n");
  struct Case {
    std::optional<std::string> env;
    std::string flag;  // command-line value, empty for none
    double want;
  };
  // The layers treat zero and below differently. A variable of 0 replaces the file's 2 and then
  // falls to the default 1, while a flag of 0 or -2 is ignored and the 2 stays. Text that is not a
  // number as a whole, such as 1.5x, is ignored too, but surrounding blanks are allowed.
  const std::vector<Case> cases = {
      {"0", "", 1},        // the variable overrides the file, then the default replaces 0
      {"-1", "", 1},          {"abc", "", 2},          {" 1.5 ", "", 1.5}, {"1.5x", "", 2},
      {std::nullopt, "0", 2}, {std::nullopt, "-2", 2}, {"0.5", "3", 3},    {std::nullopt, "nan", 2},
  };
  for (const auto& c : cases) {
    // Ends with each round of the loop, so one case's variable does not reach the next.
    testing::ScopedEnv env{{"CODE_CPUS", c.env}};
    FlagSet set;
    const CodeFlags flags = parsed(set, c.flag.empty() ? std::vector<std::string>{} : std::vector{"-cpus=" + c.flag});
    EXPECT_EQ(load(path, &flags).CPUs, c.want) << c.env.value_or("(unset)") << " flag " << c.flag;
  }
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(CodeConfigTest, NonFiniteCPUsAreReplacedWithAWarning) {
  struct Case {
    std::string file;
    std::optional<std::string> env;
    std::string flag;
    std::string warning;
  };
  // A non-finite value can enter through the file, the variable or the flag, and the warning
  // spells it the same way from each: .inf, " +Inf " and inf are all reported as +Inf. A flag of
  // nan is different: the layers test above shows it being ignored without a warning.
  const std::vector<Case> cases = {
      {"cpus: .inf\n", std::nullopt, "", "Warning: cpus +Inf is not a positive finite number; using 1\n"},
      {"cpus: .nan\n", std::nullopt, "", "Warning: cpus NaN is not a positive finite number; using 1\n"},
      {"", "NaN", "", "Warning: cpus NaN is not a positive finite number; using 1\n"},
      {"", " +Inf ", "", "Warning: cpus +Inf is not a positive finite number; using 1\n"},
      {"", std::nullopt, "inf", "Warning: cpus +Inf is not a positive finite number; using 1\n"},
      {"", "-Inf", "", ""},  // below zero: the plain default, no warning
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env{{"CODE_CPUS", c.env}};
    FlagSet set;
    const CodeFlags flags = parsed(set, c.flag.empty() ? std::vector<std::string>{} : std::vector{"-cpus=" + c.flag});
    // Emptied so that the comparison sees only this case's warning.
    warnings_.str("");
    EXPECT_EQ(load(files_.write("cpus.yaml", c.file), &flags).CPUs, 1) << c.file << c.env.value_or("");
    EXPECT_EQ(warnings_.str(), c.warning) << c.file << c.env.value_or("");
  }
}

TEST_F(CodeConfigTest, PidsLimitFromTheEnvironmentIsAWholeBase10Integer) {
  const std::string path = files_.write("s.yaml", "pids_limit: 100\n");
  // With 100 in the file, a result of 100 means that the variable's text was refused, and 256 that
  // it was read but was not positive, so the default replaced it. A leading zero does not mean
  // octal: 064 gives 64, not 52.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"-5", 256}, {" 64 ", 64}, {"+64", 64}, {"064", 64}, {"64k", 100}, {"0x40", 100}, {"6_4", 100}, {"0", 256},
  };
  for (const auto& [value, want] : cases) {
    testing::ScopedEnv env{{"CODE_PIDS_LIMIT", value}};
    EXPECT_EQ(load(path).PidsLimit, want) << '"' << value << '"';
  }
  FlagSet set;
  const CodeFlags flags = parsed(set, {"-pids-limit=-1"});
  // A flag below 1 leaves the file's 100 in place, unlike the variable -5 above, which ends at the
  // default.
  EXPECT_EQ(load(path, &flags).PidsLimit, 100);
}

TEST_F(CodeConfigTest, UploadArtifacts) {
  struct Case {
    std::string file;
    std::optional<std::string> env;
    std::vector<std::string> args;
    bool want;
  };
  // The variable and the flag know different words. As a variable, "off" is unknown and leaves the
  // layer below in force, which is why it gives true alone but false over a file that says false.
  // The flag takes t and f, and without a value it means true, so it wins over the variable's 0.
  const std::vector<Case> cases = {
      {"", "No", {}, false},
      {"", "off", {}, true},  // unknown words leave the setting alone
      {"", "t", {}, true},
      {"upload_artifacts: false\n", "off", {}, false},
      {"upload_artifacts: false\n", " YES ", {}, true},
      {"upload_artifacts: null\n", std::nullopt, {}, true},
      {"upload_artifacts: true\n", "0", {"-upload-artifacts"}, true},
      {"", std::nullopt, {"-upload-artifacts=f"}, false},
      {"", "n", {"-upload-artifacts=t"}, true},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env{{"CODE_UPLOAD_ARTIFACTS", c.env}};
    FlagSet set;
    const CodeFlags flags = parsed(set, c.args);
    const CodeConfig got = load(files_.write("u.yaml", c.file), &flags);
    EXPECT_EQ(got.uploadArtifactsEnabled(), c.want) << c.file << c.env.value_or("(unset)");
    // The setting is optional, yet after loading it holds a value even if no layer gave one.
    EXPECT_TRUE(got.UploadArtifacts.has_value());
  }
  FlagSet set;
  RegisterCodeFlags(set);
  // The flag refuses "yes", although the variable accepts it in the cases above.
  EXPECT_EQ(set.parse(std::vector<std::string>{"-upload-artifacts=yes"}).error,
            "invalid boolean value \"yes\" for -upload-artifacts: strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST_F(CodeConfigTest, BlankTextsCountAsUnsetInEveryLayer) {
  // Network is blank in both the variable and the flag, so the search falls through two layers to
  // the file's "host". install_network is blank in the file itself and ends at the default.
  const std::string path =
      files_.write("s.yaml", "network: host\ninstall_network: \"  \"\nruntime: runsc\ninstall_runtime: \" \"\n");
  testing::ScopedEnv env{{"CODE_NETWORK", "   "}, {"CODE_USER", "1000:1000 "}, {"CODE_MEMORY", " 1g"}};
  FlagSet set;
  const CodeFlags flags = parsed(set, {"-network", "  ", "-pull-policy= never "});
  const CodeConfig c = load(path, &flags);
  EXPECT_EQ(c.Network, "host");
  EXPECT_EQ(c.InstallNetwork, "bridge");
  // Blanks are looked at only to decide whether a text counts as set. A text with other characters
  // in it is passed on with its spaces.
  EXPECT_EQ(c.User, "1000:1000 ");  // kept untrimmed
  EXPECT_EQ(c.Memory, " 1g");
  EXPECT_EQ(c.PullPolicy, " never ");
  EXPECT_EQ(c.runtime, "runsc");
  // There is no default for this one, and the "runsc" given for runtime is not carried over to it.
  EXPECT_EQ(c.installRuntime, "");
}

TEST_F(CodeConfigTest, FlagsOverrideTheEnvironment) {
  // The pull policy and the install runtime get no flag below, which shows that flags left out do
  // not wipe what the variables set.
  testing::ScopedEnv env{{"DOCKER_HOST", "unix:///env.sock"}, {"CODE_DEFAULT_LANGUAGE", "go"},
                         {"CODE_INSTALL_NETWORK", "host"},    {"CODE_PULL_POLICY", "always"},
                         {"CODE_RUNTIME", "env-rt"},          {"CODE_INSTALL_RUNTIME", "env-install-rt"}};
  FlagSet set;
  const CodeFlags flags =
      parsed(set, {"-docker-host=tcp://h:2375", "-default-language", "python", "-memory=1g", "-user=1:1", "-cpus=.5",
                   "-pids-limit=0x40", "-install-network=n1", "-runtime", "runsc"});
  const CodeConfig c = load("", &flags);
  EXPECT_EQ(c.DockerHost, "tcp://h:2375");
  EXPECT_EQ(c.DefaultLanguage, "python");
  EXPECT_EQ(c.InstallNetwork, "n1");
  EXPECT_EQ(c.PullPolicy, "always");
  EXPECT_EQ(c.Memory, "1g");
  EXPECT_EQ(c.User, "1:1");
  EXPECT_EQ(c.CPUs, 0.5);
  EXPECT_EQ(c.PidsLimit, 64);
  EXPECT_EQ(c.runtime, "runsc");
  EXPECT_EQ(c.installRuntime, "env-install-rt");
}

// Size settings without a default: read in every layer, kept as written.
TEST_F(CodeConfigTest, SizeLimitsLayersAndNoDefault) {
  // The member pointer lets the same cases run against each of the three fields, 24 loads in all.
  struct Setting {
    const char* key;
    const char* env;
    const char* flag;
    std::string CodeConfig::*field;
  };
  const Setting settings[] = {{"output_limit", "CODE_OUTPUT_LIMIT", "output-limit", &CodeConfig::outputLimit},
                              {"disk_limit", "CODE_DISK_LIMIT", "disk-limit", &CodeConfig::diskLimit},
                              {"file_limit", "CODE_FILE_LIMIT", "file-limit", &CodeConfig::fileLimit}};
  struct Case {
    std::string file;  // the value, written after "<key>: "
    std::optional<std::string> env;
    std::vector<std::string> args;  // "-<flag>" is put before each
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, {}, ""},  // unset: no cap, and no default fills it
      {"4m", std::nullopt, {}, "4m"},
      {"4m", "100k", {}, "100k"},
      {"4m", "   ", {}, "4m"},
      {"4m", "100k", {"=1048576"}, "1048576"},
      {"", "100k", {"", "  "}, "100k"},
      {"", " 2 MiB ", {}, " 2 MiB "},  // kept untrimmed, like memory
      {"lots", std::nullopt, {}, "lots"},  // refused when the executor is built
  };
  for (const Setting& setting : settings) {
    for (const auto& c : cases) {
      testing::ScopedEnv env{{setting.env, c.env}};
      std::vector<std::string> args;
      // Only the first argument gets the flag's name in front. {"=1048576"} becomes
      // "-output-limit=1048576", while {"", "  "} becomes "-output-limit" followed by a blank
      // value of its own.
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        if (i == 0) {
          args.push_back(std::string("-") + setting.flag + c.args[i]);
        } else {
          args.push_back(c.args[i]);
        }
      }
      FlagSet set;
      const CodeFlags flags = parsed(set, args);
      // A case without a file value writes an empty file, not a key with nothing after it.
      const std::string file = c.file.empty() ? "" : std::string(setting.key) + ": " + c.file + "\n";
      EXPECT_EQ(load(files_.write("o.yaml", file), &flags).*setting.field, c.want)
          << file << " env " << c.env.value_or("(unset)");
    }
  }
  EXPECT_EQ(warnings_.str(), "");
}

// The file may give the counts as a mapping; every layer gives them as a text.
TEST_F(CodeConfigTest, WarmContainersLayersAndTheFileMapping) {
  struct Case {
    std::string fileName, content;
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::string want;
  };
  // A mapping is flattened to the text form that the other layers use: python: 2 and sh: 1 become
  // python=2,sh=1, and in JSON a count may be a number or a string. A higher layer replaces the
  // whole text and does not merge: python from the file and bash=3 from the variable give bash=3
  // alone. A key without a value counts as unset.
  const std::vector<Case> cases = {
      {"w.yaml", "", std::nullopt, {}, ""},
      {"w.yaml", "warm_containers: python=2,bash=1\n", std::nullopt, {}, "python=2,bash=1"},
      {"w.yaml", "warm_containers:\n  python: 2\n  sh: 1\n", std::nullopt, {}, "python=2,sh=1"},
      {"w.yaml", "warm_containers:\n", std::nullopt, {}, ""},
      {"w.json", R"({"warm_containers": {"python": 2, "sh": "1"}})", std::nullopt, {}, "python=2,sh=1"},
      {"w.json", R"({"Warm_Containers": "go=1"})", std::nullopt, {}, "go=1"},
      {"w.yaml", "warm_containers:\n  python: 2\n", "bash=3", {}, "bash=3"},
      {"w.yaml", "warm_containers:\n  python: 2\n", "  ", {}, "python=2"},
      {"w.yaml", "", "bash=3", {"-warm-containers=go=1"}, "go=1"},
      {"w.yaml", "", "bash=3", {"-warm-containers", " "}, "bash=3"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env{{"CODE_WARM_CONTAINERS", c.env}};
    FlagSet set;
    const CodeFlags flags = parsed(set, c.args);
    EXPECT_EQ(load(files_.write(c.fileName, c.content), &flags).warmContainers, c.want)
        << c.content << " env " << c.env.value_or("(unset)");
  }
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(CodeConfigTest, OneFileServesBothRecords) {
  // Each file mixes keys for both records. Neither loader may warn about a key that it does not
  // use, so making one of them strict would break a shared file. The JSON variant also shows that
  // the case of a key does not matter.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"s.yaml", "pull_policy: never\nurl: https://ctl\nimages:\n  python: py:1\n  bash: sh:2\ncpus: 2.5\n"},
      {"s.json", R"({"Pull_Policy": "never", "url": "https://ctl", "images": {"python": "py:1", "bash": "sh:2"},
                    "cpus": 2.5})"},
  };
  for (const auto& [name, content] : files) {
    const std::string path = files_.write(name, content);
    const CodeConfig code = load(path);
    std::ostringstream baseWarnings;
    const Config base = LoadConfig(path, nullptr, baseWarnings);
    EXPECT_EQ(code.PullPolicy, "never") << name;
    EXPECT_EQ(code.CPUs, 2.5) << name;
    EXPECT_EQ(code.Images, (std::map<std::string, std::string>{{"bash", "sh:2"}, {"python", "py:1"}})) << name;
    EXPECT_EQ(base.URL, "https://ctl") << name;
    EXPECT_EQ(warnings_.str() + baseWarnings.str(), "") << name;
  }
}

TEST_F(CodeConfigTest, FileFailures) {
  // One bad value discards the whole file: the first case has a valid "network: host" next to the
  // bad cpus, and the network still ends at the default. Types are strict, so a quoted "true" or
  // "2" is refused. 1e400 is a well-formed number but beyond the range of a double, which ends
  // near 1.8e308.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.yaml", "cpus: many\nnetwork: host\n"},
      {"a.yaml", "pids_limit: 1.5\n"},
      {"a.yaml", "images: [python]\n"},
      {"a.yaml", "images:\n  python: [a]\n"},
      {"a.yaml", "upload_artifacts: \"true\"\n"},
      {"a.json", R"({"images": {"python": 3}})"},
      {"a.json", R"({"cpus": "2"})"},
      {"a.json", R"({"cpus": 1e400})"},
      {"a.yaml", "warm_containers:\n  python: [1]\n"},
      {"a.yaml", "warm_containers: [python]\n"},
      {"a.json", R"({"warm_containers": {"python": [1]}})"},
      {"a.yaml", "network:\n  host: 1\n"},  // only the counts take a mapping
  };
  for (const auto& [name, content] : cases) {
    const std::string path = files_.write(name, content);
    warnings_.str("");
    const CodeConfig c = load(path);
    // Only the start is compared, up to the file's path; the reason after it differs from case to
    // case.
    EXPECT_TRUE(warnings_.str().starts_with("Warning: failed to load code config from file " + path + ": "))
        << content << " -> " << warnings_.str();
    EXPECT_EQ(c.Network, "none") << content;
    EXPECT_TRUE(c.Images.empty()) << content;
  }
}

TEST_F(CodeConfigTest, PathOfBlanksReadsNoFile) {
  // A blank path means that no file was asked for, so nothing is reported. A path that cannot be
  // opened gives a warning, and loading still returns.
  load("   ");
  EXPECT_EQ(warnings_.str(), "");
  // A name inside the test's own folder that was never written, so opening it has to fail.
  const std::string missing = files_.path() + "/missing";
  load(missing);
  EXPECT_EQ(warnings_.str(), "Warning: failed to load code config from file " + missing + ": open " + missing +
                                 ": no such file or directory\n");
}

TEST(ParseBoolEnv, Words) {
  // Case and surrounding white space, including tabs and newlines, do not matter.
  for (const std::string word : {"1", "y", "Yes", " TRUE ", "\ttrue\n"}) EXPECT_EQ(parseBoolEnv(word), true) << word;
  for (const std::string word : {"0", "N", "no", "False "}) EXPECT_EQ(parseBoolEnv(word), false) << word;
  // An empty text is an error, not false, and "t" is refused here although the upload flag accepts
  // it. White space is trimmed only at the ends, so "yes please" is not a yes.
  for (const std::string word : {"off", "t", "", "yes please"}) EXPECT_FALSE(parseBoolEnv(word).has_value()) << word;
  // The message quotes the input as it was given, with its blanks.
  EXPECT_EQ(parseBoolEnv(" maybe ").error().message(), "invalid bool: \" maybe \"");
}

}  // namespace
}  // namespace ombrel
