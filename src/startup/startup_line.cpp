#include "startup/startup_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/base/text.h"

namespace ombrel {
namespace {

// Items go out bare and blank-separated, so an empty value leaves two blanks.
class KeyValueList {
 public:
  void add(std::string_view key, std::string_view value) {
    if (!text_.empty()) text_ += ' ';
    text_ += key;
    text_ += ' ';
    text_ += value;
  }
  std::string bracketed() const { return "[" + text_ + "]"; }

 private:
  std::string text_;
};

std::string sortedList(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return "[" + fmt::format("{}", fmt::join(names, " ")) + "]";
}

}  // namespace

std::string startupLine(const Config& config, const CodeConfig& code, std::string_view runnerType,
                        std::string_view version, const std::vector<std::string>& languages) {
  KeyValueList list;
  list.add("URL", config.URL);
  list.add("SESSION_TIMEOUT", std::to_string(config.SessionTimeout));
  list.add("TASK_TIMEOUT", std::to_string(config.TaskTimeout));
  list.add("CONCURRENCY", std::to_string(config.Concurrency));
  list.add("TYPE", runnerType);
  list.add("VERSION", version);
  list.add("TOKEN", config.Token.empty() ? "" : "***");
  list.add("PULL_POLICY", code.PullPolicy);
  list.add("NETWORK", code.Network);
  list.add("INSTALL_NETWORK", code.InstallNetwork);
  list.add("MEMORY", code.Memory);
  list.add("CPUS", formatNumber(code.CPUs));
  list.add("PIDS_LIMIT", std::to_string(code.PidsLimit));
  list.add("UPLOAD_ARTIFACTS", boolText(code.UploadArtifactsEnabled()));
  list.add("LANGUAGES", sortedList(languages));
  if (!config.Name.empty()) list.add("NAME", config.Name);
  if (config.Insecure) list.add("INSECURE", "true");
  if (!config.Tags.empty()) list.add("TAGS", config.Tags);
  if (!config.Description.empty()) list.add("DESCRIPTION", config.Description);
  if (!code.DefaultLanguage.empty()) list.add("DEFAULT_LANGUAGE", code.DefaultLanguage);
  if (!code.DockerHost.empty()) list.add("DOCKER_HOST", code.DockerHost);
  return "Starting ombrel with config: " + list.bracketed();
}

}  // namespace ombrel
