/*
 * Builds the code executor's settings from one table, in which each row ties a file key, an
 * environment variable and a flag to the same config member. Registration, file reading and the
 * environment and flag merges all walk that table, so a new setting is mainly a new row plus its
 * two struct fields. The config passes by value from layer to layer, and a later layer overrides
 * what an earlier one gave. Defaults come last because they judge the merged result: they fill
 * what is still blank and replace numbers out of range.
 */
#include "internal/config/code_config.h"

#include <cmath>
#include <iostream>
#include <limits>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "common/base/text.h"
#include "common/base/try.h"
#include "common/config/settings_file.h"
#include "common/config/settings_loader.h"
#include "common/config/settings_table.h"
#include "common/flags/number_syntax.h"

namespace ombrel {
namespace {

constexpr double kDefaultCPUs = 1;
constexpr std::int64_t kDefaultPidsLimit = 256;

// Shared by the table row and loadCodeFromFile, which finds the field by this key; two separate
// spellings could drift apart and lose the mapping form.
constexpr std::string_view kWarmContainersKey = "warm_containers";

using R = ReadRule;
using C = CodeConfig;
using F = CodeFlags;

// key, environment, flag, help, member, flag field, reading rule, start-up line, place there
const CodeSetting kSettings[] = {
    {"docker_host", "DOCKER_HOST", "docker-host", "Docker daemon host (overrides DOCKER_HOST)", &C::DockerHost,
     &F::DockerHost, R::TextBlankUnset, Show::WhenSet, 210},
    {"pull_policy", "CODE_PULL_POLICY", "pull-policy", "Image pull policy: always|if-not-present|never", &C::PullPolicy,
     &F::PullPolicy, R::TextBlankUnset, Show::Always, 80},
    {"default_language", "CODE_DEFAULT_LANGUAGE", "default-language", "Default language when task has no CODE_LANGUAGE",
     &C::DefaultLanguage, &F::DefaultLanguage, R::TextBlankUnset, Show::WhenSet, 200},
    {"network", "CODE_NETWORK", "network", "Network mode for run stage (default none)", &C::Network, &F::Network,
     R::TextBlankUnset, Show::Always, 90},
    {"install_network", "CODE_INSTALL_NETWORK", "install-network",
     "Network mode for deps install stage (default bridge)", &C::InstallNetwork, &F::InstallNetwork, R::TextBlankUnset,
     Show::Always, 100},
    {"memory", "CODE_MEMORY", "memory", "Container memory limit, e.g. 512m", &C::Memory, &F::Memory, R::TextBlankUnset,
     Show::Always, 110},
    {"cpus", "CODE_CPUS", "cpus", "Container CPU limit, e.g. 1.0", &C::CPUs, &F::CPUs, R::Number, Show::Always, 120},
    {"pids_limit", "CODE_PIDS_LIMIT", "pids-limit", "Container pids limit", &C::PidsLimit, &F::PidsLimit, R::Number,
     Show::Always, 130},
    {"user", "CODE_USER", "user", "Container user (e.g. 1000:1000)", &C::User, &F::User, R::TextBlankUnset},
    {"upload_artifacts", "CODE_UPLOAD_ARTIFACTS", "upload-artifacts",
     "Upload artifacts from /workspace/artifacts (default true)", &C::UploadArtifacts, &F::UploadArtifacts, R::BoolWord,
     Show::Always, 140},
    {"images", "", "", "", &C::Images, {}, R::FileOnly},
    {"output_limit", "CODE_OUTPUT_LIMIT", "output-limit",
     "Output one task may deliver, e.g. 4m; the rest is discarded (default no limit)", &C::outputLimit, &F::outputLimit,
     R::TextBlankUnset, Show::WhenSet, 220},
    {"runtime", "CODE_RUNTIME", "runtime", "Container runtime for run stage, e.g. runsc (default: the engine's)",
     &C::runtime, &F::runtime, R::TextBlankUnset, Show::WhenSet, 230},
    {"install_runtime", "CODE_INSTALL_RUNTIME", "install-runtime",
     "Container runtime for deps install stage (default: the engine's)", &C::installRuntime, &F::installRuntime,
     R::TextBlankUnset, Show::WhenSet, 240},
    {"allowed_networks", "CODE_ALLOWED_NETWORKS", "allowed-networks",
     "Comma list of further networks a task may choose with CODE_NETWORK, e.g. host", &C::allowedNetworks,
     &F::allowedNetworks, R::TextBlankUnset, Show::WhenSet, 270},
    {"allowed_images", "CODE_ALLOWED_IMAGES", "allowed-images",
     "Comma list of image patterns a task may choose with CODE_IMAGE, e.g. python:* (default: any image)",
     &C::allowedImages, &F::allowedImages, R::TextBlankUnset, Show::WhenSet, 280},
    {"disk_limit", "CODE_DISK_LIMIT", "disk-limit",
     "Disk one task may fill (workspace, container layer, /tmp), e.g. 1g (default no limit)", &C::diskLimit,
     &F::diskLimit, R::TextBlankUnset, Show::WhenSet, 290},
    {"artifact_limit", "CODE_ARTIFACT_LIMIT", "artifact-limit",
     "Total size of the files one task may leave as artifacts, e.g. 1g; over it the task fails (default disk_limit, "
     "or 4g)",
     &C::artifactLimit, &F::artifactLimit, R::TextBlankUnset, Show::WhenSet, 300},
    {"file_limit", "CODE_FILE_LIMIT", "file-limit",
     "Files and directories one task may make, e.g. 100000 (default one per 4 KiB of disk_limit)", &C::fileLimit,
     &F::fileLimit, R::TextBlankUnset, Show::WhenSet, 320},
    {kWarmContainersKey, "CODE_WARM_CONTAINERS", "warm-containers",
     "Ready sandboxes to keep per language, e.g. python=2,bash=1 (default none)", &C::warmContainers,
     &F::warmContainers, R::TextBlankUnset, Show::WhenSet, 310},
};

// Blank text counts as unset, so a value of spaces from the file gets the fallback too. Other text
// stays exactly as written, with its outer spaces.
void setDefaultText(std::string& field, std::string_view fallback) {
  if (isBlank(field)) field = std::string(fallback);
}

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const CodeSetting> codeSettings() { return kSettings; }

// The returned pointers lead into the storage of `set`, which must therefore outlive every use of
// them.
CodeFlags RegisterCodeFlags(FlagSet& set) { return registerFlagsFrom(codeSettings(), set); }

CodeConfig LoadCodeConfig(const std::string& path, const CodeFlags* flags) {
  return LoadCodeConfig(path, flags, std::cerr);
}

CodeConfig LoadCodeConfig(const std::string& path, const CodeFlags* flags, std::ostream& warnings) {
  // The lambda picks the overload that takes a stream, so that a warning about cpus reaches the
  // caller's `warnings` and not std::cerr.
  const SettingsLayers<CodeConfig, CodeFlags> layers{
      .rows = codeSettings(),
      .name = "code config",
      .blankPath = BlankPath::Skip,
      .fromFile = loadCodeFromFile,
      .defaults = [](CodeConfig c, std::ostream& w) { return applyCodeDefaults(std::move(c), w); },
  };
  return loadSettings(layers, path, flags, warnings);
}

Result<CodeConfig> loadCodeFromFile(const std::string& path) {
  CodeConfig c;
  // The fields write into `c`, so it must stay in place until the read is over. A failed read
  // returns the error and drops whatever was already filled in.
  auto fields = fileFieldsOf(codeSettings(), c);
  // The counts per language read naturally as a mapping in a file.
  for (auto& f : fields) f.mappingAsPairs = f.key == kWarmContainersKey;
  RETURN_IF_ERROR(readSettingsFile(path, fields));
  return c;
}

CodeConfig mergeCodeWithEnv(CodeConfig c) { return mergeEnvInto(codeSettings(), std::move(c)); }

CodeConfig mergeCodeWithFlags(CodeConfig c, const CodeFlags& f) {
  return mergeFlagsInto(codeSettings(), f, std::move(c));
}

CodeConfig applyCodeDefaults(CodeConfig c) { return applyCodeDefaults(std::move(c), std::cerr); }

// Running this twice changes nothing more, since each replacement passes its own test. Settings
// not named here, such as DockerHost or diskLimit, may stay empty.
CodeConfig applyCodeDefaults(CodeConfig c, std::ostream& warnings) {
  setDefaultText(c.PullPolicy, "if-not-present");
  setDefaultText(c.Network, "none");
  setDefaultText(c.InstallNetwork, "bridge");
  // Blank output and disk limits mean no cap, but the executor parses Memory without a blank test,
  // so it needs text by then.
  setDefaultText(c.Memory, "512m");
  // The container limit needs a positive finite number; NaN and +Inf can only
  // come from the file, CODE_CPUS or -cpus, and are reported.
  if (std::isnan(c.CPUs) || c.CPUs == std::numeric_limits<double>::infinity()) {
    // Printed before the assignment because it shows the rejected value.
    fmt::print(warnings, "Warning: cpus {} is not a positive finite number; using {}\n", formatNumber(c.CPUs),
               formatNumber(kDefaultCPUs));
    c.CPUs = kDefaultCPUs;
  }
  // Zero is the member's initial value and so means unset. Negative numbers, negative infinity
  // included, are replaced without a warning: -2 becomes 1. NaN compares false here, which is why
  // it needs the test above.
  if (c.CPUs <= 0) c.CPUs = kDefaultCPUs;
  // Neither 0 nor -1 can ask for unlimited pids; both become 256.
  if (c.PidsLimit < 1) c.PidsLimit = kDefaultPidsLimit;
  // Tests whether a value is present, not what it is: an explicit false stays false.
  if (!c.UploadArtifacts) c.UploadArtifacts = true;
  // A runtime of blanks, which only the file can give, is the engine's default.
  if (isBlank(c.runtime)) c.runtime.clear();
  // The start-up check of runtimes skips only empty names, so blanks left here would be looked up
  // as a runtime and refused.
  if (isBlank(c.installRuntime)) c.installRuntime.clear();
  return c;
}

// The condition tests whether a word was recognised, not its meaning, so "no" succeeds with false,
// while "maybe" or empty text gives the error.
Result<bool> parseBoolEnv(std::string_view text) {
  if (auto b = boolWord(text)) return *b;
  return fail("invalid bool: " + quote(text));
}

}  // namespace ombrel
