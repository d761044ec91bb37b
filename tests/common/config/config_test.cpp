/*
 * Loads settings through LoadConfig from four layers and compares the merged Config with what the
 * layering rules give. The order is built-in defaults, then the file, the environment and the
 * flags, and a later layer wins only when it offers a usable value. Tests write files into a
 * temporary directory, set variables through ScopedEnv for the length of a scope, and pass flags
 * as pointers to locals. A file that cannot be used leaves a warning and loading goes on with the
 * other layers. Size texts stay as text in Config and are converted to bytes by separate
 * functions.
 */
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/config.h"
#include "support/settings_env.h"

namespace ombrel {
namespace {

// The stream gathers the warnings of every load in a test, so a test that checks it after more
// than one load clears it with str("") in between.
class ConfigTest : public ::testing::Test {
 protected:
  // Warnings land in `warnings_` instead of standard error.
  Config load(const std::string& path, const ConfigFlags* flags = nullptr) {
    // Many tests leave flags null, so LoadConfig has to accept null as having no flag layer.
    return LoadConfig(path, flags, warnings_);
  }

  testing::CleanSettingsEnv env_;
  testing::TempDir files_;
  std::ostringstream warnings_;
};

TEST_F(ConfigTest, NothingSetGivesTheDefaults) {
  // An empty path means that no file is read, which is why no warning is expected below. A path of
  // blanks is different: it is opened and fails.
  const Config c = load("");
  EXPECT_EQ(c.URL, "https://runner.ombrel.invalid");
  EXPECT_EQ(c.ArtifactTmp, env_.home() + "/.cache");
  EXPECT_EQ(c.Untagged, std::optional<bool>(true));
  EXPECT_EQ(c.SessionTimeout, 10000);
  EXPECT_EQ(c.TaskTimeout, 300000);
  EXPECT_EQ(c.Concurrency, 1);
  // One comparison covers four texts, since the joined string is empty only if each part is.
  EXPECT_EQ(c.Name + c.Token + c.Tags + c.Description, "");
  EXPECT_FALSE(c.Temporary);
  EXPECT_FALSE(c.Insecure);
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(ConfigTest, LaterLayersWinForIntegers) {
  const std::string path = files_.write("settings.yaml", "concurrency: 4\nsession_timeout: 20000\n");
  struct Case {
    std::optional<std::string> env;
    std::int64_t flag;
    std::int64_t want;
  };
  // With 4 in the file, flag 8 beats environment 2. A flag of 0 or -1 offers nothing, so 2 stays.
  // An environment value of 0 or abc is passed over too, which brings back the file's 4.
  const std::vector<Case> cases = {
      {"2", 8, 8}, {"2", 0, 2}, {"2", -1, 2}, {"0", 0, 4}, {"abc", 0, 4}, {std::nullopt, 0, 4}, {std::nullopt, 6, 6},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env{{"CONCURRENCY", c.env}};
    // ConfigFlags holds addresses, not values, so this local must live until load returns.
    std::int64_t flag = c.flag;
    ConfigFlags flags;
    flags.Concurrency = &flag;
    EXPECT_EQ(load(path, &flags).Concurrency, c.want) << c.env.value_or("(unset)") << " flag " << c.flag;
  }
  std::int64_t zero = 0;
  ConfigFlags flags;
  flags.SessionTimeout = &zero;
  EXPECT_EQ(load(path, &flags).SessionTimeout, 20000);  // a 0 flag is the flag's default, not a value
}

TEST_F(ConfigTest, EnvironmentIntegersReadALeadingPositiveNumber) {
  const std::string path = files_.write("settings.yaml", "session_timeout: 20000\n");
  // Leading white space and one plus sign are skipped, digits are read, and the rest is ignored: "
  // 15000ms" gives 15000. An underscore next to the digits voids the whole value instead of ending
  // it, so 1_000 does not become 1. 0x100 stops at the x and reads as 0, which is not positive, so
  // the file's 20000 stays. A number past the 64-bit range also falls back, while the largest one
  // is taken.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {" 15000ms", 15000},
      {"\t42", 42},
      {"+7", 7},
      {"12 34", 12},
      {"0x100", 20000},
      {"0", 20000},
      {"-5", 20000},
      {"1_000", 20000},
      {"10_", 20000},
      {"ms", 20000},
      {"+", 20000},
      {"99999999999999999999", 20000},
      {"9223372036854775807", 9223372036854775807},
  };
  for (const auto& [value, want] : cases) {
    testing::ScopedEnv env{{"SESSION_TIMEOUT", value}};
    EXPECT_EQ(load(path).SessionTimeout, want) << '"' << value << '"';
  }
}

TEST_F(ConfigTest, EnvironmentBooleanWords) {
  // Starting from the file's true, a false word has to flip the result, while an unknown word must
  // leave it as it was.
  const std::string path = files_.write("settings.yaml", "insecure: true\n");
  const std::vector<std::pair<std::string, bool>> cases = {
      {" YES ", true}, {"y", true},  {"1", true},  {"maybe", true},   {"t", true},  // unknown words change nothing
      {"no", false},   {"N", false}, {"0", false}, {" False", false},
  };
  for (const auto& [value, want] : cases) {
    testing::ScopedEnv env{{"INSECURE", value}};
    EXPECT_EQ(load(path).Insecure, want) << '"' << value << '"';
  }
}

TEST_F(ConfigTest, UntaggedKeepsAnExplicitFalse) {
  // This flag starts unset, so passing its address changes nothing until Set is called. The
  // setting is an optional because a plain bool could not tell an explicit false from an absent
  // value.
  OptionalBool flag;
  ConfigFlags flags;
  flags.Untagged = &flag;
  const std::string falseFile = files_.write("false.yaml", "untagged: false\n");
  EXPECT_EQ(load(falseFile, &flags).Untagged, std::optional<bool>(false));
  {
    testing::ScopedEnv env{{"UNTAGGED", "yes"}};
    EXPECT_EQ(load(falseFile, &flags).Untagged, std::optional<bool>(true));
    // flags already points at this object, so the next load sees the change and false beats the
    // environment's yes.
    ASSERT_TRUE(flag.Set("false").has_value());
    EXPECT_EQ(load(falseFile, &flags).Untagged, std::optional<bool>(false));
  }
  // null is absent, so the default applies; the flag still overrides.
  EXPECT_EQ(load(files_.write("null.yaml", "untagged: null\n")).Untagged, std::optional<bool>(true));
  EXPECT_EQ(load(files_.write("null.json", R"({"untagged": null})")).Untagged, std::optional<bool>(true));
  // The flag is still false from the Set above and UNTAGGED is out of scope by now, so this shows
  // the flag against the default alone.
  EXPECT_EQ(load(files_.write("null2.yaml", "untagged:\n"), &flags).Untagged, std::optional<bool>(false));
}

TEST_F(ConfigTest, TextsAreTakenUntrimmed) {
  testing::ScopedEnv env{{"URL", "   "}, {"NAME", " r1 "}};
  std::string emptyFlag;
  std::string blankFlag = "  ";
  ConfigFlags flags;
  flags.Name = &emptyFlag;  // an empty flag offers nothing
  flags.Tags = &blankFlag;
  const Config c = load("", &flags);
  EXPECT_EQ(c.URL, "   ");  // blanks count as set: no default
  EXPECT_EQ(c.Name, " r1 ");
  EXPECT_EQ(c.Tags, "  ");
}

// Off unless some layer names an address; blanks name none.
TEST_F(ConfigTest, ListenAddressFromEachLayer) {
  EXPECT_EQ(load("").listenAddress, "");
  const std::string path = files_.write("settings.yaml", "listen_address: 127.0.0.1:9252\n");
  struct Case {
    std::optional<std::string> env;
    std::string flag;
    std::string want;
  };
  // Unlike URL, a value of blanks is passed over here: environment "   " or flag "  " leaves the
  // file's address in place. With all three given, flag :9400 wins.
  const std::vector<Case> cases = {
      {std::nullopt, "", "127.0.0.1:9252"}, {"[::1]:9300", "", "[::1]:9300"},       {"   ", "", "127.0.0.1:9252"},
      {"[::1]:9300", ":9400", ":9400"},     {std::nullopt, "  ", "127.0.0.1:9252"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env{{"LISTEN_ADDRESS", c.env}};
    std::string flag = c.flag;
    ConfigFlags flags;
    flags.listenAddress = &flag;
    EXPECT_EQ(load(path, &flags).listenAddress, c.want) << c.env.value_or("(unset)") << " flag " << c.flag;
  }
  EXPECT_EQ(load(files_.write("blank.yaml", "listen_address: \"  \"\n")).listenAddress, "");
}

// A size text in every layer, blanks leaving it unset; its bytes, or an error
// naming the setting.
TEST_F(ConfigTest, MaxTaskSizeFromEachLayer) {
  EXPECT_EQ(load("").maxTaskSize, "");
  const std::string path = files_.write("settings.yaml", "max_task_size: 16m\n");
  struct Case {
    std::optional<std::string> env;
    std::string flag;
    std::string want;
  };
  // The winning text is kept as written, such as 1g; nothing is converted during loading.
  const std::vector<Case> cases = {
      {std::nullopt, "", "16m"}, {"32m", "", "32m"}, {"  ", "", "16m"}, {"32m", "1g", "1g"}, {std::nullopt, " ", "16m"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env{{"MAX_TASK_SIZE", c.env}};
    std::string flag = c.flag;
    ConfigFlags flags;
    flags.maxTaskSize = &flag;
    EXPECT_EQ(load(path, &flags).maxTaskSize, c.want) << c.env.value_or("(unset)") << " flag " << c.flag;
  }
  EXPECT_EQ(load(files_.write("blank.yaml", "max_task_size: \"  \"\n")).maxTaskSize, "");

  // Units are powers of 1024: 64m is 64 * 1024 * 1024 = 67108864, which is also the result for an
  // unset text, and 1.5 KiB is 1536. A bare number counts bytes. Zero parses but is refused, and
  // error messages quote the text as it was given.
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {"", "67108864"},
      {"64m", "67108864"},
      {" 1.5 KiB ", "1536"},
      {"1", "1"},
      {"0", "invalid max task size \"0\": must be above 0"},
      {"64x", "invalid max task size \"64x\": invalid suffix: 'x'"},
      {"-1m", "invalid max task size \"-1m\": invalid size: '-1m'"},
  };
  for (const auto& [text, want] : sizes) {
    Config c;
    c.maxTaskSize = text;
    const auto got = maxTaskSizeBytes(c);
    // Success and failure are both turned into text, so one table can hold byte counts and error
    // messages.
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message(), want) << '"' << text << '"';
  }
}

// The outbound queue's cap reads and converts the same way, with its own default and name.
TEST_F(ConfigTest, OutboundLimit) {
  testing::ScopedEnv env{{"OUTBOUND_LIMIT", "2g"}};
  EXPECT_EQ(load(files_.write("limit.yaml", "outbound_limit: 512m\n")).outboundLimit, "2g");
  // The default is 1024 * 1024 * 1024 = 1073741824 bytes, and 256m is 256 * 1048576 = 268435456.
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {"", "1073741824"},
      {"256m", "268435456"},
      {"0", "invalid outbound limit \"0\": must be above 0"},
  };
  for (const auto& [text, want] : sizes) {
    Config c;
    c.outboundLimit = text;
    const auto got = outboundLimitBytes(c);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message(), want) << '"' << text << '"';
  }
}

