#include "common/artifact_folder_storage/artifact_folder_storage.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/artifact_folder_storage/folder_files.h"
#include "common/artifact_folder_storage/folder_paths.h"
#include "common/artifact_folder_storage/zip_dir.h"
#include "common/base/files.h"
#include "common/base/paths.h"
#include "common/base/text.h"
#include "common/base/uuid.h"

namespace ombrel {
namespace {

constexpr std::string_view kNotInitialized = "artifact folder storage is not initialized (call Init first)";
constexpr mode_t kDirMode = 0755;

}  // namespace

ArtifactFolderStorage::ArtifactFolderStorage(const Config& config)
    : ArtifactFolderStorage(ArtifactStorage(config.URL, config.Token), config.ArtifactTmp) {}

ArtifactFolderStorage::ArtifactFolderStorage(ArtifactStorage uploader, const std::string& artifactTmp)
    : uploader_(std::move(uploader)), baseTmpDir_(expandTildeLocal(artifactTmp)) {}

Result<std::string> ArtifactFolderStorage::Init() {
  if (isBlank(baseTmpDir_)) baseTmpDir_ = expandTildeLocal("~/.cache");
  if (auto made = makeDirs(baseTmpDir_, kDirMode); !made) return fail(made.error());
  std::string id = newUUID();
  std::string path = joinPath(baseTmpDir_, id);
  if (auto made = makeDirs(path, kDirMode); !made) return fail(made.error());
  folderID_ = std::move(id);
  folderPath_ = std::move(path);
  initialized_ = true;
  return folderPath_;
}

Result<std::string> ArtifactFolderStorage::targetPath(std::string_view name) const {
  if (!initialized_ || folderPath_.empty()) return fail(std::string(kNotInitialized));
  return safeJoinWithin(folderPath_, name);
}

Status ArtifactFolderStorage::Add(std::string_view name, std::string_view content) {
  auto target = targetPath(name);
  if (!target) return fail(target.error());
  return writeWholeFile(*target, content);
}

Status ArtifactFolderStorage::AddFromString(std::string_view name, const std::string& content) {
  return Add(name, content);
}

Status ArtifactFolderStorage::addFromFile(std::string_view name, const std::string& sourcePath) {
  auto target = targetPath(name);
  if (!target) return fail(target.error());
  return copyRegularFile(sourcePath, *target);
}

Result<std::string> ArtifactFolderStorage::Push(const Context& ctx) {
  if (!initialized_ || folderPath_.empty() || folderID_.empty()) return fail(std::string(kNotInitialized));
  // Beside the folder, never inside it, so the archive never contains itself.
  const std::string archivePath = joinPath(baseTmpDir_, folderID_ + ".zip");
  if (auto zipped = zipDirBestCompression(folderPath_, archivePath); !zipped) return fail(zipped.error());
  auto id = uploader_.UploadFile(ctx, archivePath);
  if (!id) return fail(id.error());
  if (onUploaded_) onUploaded_(*id);

  // The artifact is stored; a leftover file here costs only disk space.
  discard();
  return id;
}

Result<std::string> ArtifactFolderStorage::pushDir(const Context& ctx, const std::string& sourceDir) {
  if (isBlank(baseTmpDir_)) baseTmpDir_ = expandTildeLocal("~/.cache");
  if (auto made = makeDirs(baseTmpDir_, kDirMode); !made) return fail(made.error());
  const std::string archivePath = joinPath(baseTmpDir_, newUUID() + ".zip");
  // Nothing retries this upload, so the archive goes on every way out.
  struct RemoveOnExit {
    const std::string& path;
    ~RemoveOnExit() { ::unlink(path.c_str()); }
  } remove{archivePath};
  if (auto zipped = zipDir(ctx, sourceDir, archivePath); !zipped) return fail(zipped.error());
  auto id = uploader_.UploadFile(ctx, archivePath);
  if (!id) return fail(id.error());
  if (onUploaded_) onUploaded_(*id);
  return id;
}

void ArtifactFolderStorage::discard() {
  if (!initialized_) return;
  // Only a file: a directory of that name was not made here.
  if (!folderID_.empty()) ::unlink(joinPath(baseTmpDir_, folderID_ + ".zip").c_str());
  std::error_code ignored;
  if (!folderPath_.empty()) std::filesystem::remove_all(folderPath_, ignored);
  folderID_.clear();
  folderPath_.clear();
  initialized_ = false;
}

void ArtifactFolderStorage::setOnUploaded(std::function<void(const std::string&)> fn) {
  onUploaded_ = std::move(fn);
}

}  // namespace ombrel
