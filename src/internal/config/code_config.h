// The code executor's settings record and its loading from the same file and
// command line as the runner settings, with environment variables of its own.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/config/settings_table.h"
#include "common/flags/flag_set.h"
#include "common/flags/optional_bool.h"

namespace ombrel {

struct CodeConfig {
  std::string DockerHost;
  std::string PullPolicy;
  std::string DefaultLanguage;
  std::string Network;
  std::string InstallNetwork;
  std::string Memory;
  double CPUs = 0;
  std::int64_t PidsLimit = 0;
  std::string User;
  std::optional<bool> UploadArtifacts;  // absent means true
  std::map<std::string, std::string> Images;
  std::string runtime;         // run stage; empty: the engine's default runtime
  std::string installRuntime;  // install stage; empty: the engine's default runtime
  // Bytes of container output one task may deliver, as a size text like
  // Memory; empty or 0: no cap.
  std::string outputLimit;
  // Comma lists. Networks a task may name in CODE_NETWORK besides none, bridge
  // and the two configured ones; glob patterns that limit CODE_IMAGE when set.
  std::string allowedNetworks;
  std::string allowedImages;
  // Disk one task may fill (its workspace and its containers' writable
  // layers), as a size text like Memory; empty: no cap.
  std::string diskLimit;
  // Files and directories one task may make there, a whole number; empty or
  // 0: one per 4 KiB of diskLimit (none without it).
  std::string fileLimit;
  // Total apparent size of the files in a task's artifacts folder, as a size
  // text like Memory; over it nothing is uploaded, and the archive stops when
  // it grows past it. Empty: diskLimit, or 4g without it; 0: no cap.
  std::string artifactLimit;
  // Ready sandboxes to keep per language, written "python=2,bash=1" (the file
  // may give a mapping instead); empty: none.
  std::string warmContainers;

  bool uploadArtifactsEnabled() const { return UploadArtifacts.value_or(true); }
};

// One pointer per flag into the flag set's storage; null offers nothing.
struct CodeFlags {
  std::string* DockerHost = nullptr;
  std::string* PullPolicy = nullptr;
  std::string* DefaultLanguage = nullptr;
  std::string* Network = nullptr;
  std::string* InstallNetwork = nullptr;
  std::string* Memory = nullptr;
  double* CPUs = nullptr;
  std::int64_t* PidsLimit = nullptr;
  std::string* User = nullptr;
  OptionalBool* UploadArtifacts = nullptr;
  std::string* runtime = nullptr;
  std::string* installRuntime = nullptr;
  std::string* outputLimit = nullptr;
  std::string* allowedNetworks = nullptr;
  std::string* allowedImages = nullptr;
  std::string* diskLimit = nullptr;
  std::string* fileLimit = nullptr;
  std::string* artifactLimit = nullptr;
  std::string* warmContainers = nullptr;
};

using CodeSetting = SettingRow<CodeConfig, CodeFlags>;
// Every code-execution setting, one row each.
std::span<const CodeSetting> codeSettings();

// Registers the code-execution flags on `set` without parsing; must run
// before the base flags parse the shared command line.
CodeFlags RegisterCodeFlags(FlagSet& set);

// File (when `path` is not blank), environment, flags (when given), defaults.
// Never fails: an unreadable file gives a warning line and is skipped.
CodeConfig LoadCodeConfig(const std::string& path, const CodeFlags* flags);
CodeConfig LoadCodeConfig(const std::string& path, const CodeFlags* flags, std::ostream& warnings);

// The layers, each returning the changed copy.
Result<CodeConfig> loadCodeFromFile(const std::string& path);
CodeConfig mergeCodeWithEnv(CodeConfig c);
CodeConfig mergeCodeWithFlags(CodeConfig c, const CodeFlags& flags);
CodeConfig applyCodeDefaults(CodeConfig c);
CodeConfig applyCodeDefaults(CodeConfig c, std::ostream& warnings);

// 1/y/yes/true and 0/n/no/false in any case, blanks around them ignored;
// anything else is "invalid bool: %q".
Result<bool> parseBoolEnv(std::string_view text);

}  // namespace ombrel