// Merging stays unset (on) until a layer says otherwise; each later layer wins.
TEST_F(ConfigTest, OutboundMergeFromEachLayer) {
  OptionalBool flag;
  ConfigFlags flags;
  flags.outboundMerge = &flag;
  // An unset flag adds no value and no default is filled in, unlike Untagged, which becomes true.
  // Code that reads this field must handle nullopt itself.
  EXPECT_EQ(load("", &flags).outboundMerge, std::nullopt);
  EXPECT_EQ(load(files_.write("null.yaml", "outbound_merge:\n")).outboundMerge, std::nullopt);
  const std::string off = files_.write("off.yaml", "outbound_merge: false\n");
  EXPECT_EQ(load(off, &flags).outboundMerge, std::optional<bool>(false));
  // This stays set to the end of the test, so the last load has all three layers at odds: file
  // false, environment true, flag false.
  testing::ScopedEnv env{{"OUTBOUND_MERGE", "yes"}};
  EXPECT_EQ(load(off, &flags).outboundMerge, std::optional<bool>(true));
  ASSERT_TRUE(flag.Set("false").has_value());
  EXPECT_EQ(load(off, &flags).outboundMerge, std::optional<bool>(false));
}

TEST_F(ConfigTest, FlagsOverrideEveryField) {
  const std::string path = files_.write("settings.yaml",
                                        "url: f\nname: f\ninsecure: true\ntemporary: true\nartifact_tmp: /f\n"
                                        "token: f\ntask_timeout: 5\ntags: f\ndescription: f\n");
  std::string url = "u", name = "n", tmp = "rel/dir", token = "t", tags = "a,b", description = "d";
  std::int64_t taskTimeout = 7;
  // Value comes first and IsSet second, so this is a flag given explicitly as false, not one left
  // out.
  OptionalBool insecure{false, true};
  OptionalBool temporary{false, true};
  // The braces fill the fields by position, so reordering ConfigFlags could bind a text to another
  // setting without a compile error, as many fields share a type. A nullptr entry is a flag that
  // is not offered.
  ConfigFlags flags{nullptr, &url,    &name,        &insecure, nullptr, &temporary,  &tmp,
                    &token,  nullptr, &taskTimeout, nullptr,   &tags,   &description};
  const Config c = load(path, &flags);
  EXPECT_EQ(c.URL, "u");
  EXPECT_EQ(c.Name, "n");
  EXPECT_FALSE(c.Insecure);  // -insecure=false overrides the file's true
  EXPECT_FALSE(c.Temporary);
  EXPECT_EQ(c.ArtifactTmp, "rel/dir");  // relative paths stay relative
  EXPECT_EQ(c.Token, "t");
  EXPECT_EQ(c.TaskTimeout, 7);
  EXPECT_EQ(c.Tags, "a,b");
  EXPECT_EQ(c.Description, "d");
}

