/*
 * Gathers files in a folder named by a fresh UUID, zips it into an archive beside it, uploads the
 * archive and then deletes both. Init sets the folder's ID, path and flag; adding files and Push
 * refuse to work without them, and discard clears them again. pushDir takes a shorter path from an
 * existing folder to an upload, sharing the base directory, uploader and callback but not that
 * state.
 */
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
#include "common/base/scope_exit.h"
#include "common/base/text.h"
#include "common/base/try.h"
#include "common/base/uuid.h"

namespace ombrel {
namespace {

constexpr std::string_view kNotInitialized = "artifact folder storage is not initialized (call Init first)";
constexpr mode_t kDirMode = 0755;

}  // namespace

ArtifactFolderStorage::ArtifactFolderStorage(const Config& config)
    : ArtifactFolderStorage(ArtifactStorage(config.URL, config.Token), config.ArtifactTmp) {}

// The tilde is expanded here once, so later joins start from a plain path. A blank base is filled
// in by Init or pushDir.
ArtifactFolderStorage::ArtifactFolderStorage(ArtifactStorage uploader, const std::string& artifactTmp)
    : uploader_(std::move(uploader)), baseTmpDir_(expandTildeLocal(artifactTmp)) {}

Result<std::string> ArtifactFolderStorage::Init() {
  if (isBlank(baseTmpDir_)) baseTmpDir_ = expandTildeLocal("~/.cache");
  RETURN_IF_ERROR(makeDirs(baseTmpDir_, kDirMode));
  std::string id = newUUID();
  std::string path = joinPath(baseTmpDir_, id);
  RETURN_IF_ERROR(makeDirs(path, kDirMode));
  // Assigned only after both directories were made, so an error above leaves an earlier folder in
  // use.
  folderID_ = std::move(id);
  folderPath_ = std::move(path);
  initialized_ = true;
  return folderPath_;
}

// Add and addFromFile both get their destination here, so a name such as "../x" is refused before
// any file is written.
Result<std::string> ArtifactFolderStorage::targetPath(std::string_view name) const {
  if (!initialized_ || folderPath_.empty()) return fail(std::string(kNotInitialized));
  return safeJoinWithin(folderPath_, name);
}

Status ArtifactFolderStorage::Add(std::string_view name, std::string_view content) {
  ASSIGN_OR_RETURN(const std::string target, targetPath(name));
  return writeWholeFile(target, content);
}

Status ArtifactFolderStorage::AddFromString(std::string_view name, const std::string& content) {
  return Add(name, content);
}

Status ArtifactFolderStorage::addFromFile(std::string_view name, const std::string& sourcePath) {
  ASSIGN_OR_RETURN(const std::string target, targetPath(name));
  return copyRegularFile(sourcePath, target);
}

Result<std::string> ArtifactFolderStorage::Push(const Context& ctx) {
  // The ID is needed too, since it names the archive: an empty one would give just ".zip" under
  // the base.
  if (!initialized_ || folderPath_.empty() || folderID_.empty()) return fail(std::string(kNotInitialized));
  // Beside the folder, never inside it, so the archive never contains itself.
  const std::string archivePath = joinPath(baseTmpDir_, folderID_ + ".zip");
  RETURN_IF_ERROR(zipDirBestCompression(folderPath_, archivePath));
  ASSIGN_OR_RETURN(std::string id, uploader_.UploadFile(ctx, archivePath));
  // Runs before discard, while folder and archive still exist. The early returns above skip both
  // steps and keep the folder for another Push.
  if (onUploaded_) onUploaded_(id);

  // The artifact is stored; a leftover file here costs only disk space.
  discard();
  return id;
}

Result<std::string> ArtifactFolderStorage::pushDir(const Context& ctx, const std::string& sourceDir,
                                                   const ZipOptions& options) {
  if (isBlank(baseTmpDir_)) baseTmpDir_ = expandTildeLocal("~/.cache");
  RETURN_IF_ERROR(makeDirs(baseTmpDir_, kDirMode));
  // A UUID of its own keeps this archive apart from the one Push would write for the current
  // folder.
  const std::string archivePath = joinPath(baseTmpDir_, newUUID() + ".zip");
  // Nothing retries this upload, so the archive goes on every way out.
  const ScopeExit removeArchive([&archivePath] { ::unlink(archivePath.c_str()); });
  // The files are someone else's: their entries get what a copy through Add would have.
  ZipOptions asCopies = options;
  asCopies.asCopies = true;
  RETURN_IF_ERROR(zipDir(ctx, sourceDir, archivePath, asCopies));
  ASSIGN_OR_RETURN(std::string id, uploader_.UploadFile(ctx, archivePath));
  if (onUploaded_) onUploaded_(id);
  return id;
}

void ArtifactFolderStorage::discard() {
  // Makes a second call, or one after a successful Push, do nothing.
  if (!initialized_) return;
  // Only a file: a directory of that name was not made here.
  if (!folderID_.empty()) ::unlink(joinPath(baseTmpDir_, folderID_ + ".zip").c_str());
  // With an error_code, remove_all reports a failed removal instead of throwing it.
  std::error_code ignored;
  if (!folderPath_.empty()) std::filesystem::remove_all(folderPath_, ignored);
  // Cleared even if a removal failed, so it is not tried again; the base directory stays set for
  // another Init.
  folderID_.clear();
  folderPath_.clear();
  initialized_ = false;
}

void ArtifactFolderStorage::setOnUploaded(std::function<void(const std::string&)> fn) { onUploaded_ = std::move(fn); }

}  // namespace ombrel
