#include "internal/config/code_config.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "common/base/text.h"
#include "common/config/settings_file.h"
#include "common/flags/number_syntax.h"

namespace ombrel {
namespace {

constexpr double kDefaultCPUs = 1;
constexpr std::int64_t kDefaultPidsLimit = 256;

std::vector<FileField> fileFields(CodeConfig& c) {
  return {
      {"docker_host", &c.DockerHost},
      {"pull_policy", &c.PullPolicy},
      {"default_language", &c.DefaultLanguage},
      {"network", &c.Network},
      {"install_network", &c.InstallNetwork},
      {"memory", &c.Memory},
      {"cpus", &c.CPUs},
      {"pids_limit", &c.PidsLimit},
      {"user", &c.User},
      {"upload_artifacts", &c.UploadArtifacts},
      {"images", &c.Images},
  };
}

// A variable counts only when it holds more than blanks; the value is kept untrimmed.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v || isBlank(v)) return std::nullopt;
  return std::string(v);
}

void readText(const char* name, std::string& field) {
  if (auto v = envValue(name)) field = *v;
}

void takeText(const std::string* flag, std::string& field) {
  if (flag && !isBlank(*flag)) field = *flag;
}

void setDefaultText(std::string& field, std::string_view fallback) {
  if (isBlank(field)) field = std::string(fallback);
}

}  // namespace

CodeFlags RegisterCodeFlags(FlagSet& set) {
  CodeFlags f;
  f.DockerHost = set.addString("docker-host", "Docker daemon host (overrides DOCKER_HOST)");
  f.PullPolicy = set.addString("pull-policy", "Image pull policy: always|if-not-present|never");
  f.DefaultLanguage = set.addString("default-language", "Default language when task has no CODE_LANGUAGE");
  f.Network = set.addString("network", "Network mode for run stage (default none)");
  f.InstallNetwork = set.addString("install-network", "Network mode for deps install stage (default bridge)");
  f.Memory = set.addString("memory", "Container memory limit, e.g. 512m");
  f.CPUs = set.addFloat64("cpus", "Container CPU limit, e.g. 1.0");
  f.PidsLimit = set.addInt64("pids-limit", "Container pids limit");
  f.User = set.addString("user", "Container user (e.g. 1000:1000)");
  f.UploadArtifacts = set.addOptionalBool("upload-artifacts", "Upload artifacts from /workspace/artifacts (default true)");
  return f;
}

CodeConfig LoadCodeConfig(const std::string& path, const CodeFlags* flags) {
  return LoadCodeConfig(path, flags, std::cerr);
}

CodeConfig LoadCodeConfig(const std::string& path, const CodeFlags* flags, std::ostream& warnings) {
  CodeConfig c;
  if (!isBlank(path)) {
    if (auto fromFile = loadCodeFromFile(path)) {
      c = std::move(*fromFile);
    } else {
      fmt::print(warnings, "Warning: failed to load code config from file {}: {}\n", path,
                 fromFile.error().message());
    }
  }
  c = mergeCodeWithEnv(std::move(c));
  if (flags) c = mergeCodeWithFlags(std::move(c), *flags);
  return applyCodeDefaults(std::move(c), warnings);
}

Result<CodeConfig> loadCodeFromFile(const std::string& path) {
  CodeConfig c;
  const auto fields = fileFields(c);
  if (auto read = readSettingsFile(path, fields); !read) return fail(read.error());
  return c;
}

CodeConfig mergeCodeWithEnv(CodeConfig c) {
  readText("DOCKER_HOST", c.DockerHost);
  readText("CODE_PULL_POLICY", c.PullPolicy);
  readText("CODE_DEFAULT_LANGUAGE", c.DefaultLanguage);
  readText("CODE_NETWORK", c.Network);
  readText("CODE_INSTALL_NETWORK", c.InstallNetwork);
  readText("CODE_MEMORY", c.Memory);
  // Numbers are taken whatever their sign; the defaults step replaces those below range.
  if (auto v = envValue("CODE_CPUS")) {
    if (auto d = parseFloat64(trimSpace(*v))) c.CPUs = *d;
  }
  if (auto v = envValue("CODE_PIDS_LIMIT")) {
    if (auto n = parseInt64(trimSpace(*v), 10)) c.PidsLimit = *n;
  }
  readText("CODE_USER", c.User);
  if (auto v = envValue("CODE_UPLOAD_ARTIFACTS")) {
    if (auto b = parseBoolEnv(*v)) c.UploadArtifacts = *b;
  }
  return c;
}

CodeConfig mergeCodeWithFlags(CodeConfig c, const CodeFlags& f) {
  takeText(f.DockerHost, c.DockerHost);
  takeText(f.PullPolicy, c.PullPolicy);
  takeText(f.DefaultLanguage, c.DefaultLanguage);
  takeText(f.Network, c.Network);
  takeText(f.InstallNetwork, c.InstallNetwork);
  takeText(f.Memory, c.Memory);
  if (f.CPUs && *f.CPUs > 0) c.CPUs = *f.CPUs;
  if (f.PidsLimit && *f.PidsLimit > 0) c.PidsLimit = *f.PidsLimit;
  takeText(f.User, c.User);
  if (f.UploadArtifacts && f.UploadArtifacts->IsSet) c.UploadArtifacts = f.UploadArtifacts->Value;
  return c;
}

CodeConfig applyCodeDefaults(CodeConfig c) { return applyCodeDefaults(std::move(c), std::cerr); }

CodeConfig applyCodeDefaults(CodeConfig c, std::ostream& warnings) {
  setDefaultText(c.PullPolicy, "if-not-present");
  setDefaultText(c.Network, "none");
  setDefaultText(c.InstallNetwork, "bridge");
  setDefaultText(c.Memory, "512m");
  // The container limit needs a positive finite number; NaN and +Inf can only
  // come from the file, CODE_CPUS or -cpus, and are reported.
  if (std::isnan(c.CPUs) || c.CPUs == std::numeric_limits<double>::infinity()) {
    fmt::print(warnings, "Warning: cpus {} is not a positive finite number; using {}\n", formatNumber(c.CPUs),
               formatNumber(kDefaultCPUs));
    c.CPUs = kDefaultCPUs;
  }
  if (c.CPUs <= 0) c.CPUs = kDefaultCPUs;
  if (c.PidsLimit < 1) c.PidsLimit = kDefaultPidsLimit;
  if (!c.UploadArtifacts) c.UploadArtifacts = true;
  return c;
}

Result<bool> parseBoolEnv(std::string_view text) {
  const std::string word = asciiLower(trimSpace(text));
  if (word == "1" || word == "y" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "n" || word == "no" || word == "false") return false;
  return fail("invalid bool: " + quote(text));
}

}  // namespace ombrel