TEST_F(ConfigTest, FileFormats) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::int64_t> concurrency;  // nullopt: the file fails
    // Cases that name no url expect the built-in default, both when the file omits the key and
    // when the file fails.
    std::string url = "https://runner.ombrel.invalid";
  };
  // A .json name is read as JSON only, so empty content fails there while an empty YAML file is
  // simply no settings. A name without a known extension is tried as YAML and then as JSON: the
  // duplicate concurrency keys under "settings" are refused by the first and read as 3 by the
  // second. Text settings accept any YAML scalar, but integers take neither quoted nor fractional
  // numbers.
  const std::vector<Case> cases = {
      {"a.yaml", "concurrency: 3\nurl: u\n", 3, "u"},
      {"a.YAML", "concurrency: 3\n", 3},
      {"a.yml", "concurrency: 0x10 # hex\n", 16},
      {"a.json", R"({"concurrency": 3, "URL": "u"})", 3, "u"},  // JSON keys in any case
      {"a.json", R"({"url": "a", "URL": "b"})", 1, "b"},
      {"a.json", "null", 1},
      {"settings", R"({"concurrency": 3})", 3},                      // read by the YAML reader
      {"settings", R"({"concurrency": 1, "concurrency": 3})", 3},    // YAML refuses duplicates; JSON takes it
      {"settings.conf", "concurrency: 3\n", 3},
      {"a.yaml", "", 1},
      {"a.yaml", "# nothing\n", 1},
      {"a.yaml", "url: 123\nname: true\n", 1, "123"},  // any scalar is a text
      {"a.yaml", "url: u\nsession_timeout: \"soon\"\n", std::nullopt},
      {"a.yaml", "concurrency: \"3\"\n", std::nullopt},
      {"a.yaml", "concurrency: 2.5\n", std::nullopt},
      {"a.yaml", "concurrency: 99999999999999999999\n", std::nullopt},
      {"a.yaml", "insecure: maybe\n", std::nullopt},
      {"a.yaml", "url: [a]\n", std::nullopt},
      {"a.yaml", "url: a\nurl: b\n", std::nullopt},
      {"a.yaml", "- url\n", std::nullopt},
      {"a.yaml", "url: [\n", std::nullopt},
      {"a.yaml", "Concurrency: 3\n", 1},  // YAML keys match exactly
      {"a.json", "", std::nullopt},
      {"a.json", R"({"concurrency": "3"})", std::nullopt},
      {"a.json", R"({"concurrency": 3.0})", std::nullopt},
      {"a.json", R"({"concurrency": 3} x)", std::nullopt},
      {"a.json", R"({"url": 5})", std::nullopt},
      {"a.json", "[1]", std::nullopt},
      {"settings", "url: [\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = files_.write(c.name, c.content);
    // All cases share one stream, so a warning left from the case before would break the check for
    // an empty one.
    warnings_.str("");
    const Config got = load(path);
    const std::string label = c.name + ": " + c.content;
    if (c.concurrency) {
      EXPECT_EQ(warnings_.str(), "") << label;
      EXPECT_EQ(got.Concurrency, *c.concurrency) << label;
    } else {
      EXPECT_TRUE(warnings_.str().starts_with("Warning: failed to load config from file " + path + ": "))
          << label << " -> " << warnings_.str();
      // The good keys of a failed file are dropped along with the bad ones: "url: u" next to a bad
      // session_timeout still gives the default URL.
      EXPECT_EQ(got.Concurrency, 1) << label;
    }
    EXPECT_EQ(got.URL, c.url) << label;  // nothing of a failed file is used
  }
}

