#include "common/artifact_folder_storage/zip_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base/files.h"
#include "common/base/paths.h"
#include "common/base/tree_walk.h"
#include "common/base/try.h"
#include "common/base/unique_fd.h"

namespace ombrel {
namespace {

constexpr std::size_t kCopyChunk = std::size_t{256} * 1024;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) len = 1, cp = c;
    else if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool allAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// libarchive marks a name as UTF-8 (general purpose flag bit 11) when the
// thread's character set is UTF-8. Readers then decode it as UTF-8, so the flag
// goes only on names that are UTF-8; other names keep their bytes unmarked.
class NameLocale {
 public:
  explicit NameLocale(std::string_view name) {
    static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    static const locale_t kPlain = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    const locale_t chosen = (!allAscii(name) && validUtf8(name) && kUtf8 != nullptr) ? kUtf8 : kPlain;
    if (chosen != nullptr) previous_ = uselocale(chosen);
  }
  ~NameLocale() {
    if (previous_ != nullptr) uselocale(previous_);
  }
  NameLocale(const NameLocale&) = delete;
  NameLocale& operator=(const NameLocale&) = delete;

 private:
  locale_t previous_ = nullptr;
};

// libarchive's own text for a failed write is only "Write error"; the system's
// word (a full disk, say) follows it.
Error archiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  const int err = archive_errno(a);
  if (err > 0)
    return Error(fmt::format("{}: {}: {}", what, msg != nullptr ? msg : "archive error", std::strerror(err)));
  return Error(fmt::format("{}: {}", what, msg != nullptr ? msg : "archive error"));
}

// How often a long file copy looks at the context: often enough to stop
// within a fraction of a second at deflate's speed.
constexpr std::uint64_t kCheckEvery = 1 << 20;

Status contextEnded(const Context& ctx) { return fail(ctx.err().value_or(canceledError())); }

// The mode a copy made by this process would get: 0644 under its
// file-creation mask. Read from /proc, since asking umask() would change it
// for every thread for a moment.
mode_t copyMode() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned m = 0;
      if (std::sscanf(line, "Umask: %o", &m) == 1) {
        mask = static_cast<mode_t>(m);
        break;
      }
    }
    std::fclose(f);
  }
  return static_cast<mode_t>(0644 & ~mask);
}

// Where the archive's bytes go: counted, and refused past the bound, so that
// the archive can never take more of the disk than the bound, whatever the
// files do while they are read.
struct Sink {
  int fd;
  std::uint64_t maxBytes;
  std::uint64_t written = 0;
  bool over = false;
};

la_ssize_t writeToSink(archive* a, void* data, const void* buf, size_t n) {
  auto* sink = static_cast<Sink*>(data);
  if (sink->maxBytes > 0 && sink->written + n > sink->maxBytes) {
    sink->over = true;
    archive_set_error(a, EFBIG, "archive past its bound");
    return -1;
  }
  const auto* bytes = static_cast<const char*>(buf);
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::write(sink->fd, bytes + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      archive_set_error(a, errno, "Write error");
      return -1;
    }
    done += static_cast<std::size_t>(w);
  }
  sink->written += n;
  return static_cast<la_ssize_t>(n);
}

// Names that were left out of the warning are counted only.
constexpr std::size_t kListedLinks = 10;

// Files are opened relative to their directory's descriptor, never by path,
// and never through a link (tree_walk.h).
class ZipWriter : public TreeVisitor {
 public:
  ZipWriter(archive* a, const Context& ctx, std::string root, bool asCopies)
      : a_(a),
        ctx_(ctx),
        root_(std::move(root)),
        asCopies_(asCopies),
        buf_(std::make_unique_for_overwrite<char[]>(kCopyChunk)) {}

  Result<TreeStep> visit(const TreeEntry& e) override {
    if (ctx_.isDone()) return fail(ctx_.err().value_or(canceledError()));
    if (S_ISREG(e.st.st_mode)) RETURN_IF_ERROR(addFile(e));
    return TreeStep::Next;
  }

  const std::vector<std::string>& skippedLinks() const { return skipped_; }

