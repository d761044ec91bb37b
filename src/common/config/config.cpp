#include "common/config/config.h"

#include <cstdlib>
#include <iostream>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "common/base/paths.h"
#include "common/base/text.h"
#include "common/config/settings_file.h"

namespace ombrel {
namespace {

constexpr std::int64_t kDefaultSessionTimeout = 10000;
constexpr std::int64_t kDefaultTaskTimeout = 300000;
constexpr std::int64_t kDefaultConcurrency = 1;

std::vector<FileField> fileFields(Config& c) {
  return {
      {"url", &c.URL},
      {"name", &c.Name},
      {"untagged", &c.Untagged},
      {"temporary", &c.Temporary},
      {"artifact_tmp", &c.ArtifactTmp},
      {"insecure", &c.Insecure},
      {"token", &c.Token},
      {"session_timeout", &c.SessionTimeout},
      {"task_timeout", &c.TaskTimeout},
      {"concurrency", &c.Concurrency},
      {"tags", &c.Tags},
      {"description", &c.Description},
  };
}

// Unset and empty variables both offer nothing.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

void readText(const char* name, std::string& field) {
  if (auto v = envValue(name)) field = *v;
}

// Unknown words leave the field alone without a message.
std::optional<bool> readBoolWord(const char* name) {
  const auto v = envValue(name);
  if (!v) return std::nullopt;
  const std::string word = asciiLower(trimSpace(*v));
  if (word == "1" || word == "true" || word == "yes" || word == "y") return true;
  if (word == "0" || word == "false" || word == "no" || word == "n") return false;
  return std::nullopt;
}

// Lenient: a leading decimal number is read and the rest ignored ("5000ms"
// gives 5000); underscores among the digits, overflow and values below 1 give
// nothing.
std::optional<std::int64_t> leadingPositiveInt(std::string_view s) {
  s = trimSpace(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::size_t end = s.find_first_not_of("0123456789_");
  const std::string_view digits = s.substr(0, end);
  if (digits.empty() || digits.find('_') != std::string_view::npos) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : digits) {
    const int d = c - '0';
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (negative || n == 0) return std::nullopt;
  return n;
}

void readPositiveInt(const char* name, std::int64_t& field) {
  if (auto v = envValue(name)) {
    if (auto n = leadingPositiveInt(*v)) field = *n;
  }
}

void takeText(const std::string* flag, std::string& field) {
  if (flag && !flag->empty()) field = *flag;
}

void takePositive(const std::int64_t* flag, std::int64_t& field) {
  if (flag && *flag > 0) field = *flag;
}

std::optional<bool> givenBool(const OptionalBool* flag) {
  if (flag && flag->IsSet) return flag->Value;
  return std::nullopt;
}

}  // namespace

Config LoadConfig(const std::string& path, const ConfigFlags* flags) { return LoadConfig(path, flags, std::cerr); }

Config LoadConfig(const std::string& path, const ConfigFlags* flags, std::ostream& warnings) {
  Config c;
  if (!path.empty()) {
    if (auto fromFile = loadFromFile(path)) {
      c = std::move(*fromFile);
    } else {
      fmt::print(warnings, "Warning: failed to load config from file {}: {}\n", path, fromFile.error().message());
    }
  }
  c = mergeWithEnv(std::move(c));
  if (flags) c = mergeWithFlags(std::move(c), *flags);
  return applyDefaults(std::move(c), warnings);
}

Result<Config> loadFromFile(const std::string& path) {
  Config c;
  const auto fields = fileFields(c);
  if (auto read = readSettingsFile(path, fields); !read) return fail(read.error());
  return c;
}

Config mergeWithEnv(Config c) {
  readText("URL", c.URL);
  readText("NAME", c.Name);
  readText("ARTIFACT_TMP", c.ArtifactTmp);
  if (auto b = readBoolWord("UNTAGGED")) c.Untagged = *b;
  if (auto b = readBoolWord("TEMPORARY")) c.Temporary = *b;
  if (auto b = readBoolWord("INSECURE")) c.Insecure = *b;
  readText("TOKEN", c.Token);
  readPositiveInt("SESSION_TIMEOUT", c.SessionTimeout);
  readPositiveInt("TASK_TIMEOUT", c.TaskTimeout);
  readPositiveInt("CONCURRENCY", c.Concurrency);
  readText("TAGS", c.Tags);
  readText("DESCRIPTION", c.Description);
  return c;
}

Config mergeWithFlags(Config c, const ConfigFlags& f) {
  takeText(f.URL, c.URL);
  takeText(f.Name, c.Name);
  if (auto b = givenBool(f.Insecure)) c.Insecure = *b;
  if (auto b = givenBool(f.Untagged)) c.Untagged = *b;
  if (auto b = givenBool(f.Temporary)) c.Temporary = *b;
  takeText(f.ArtifactTmp, c.ArtifactTmp);
  takeText(f.Token, c.Token);
  takePositive(f.SessionTimeout, c.SessionTimeout);
  takePositive(f.TaskTimeout, c.TaskTimeout);
  takePositive(f.Concurrency, c.Concurrency);
  takeText(f.Tags, c.Tags);
  takeText(f.Description, c.Description);
  return c;
}

Config applyDefaults(Config c) { return applyDefaults(std::move(c), std::cerr); }

Config applyDefaults(Config c, std::ostream& warnings) {
  if (c.URL.empty()) c.URL = std::string(kDefaultServerURL);
  if (isBlank(c.ArtifactTmp)) c.ArtifactTmp = "~/.cache";
  c.ArtifactTmp = expandTilde(c.ArtifactTmp);
  if (!c.Untagged) c.Untagged = true;
  if (c.SessionTimeout == 0) c.SessionTimeout = kDefaultSessionTimeout;
  if (c.TaskTimeout == 0) c.TaskTimeout = kDefaultTaskTimeout;
  // Only a file can bring a negative count; the worker pool needs at least one.
  if (c.Concurrency < 0) {
    fmt::print(warnings, "Warning: concurrency {} is below 1; using {}\n", c.Concurrency, kDefaultConcurrency);
  }
  if (c.Concurrency <= 0) c.Concurrency = kDefaultConcurrency;
  return c;
}

std::string expandTilde(std::string_view path) {
  const std::string_view t = trimSpace(path);
  if (t.empty()) return "";
  if (t == "~") {
    const std::string home = homeDir();
    return home.empty() ? "~" : home;
  }
  if (t.starts_with("~/")) {
    const std::string home = homeDir();
    if (home.empty()) return std::string(t);
    return joinPath(home, t.substr(2));
  }
  return std::string(t);
}

}  // namespace ombrel