TEST_F(ConfigTest, FileKeysOfOtherRecordsAreIgnored) {
  // Unknown keys may hold nested maps and still cause no warning. The plain word yes is a valid
  // boolean in a YAML file, whereas maybe makes the file fail.
  const Config c = load(files_.write("s.yaml",
                                     "pull_policy: never\nimages:\n  python: p\ncpus: 2\nurl: u\n"
                                     "untagged: false\ntemporary: yes\ntags: a,b\n"));
  EXPECT_EQ(warnings_.str(), "");
  EXPECT_EQ(c.URL, "u");
  EXPECT_EQ(c.Untagged, std::optional<bool>(false));
  EXPECT_TRUE(c.Temporary);
  EXPECT_EQ(c.Tags, "a,b");
}

TEST_F(ConfigTest, UnreadableFileWarnsAndLoadingGoesOn) {
  // A value in a later layer shows that loading did not stop at the missing file.
  testing::ScopedEnv env{{"CONCURRENCY", "5"}};
  const std::string missing = files_.path() + "/missing.yaml";
  EXPECT_EQ(load(missing).Concurrency, 5);
  EXPECT_EQ(warnings_.str(), "Warning: failed to load config from file " + missing + ": open " + missing +
                                 ": no such file or directory\n");
  warnings_.str("");
  load("   ");  // a path of blanks is still a path here
  EXPECT_EQ(warnings_.str(), "Warning: failed to load config from file    : open    : no such file or directory\n");
  warnings_.str("");
  // A directory can be opened but not read, so the message says read where a missing file says
  // open.
  load(files_.path());
  EXPECT_EQ(warnings_.str(), "Warning: failed to load config from file " + files_.path() + ": read " + files_.path() +
                                 ": is a directory\n");
}