 private:
  Status addFile(const TreeEntry& e) {
    const std::string path = fmt::format("{}/{}", root_, e.path);
    // The walk saw a regular file; O_NOFOLLOW and the fstat below keep it so if it changed since.
    UniqueFd fd(::openat(e.dirFd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fail(fileError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(fileError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return {};
    // Its data is in the archive already, under an earlier name.
    if (st.st_nlink > 1 && !archived_.emplace(st.st_dev, st.st_ino).second) {
      skipped_.push_back(e.path);
      return {};
    }
    if (auto written = writeHeader(st, e.path); !written) return written;
    return copyContent(fd.get(), path, static_cast<std::uint64_t>(st.st_size));
  }

  Status writeHeader(const struct stat& st, const std::string& entryName) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    if (asCopies_) {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), copyMode_);
      archive_entry_set_size(entry.get(), st.st_size);
      archive_entry_set_mtime(entry.get(), now.tv_sec, now.tv_nsec);
      archive_entry_set_uid(entry.get(), ::geteuid());
      archive_entry_set_gid(entry.get(), ::getegid());
    } else {
      archive_entry_copy_stat(entry.get(), &st);
      // Only the modification time is wanted in the archive.
      archive_entry_unset_atime(entry.get());
      archive_entry_unset_ctime(entry.get());
      archive_entry_unset_birthtime(entry.get());
    }
    archive_entry_set_pathname(entry.get(), entryName.c_str());
    NameLocale locale(entryName);
    if (archive_write_header(a_, entry.get()) != ARCHIVE_OK) return fail(archiveError(a_, "zip entry " + entryName));
    return {};
  }

  Status copyContent(int fd, const std::string& path, std::uint64_t size) {
    char* buf = buf_.get();
    std::uint64_t sinceCheck = 0;
    // The header announced `size`; a file that grew meanwhile is cut there.
    for (std::uint64_t left = size; left > 0;) {
      if (sinceCheck >= kCheckEvery) {
        if (ctx_.isDone()) return contextEnded(ctx_);
        sinceCheck = 0;
      }
      const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fileError("read", path, errno));
      if (n == 0) break;
      if (archive_write_data(a_, buf, static_cast<std::size_t>(n)) < 0) return fail(archiveError(a_, "zip entry data"));
      left -= static_cast<std::uint64_t>(n);
      sinceCheck += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  archive* a_;
  const Context& ctx_;
  const std::string root_;
  const bool asCopies_;
  const mode_t copyMode_ = copyMode();  // read once per archive
  std::unique_ptr<char[]> buf_;  // one for all files: zeroing it per file cost more than small files' data
  std::set<std::pair<dev_t, ino_t>> archived_;  // files with several names, once in the archive
  std::vector<std::string> skipped_;
};

std::string skippedLinksWarning(const std::vector<std::string>& names) {
  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < kListedLinks; ++i) listed += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kListedLinks) listed += fmt::format(" and {} more", names.size() - kListedLinks);
  return fmt::format(
      "Warning: {} artifact file(s) left out of the archive, each a further name (hard link) of a file archived under "
      "its first name: {}",
      names.size(), listed);
}

Result<ArchivePtr> openZip(Sink& sink, const std::string& archivePath) {
  ArchivePtr a(archive_write_new());
  if (!a) return fail("cannot create a zip writer");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=deflate,zip:compression-level=9") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &sink, nullptr, writeToSink, nullptr) != ARCHIVE_OK)
    return fail(archiveError(a.get(), "zip " + archivePath));
  return a;
}

}  // namespace

Status zipDir(const Context& ctx, const std::string& sourceDir, const std::string& archivePath,
              const ZipOptions& options) {
  const std::string source = cleanPath(sourceDir);
  UniqueFd root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return fail(fileError("open", source, errno));
  UniqueFd fd(::open(archivePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(fileError("open", archivePath, errno));
  Sink sink{.fd = fd.get(), .maxBytes = options.maxBytes};
  ASSIGN_OR_RETURN(const ArchivePtr a, openZip(sink, archivePath));

  ZipWriter zip(a.get(), ctx, source, options.asCopies);
  Status walked = walkTree(root.get(), source, zip);
  // Finishing writes the central directory; without it the archive is unreadable.
  const bool finished = archive_write_close(a.get()) == ARCHIVE_OK;
  if (sink.over)
    return fail(fmt::format("the archive of the artifacts grew past the artifact_limit of {} bytes", options.maxBytes));
  RETURN_IF_ERROR(walked);
  if (!finished) return fail(archiveError(a.get(), "zip " + archivePath));
  if (fd.close() != 0) return fail(fileError("close", archivePath, errno));
  if (!zip.skippedLinks().empty() && options.warn) options.warn(skippedLinksWarning(zip.skippedLinks()));
  return {};
}

Status zipDirBestCompression(const std::string& sourceDir, const std::string& archivePath) {
  return zipDir(Context::background(), sourceDir, archivePath);
}

}  // namespace ombrel
