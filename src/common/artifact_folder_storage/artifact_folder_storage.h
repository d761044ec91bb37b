// The artifact folder of one upload: a private folder under a temporary base
// directory that collects the files a task hands back, then is zipped into
// <base>/<folder id>.zip, uploaded to the storage service and removed.
//
// One object per upload, used from one thread. Push removes nothing unless the
// upload succeeded, so a failed Push can be retried and rebuilds the archive;
// a caller that will not retry calls Discard. pushDir archives a folder kept
// elsewhere, without the copy.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/artifact_folder_storage/zip_dir.h"
#include "common/artifact_storage/artifact_storage.h"
#include "common/base/context.h"
#include "common/base/error.h"
#include "common/config/config.h"

namespace ombrel {

class ArtifactFolderStorage {
 public:
  // Uses URL, Token and ArtifactTmp of `config`; touches no file.
  explicit ArtifactFolderStorage(const Config& config);
  // Uploads with `uploader`; folders go under `artifactTmp` (read as ArtifactTmp is).
  ArtifactFolderStorage(ArtifactStorage uploader, const std::string& artifactTmp);

  // Creates a fresh folder and returns its path. Called again, it starts a new
  // folder and leaves the old one on disk; a failure keeps the current folder.
  Result<std::string> Init();

  // Stores `content` as the relative path `name` inside the folder, creating
  // subdirectories; an existing file is replaced.
  Status Add(std::string_view name, std::string_view content);
  Status AddFromString(std::string_view name, const std::string& content);
  // Streams a file into the folder: opened with O_NOFOLLOW (a symbolic link is refused), copied in chunks.
  Status addFromFile(std::string_view name, const std::string& sourcePath);

  // Zips the folder, uploads the archive and, on success only, removes both and
  // returns to the uninitialised state. Returns the artifact ID.
  Result<std::string> Push(const Context& ctx);

  // Zips `sourceDir` straight into an archive under the base directory (made
  // when missing), without a copy, uploads it and removes it on every way out;
  // needs no Init and leaves the folder state alone. Ends with the context's
  // error soon after `ctx` ends. Returns the artifact ID.
  // `options` bound the archive and take its warning (zip_dir.h); entries are
  // written as copies' (ZipOptions::asCopies), as Push's folder would hold them.
  Result<std::string> pushDir(const Context& ctx, const std::string& sourceDir, const ZipOptions& options = {});

  // Removes the current folder and its archive, if any, and returns to the
  // uninitialised state; removal errors are ignored. Harmless when there is no folder.
  void discard();

  // Called by a successful Push with the artifact ID, before the clean-up.
  void setOnUploaded(std::function<void(const std::string&)> fn);

 private:
  Result<std::string> targetPath(std::string_view name) const;

  ArtifactStorage uploader_;
  std::string baseTmpDir_;
  std::string folderID_;
  std::string folderPath_;
  bool initialized_ = false;
  std::function<void(const std::string&)> onUploaded_;
};

}  // namespace ombrel