TEST_F(ConfigTest, NegativeValuesFromTheFile) {
  // Concurrency is raised to at least 1 with a warning. The timeouts pass through negative and
  // silently, although a negative number from the environment would have been passed over.
  const Config c = load(files_.write("neg.yaml", "concurrency: -3\nsession_timeout: -1\ntask_timeout: -2\n"));
  EXPECT_EQ(c.Concurrency, 1);
  EXPECT_EQ(warnings_.str(), "Warning: concurrency -3 is below 1; using 1\n");
  EXPECT_EQ(c.SessionTimeout, -1);  // the runner deals with these
  EXPECT_EQ(c.TaskTimeout, -2);
}

TEST_F(ConfigTest, ExpandTilde) {
  const std::string home = env_.home();
  // The text is trimmed first. A ~ counts only at the start and alone or before a slash, so
  // ~user/x and /a/~/b stay as they are. What follows the home folder is cleaned lexically:
  // ~/a/../b becomes b under home.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", home},
      {" ~ ", home},
      {"~/", home},
      {"~/a/../b", home + "/b"},
      {"~//x/./y", home + "/x/y"},
      {"~user/x", "~user/x"},
      {"rel/dir", "rel/dir"},
      {" /data/tmp ", "/data/tmp"},
      {"", ""},
      {"   ", ""},
      {"/a/~/b", "/a/~/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(expandTilde(in), want) << '"' << in << '"';

  // An unset HOME and an empty one are treated alike: the text is still trimmed, but the ~ stays,
  // even in the default folder.
  for (const std::optional<std::string>& noHome : {std::optional<std::string>(), std::optional<std::string>("")}) {
    testing::ScopedEnv env{{"HOME", noHome}};
    EXPECT_EQ(expandTilde("~"), "~");
    EXPECT_EQ(expandTilde(" ~/.cache "), "~/.cache");
    EXPECT_EQ(load("").ArtifactTmp, "~/.cache");
  }
}

TEST_F(ConfigTest, ArtifactTmpFromTheEnvironmentIsExpanded) {
  // This setting is trimmed, unlike NAME or URL, and blanks count as no value, so the default
  // applies.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", env_.home()},
      {" /data/tmp ", "/data/tmp"},
      {"~/x", env_.home() + "/x"},
      {"   ", env_.home() + "/.cache"},
  };
  for (const auto& [value, want] : cases) {
    testing::ScopedEnv env{{"ARTIFACT_TMP", value}};
    EXPECT_EQ(load("").ArtifactTmp, want) << '"' << value << '"';
  }
}

