#include "internal/executor/base_visibility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/base/try.h"
#include "common/base/uuid.h"
#include "internal/executor/images.h"
#include "internal/executor/process_limits.h"
#include "internal/executor/stage.h"
#include "internal/executor/workspace.h"
#include "internal/languages/languages.h"

namespace ombrel {
namespace {

constexpr std::string_view kProbeLanguage = "bash";

// The marker's file, removed with the object.
class Marker {
 public:
  static Result<Marker> create(const std::string& base) {
    std::error_code ec;
    // Closed, as a workspace would make it.
    if (std::filesystem::create_directories(base, ec)) ::chmod(base.c_str(), 0700);
    if (ec) return fail(fmt::format("mkdir {}: {}", base, ec.message()));
    std::string path = base + "/.ombrel-visible-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return fail(fmt::format("create a file in {}: {}", base, std::strerror(errno)));
    ::close(fd);
    return Marker(std::move(path));
  }
  Marker(Marker&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;
  Marker& operator=(Marker&&) = delete;
  ~Marker() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit Marker(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

std::string probeImage(const CodeConfig& ccfg) {
  const auto configured = ccfg.Images.find(std::string(kProbeLanguage));
  return firstNonEmpty({configured != ccfg.Images.end() ? std::string_view(configured->second) : "",
                        findLanguage(kProbeLanguage)->Image});
}

// Mount points escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
      out += static_cast<char>(std::stoi(std::string(field.substr(i + 1, 3)), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

Error notSeen(const std::string& base) {
  return Error(
      fmt::format("the engine does not see the workspace base {} at the same path: mount the host's folder "
                  "{} at {} in the runner's container, or set artifact_tmp to a folder mounted so",
                  base, base, base));
}

}  // namespace

Status checkBaseVisible(ContainerEngine& engine, const Context& ctx, const std::string& base, const CodeConfig& ccfg) {
  const std::string image = probeImage(ccfg);
  RETURN_IF_ERROR(ensureImage(engine, ctx, image, ccfg.PullPolicy, nullptr));
  ASSIGN_OR_RETURN(const Marker marker, Marker::create(base));

  // As the runner's own user, which alone may pass the closed base; nothing
  // else is granted. The label lets a later start remove it after a crash.
  ContainerConfig config{.Image = image,
                         .Cmd = {"test", "-e", marker.path()},
                         .User = fmt::format("{}:{}", ::getuid(), ::getgid()),
                         .Labels = {{std::string(kWorkspaceLabel), marker.path()}}};
  // Not a Bind: for a missing source the engine would make an empty folder on
  // its host, and leave it there.
  HostConfig host{.NetworkMode = "none",
                  .CapDrop = {"ALL"},
                  .SecurityOpt = {"no-new-privileges"},
                  .Ulimits = processRlimits(),
                  .readOnlySamePath = {base}};
  auto created = engine.containerCreate(ctx, containerName("visible-" + newUUID()), config, host);
  if (!created && created.error().message().find("bind source path does not exist") != std::string::npos) {
    return fail(notSeen(base));
  }
  if (!created) return fail(Error::wrap("cannot look into the workspace base from a container: ", created.error()));
  const std::string& id = *created;
  auto code = [&]() -> Result<std::int64_t> {
    RETURN_IF_ERROR(engine.containerStart(ctx, id));
    return engine.containerWait(ctx, id);
  }();
  (void)engine.containerRemove(Context::background(), id, {.force = true, .removeVolumes = true});
  if (!code) return fail(Error::wrap("cannot look into the workspace base from a container: ", code.error()));
  if (*code != 0) return fail(notSeen(base));
  return {};
}

bool engineMayNotSeeBase(std::string_view mountinfo, const std::string& base) {
  // The mount with the longest mount point that holds the base.
  std::size_t best = 0;
  bool found = false, mayDiffer = false;
  for (const std::string& line : splitList(mountinfo, '\n')) {
    std::istringstream in(line);
    std::string id, parent, device, root, point;
    if (!(in >> id >> parent >> device >> root >> point)) continue;
    root = unescapeMountField(root);
    point = unescapeMountField(point);
    const bool holds = base == point || point == "/" || base.starts_with(point + "/");
    if (!holds || (found && point.size() < best)) continue;
    const auto dash = line.find(" - ");
    const std::string fsType =
        dash == std::string::npos ? "" : line.substr(dash + 3, line.find(' ', dash + 3) - dash - 3);
    best = point.size();
    found = true;
    // A whole file system ("/" of it) is the host's own mount; only a folder of
    // one mounted at another path moves the base out of the engine's sight.
    mayDiffer = fsType == "overlay" || (root != "/" && root != point);
  }
  return mayDiffer;
}

bool engineMayNotSeeBase(const std::string& base) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  std::error_code ec;
  std::filesystem::path path = base;
  while (!std::filesystem::exists(path, ec) && path.has_parent_path() && path != path.parent_path())
    path = path.parent_path();
  const auto resolved = std::filesystem::canonical(path, ec);
  return engineMayNotSeeBase(text.str(), ec ? path.string() : resolved.string());
}

}  // namespace ombrel