// Under a unit with StateDirectory=, the state folder replaces ~/.cache as the
// default; a value from any layer still wins.
TEST_F(ConfigTest, StateDirectoryIsTheDefaultArtifactTmp) {
  struct Case {
    std::optional<std::string> stateDirectory, artifactTmp;
    std::string want;
  };
  // The variable may hold several folders separated by colons, and the first one is used. A blank
  // ARTIFACT_TMP does not hide the state folder, and an empty STATE_DIRECTORY counts as none,
  // which leads back to .cache under home.
  const std::vector<Case> cases = {
      {"/var/lib/ombrel", std::nullopt, "/var/lib/ombrel"},
      {"/var/lib/ombrel:/var/lib/other", std::nullopt, "/var/lib/ombrel"},
      {"/var/lib/ombrel", "/data/tmp", "/data/tmp"},
      {"/var/lib/ombrel", "  ", "/var/lib/ombrel"},
      {"", std::nullopt, env_.home() + "/.cache"},
  };
  for (const auto& c : cases) {
    // Both variables are set up for each case, with nullopt standing for an unset one, so nothing
    // carries over between cases.
    testing::ScopedEnv env{{"STATE_DIRECTORY", c.stateDirectory}, {"ARTIFACT_TMP", c.artifactTmp}};
    EXPECT_EQ(load("").ArtifactTmp, c.want) << c.stateDirectory.value_or("(unset)");
  }
}

}  // namespace
}  // namespace ombrel
