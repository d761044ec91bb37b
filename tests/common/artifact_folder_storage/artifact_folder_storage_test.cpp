/*
 * Drives the artifact storage against a local HTTP server and real folders, and judges it by the
 * exact error text, by what is left under the temporary base and by the archive as the server
 * received it. Two paths are covered. In the first, Init makes a folder, the Add calls fill it and
 * Push archives, uploads and removes it; a failed Push keeps it for a retry. In the second,
 * pushDir archives a folder in place and leaves nothing under the base either way. Archives are
 * cut out of the recorded request and opened with readZip.
 */
#include "common/artifact_folder_storage/artifact_folder_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/base/text.h"
#include "common/base/uuid.h"
#include "support/http_server.h"
#include "support/peak_rss.h"
#include "zip_reader.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using testing::CannedReply;
using testing::TestHttpServer;
using testing::ZipEntryInfo;

const std::string kNotInitialized = "artifact folder storage is not initialized (call Init first)";

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "ombrel-folder-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error_code does not throw on a file system error, which a destructor
    // must not let out.
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

Config configFor(const std::string& url, const std::string& tmp) {
  Config c;
  c.URL = url;
  c.Token = "tok";
  c.ArtifactTmp = tmp;
  return c;
}

// directory_iterator gives no fixed order, so the names are sorted to make lists comparable.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The archive as it reached the server: the file part of the recorded request.
std::string uploadedArchive(const TestHttpServer& server, const std::string& saveAs) {
  const std::string body = server.requests().back().body;
  const std::string marker = "Content-Type: application/octet-stream\r\n\r\n";
  const std::size_t from = body.find(marker) + marker.size();
  // Searched from the end, because compressed bytes may hold "\r\n--" themselves; the last one
  // starts the closing boundary.
  const std::size_t to = body.rfind("\r\n--");
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // path is returned.
  std::ofstream(saveAs, std::ios::binary) << body.substr(from, to - from);
  return saveAs;
}

std::vector<std::string> namesOf(const std::vector<ZipEntryInfo>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

class FolderStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = TestHttpServer::start();
    server_->setReply({201, R"({"artifact_id":"art-1"})"});
  }

  ArtifactFolderStorage storage() const { return ArtifactFolderStorage(configFor(server_->baseURL(), tmp_.path())); }

  std::unique_ptr<TestHttpServer> server_;
  TempDir tmp_;
};

TEST_F(FolderStorageTest, RefusesUseBeforeInitAndAfterASuccessfulPush) {
  auto s = storage();
  EXPECT_EQ(s.Add("a.txt", "x").error().message(), kNotInitialized);
  EXPECT_EQ(s.AddFromString("a.txt", "x").error().message(), kNotInitialized);
  EXPECT_EQ(s.addFromFile("a.txt", "/etc/hostname").error().message(), kNotInitialized);
  EXPECT_EQ(s.Push(Context::background()).error().message(), kNotInitialized);

  ASSERT_TRUE(s.Init().has_value());
  // An Init without any Add is enough for Push. Its success ends the initialised state, so a
  // second Push is refused as before Init.
  ASSERT_TRUE(s.Push(Context::background()).has_value());
  EXPECT_EQ(s.Push(Context::background()).error().message(), kNotInitialized);
  EXPECT_EQ(s.Add("a.txt", "x").error().message(), kNotInitialized);
  EXPECT_TRUE(listDir(tmp_.path()).empty());
}

TEST_F(FolderStorageTest, InitMakesAFreshFolderNamedByAUUID) {
  auto s = storage();
  auto first = s.Init();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // A second Init switches to another folder and leaves the first one on disk, which the loop
  // below confirms.
  auto second = s.Init();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  for (const auto& path : {*first, *second}) {
    const std::string id = fs::path(path).filename().string();
    EXPECT_EQ(fs::path(path).parent_path().string(), tmp_.path());
    EXPECT_TRUE(fs::is_directory(path));
    // In the 8-4-4-4-12 layout index 14 (8 + 1 + 4 + 1) is the first digit of the third group,
    // which holds the UUID version.
    EXPECT_TRUE(isValidUUID(id) && id.size() == 36 && id[14] == '4' && id == asciiLower(id)) << id;
  }
}

TEST_F(FolderStorageTest, InitFailureKeepsTheCurrentFolder) {
  // A regular file in the middle of the path fails with ENOTDIR even for root, whom a folder
  // without write permission would not stop.
  const std::string blocker = tmp_.path() + "/file";
  writeFile(blocker, "not a directory");
  ArtifactFolderStorage s(configFor(server_->baseURL(), blocker + "/sub"));
  auto got = s.Init();
  ASSERT_FALSE(got.has_value());
  // The error names the part of the path that is in the way, not the full path asked for.
  EXPECT_EQ(got.error().message(), "mkdir " + blocker + ": Not a directory");
  EXPECT_EQ(s.Add("a.txt", "x").error().message(), kNotInitialized);
}

TEST_F(FolderStorageTest, AddStoresNormalisedNamesAndRefusesEscapes) {
  auto s = storage();
  const std::string folder = s.Init().value();
  // Outer blanks, the doubled slash and the "." step drop out, which leaves a/b/c.txt, the same
  // file as in the next call.
  ASSERT_TRUE(s.Add("  a//b/./c.txt  ", "first").has_value());
  ASSERT_TRUE(s.AddFromString("a/b/c.txt", "second").has_value());  // replaces
  ASSERT_TRUE(s.Add("..notes.txt", "n").has_value());
  EXPECT_EQ(readFile(folder + "/a/b/c.txt"), "second");
  // umask can be read only by setting it, hence the set and the restore.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Under the usual umask 022 the file gets 0644 and the folder 0755; under 077 they get 0600 and
  // 0700.
  EXPECT_EQ(fs::status(folder + "/a/b/c.txt").permissions(), fs::perms(0644 & ~mask));
  EXPECT_EQ(fs::status(folder + "/a/b").permissions(), fs::perms(0755 & ~mask));

  // "a/../../x" goes one folder down and two up, so it ends beside the storage folder. "." and
  // blanks name no file inside it.
  for (const char* bad : {"../x", "a/../../x", "/etc/hosts", ".", "  "}) {
    auto got = s.Add(bad, "x");
    EXPECT_FALSE(got.has_value()) << bad;
  }
  EXPECT_FALSE(fs::exists(tmp_.path() + "/x"));
  EXPECT_EQ(listDir(folder), (std::vector<std::string>{"..notes.txt", "a"}));
}

TEST_F(FolderStorageTest, AddFromFileCopiesOnlyRegularFiles) {
  auto s = storage();
  const std::string folder = s.Init().value();
  TempDir src;
  // This makes 716803 bytes: the odd 3 leave a short last chunk for any even chunk size.
  const std::string data(700 * 1024 + 3, 'd');  // several copy chunks
  writeFile(src.path() + "/data.bin", data);
  ASSERT_TRUE(s.addFromFile("sub/data.bin", src.path() + "/data.bin").has_value());
  EXPECT_EQ(readFile(folder + "/sub/data.bin"), data);

  fs::create_symlink(src.path() + "/data.bin", src.path() + "/link");
  // Opening a FIFO to read can block until a writer comes, and none does here: a copy that opened
  // it the plain way would hang.
  ASSERT_EQ(::mkfifo((src.path() + "/fifo").c_str(), 0644), 0);
  struct Case {
    std::string source;
    std::string error;
  };
  // The link is refused though it points at a good file. A folder and a FIFO can be opened, so
  // they fail at the check of the type, with "copy" and not "open" in the text.
  const Case cases[] = {
      {src.path() + "/link", "open " + src.path() + "/link: Too many levels of symbolic links"},
      {src.path() + "/fifo", "copy " + src.path() + "/fifo: not a regular file"},
      {src.path(), "copy " + src.path() + ": not a regular file"},
      {src.path() + "/missing", "open " + src.path() + "/missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = s.addFromFile("out.bin", c.source);
    ASSERT_FALSE(got.has_value()) << c.source;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(folder + "/out.bin"));
  EXPECT_EQ(s.addFromFile("../out.bin", src.path() + "/data.bin").error().message(),
            "path escapes base dir: \"../out.bin\"");
}

// Holes stay holes: a sparse file's copy costs its data, not its size.
TEST_F(FolderStorageTest, AddFromFileKeepsHoles) {
  auto s = storage();
  const std::string folder = s.Init().value();
  TempDir src;
  const std::string source = src.path() + "/sparse.bin";
  {
    const int fd = ::open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    // Data at 0 and at 32 MiB, 10 bytes in all, leaves a hole in the middle; ftruncate to 64 MiB
    // adds one at the end.
    ASSERT_EQ(::pwrite(fd, "middle", 6, 32ll << 20), 6);
    ASSERT_EQ(::ftruncate(fd, 64ll << 20), 0);  // ends in a hole
    ::close(fd);
  }
  struct stat in {};
  ASSERT_EQ(::stat(source.c_str(), &in), 0);
  // st_blocks counts units of 512 bytes. If 10 bytes of data take more than 1 MiB here, the source
  // has no holes to keep and the test would prove nothing.
  if (in.st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "this file system keeps no holes";

  ASSERT_TRUE(s.addFromFile("sparse.bin", source).has_value());
  struct stat out {};
  ASSERT_EQ(::stat((folder + "/sparse.bin").c_str(), &out), 0);
  EXPECT_EQ(out.st_size, 64ll << 20);
  EXPECT_LE(out.st_blocks * 512, 1 << 20) << "the copy filled its holes";
  EXPECT_TRUE(readFile(folder + "/sparse.bin") == readFile(source));
}

TEST_F(FolderStorageTest, PushUploadsAZipOfTheFolderAndCleansUp) {
  auto s = storage();
  const std::string folder = s.Init().value();
  std::optional<std::string> announced;
  s.setOnUploaded([&](const std::string& id) { announced = id; });

  ASSERT_TRUE(s.Add("b.txt", "bee\n").has_value());
  ASSERT_TRUE(s.Add("a/z.txt", std::string(5000, 'z')).has_value());
  // By whole path "a.txt" would come first, since "." (0x2E) is below "/" (0x2F). The archive
  // sorts the names within each folder, where "a" comes before "a.txt".
  ASSERT_TRUE(s.Add("a.txt", "sorts after directory a").has_value());
  ASSERT_TRUE(s.Add("B.txt", "upper case sorts first").has_value());
  ASSERT_TRUE(s.Add("отчёт.txt", "utf-8 name").has_value());
  // The byte 0xFF occurs in no valid UTF-8 text, so this name must go in unchanged and without the
  // UTF-8 flag.
  ASSERT_TRUE(s.Add("bad\xff.txt", "not utf-8").has_value());
  // An empty folder gets no entry; the list of names expected below lacks it.
  fs::create_directories(folder + "/e");
  ASSERT_EQ(::chmod((folder + "/b.txt").c_str(), 0600), 0);
  // Links and special files left in the folder by anyone are not followed.
  fs::create_symlink("/etc/passwd", folder + "/link");
  ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0644), 0);
  const std::time_t mtime = 1683356890;  // even, as DOS times have two-second steps
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/b.txt").c_str(), times, 0), 0);

  auto id = s.Push(Context::background());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "art-1");
  EXPECT_EQ(announced, "art-1");
  EXPECT_TRUE(listDir(tmp_.path()).empty());

  TempDir out;
  const std::string zip = uploadedArchive(*server_, out.path() + "/got.zip");
  const auto req = server_->requests().back();
  EXPECT_NE(req.body.find("filename=\"" + fs::path(folder).filename().string() + ".zip\""), std::string::npos);
  EXPECT_TRUE(testing::unzipTests(zip));
  auto listing = testing::readZip(zip);
  ASSERT_TRUE(listing.readable) << listing.error;
  EXPECT_EQ(namesOf(listing.entries),
            (std::vector<std::string>{"B.txt", "a/z.txt", "a.txt", "b.txt", "bad\xff.txt", "отчёт.txt"}));
  for (const auto& e : listing.entries) {
    // Method 8 is deflate. Bit 0x8 says that sizes and checksum follow the data, as in an archive
    // written in one pass. Bit 0x800 marks a UTF-8 name and is set for the one name that is both
    // valid and beyond ASCII.
    EXPECT_EQ(e.compressType, 8) << e.name;
    EXPECT_TRUE(e.flagBits & 0x8) << e.name << ": no data descriptor";
    EXPECT_EQ((e.flagBits & 0x800) != 0, e.name == "отчёт.txt") << e.name << ": UTF-8 flag";
  }
  const ZipEntryInfo& b = listing.entries[3];
  EXPECT_EQ(b.content, "bee\n");
  // 0100000 marks a regular file, and 0600 is the mode set by chmod above.
  EXPECT_EQ(b.unixMode, 0100600u);
  std::tm local{};
  ::localtime_r(&mtime, &local);
  // DOS times carry no zone and hold local time; tm counts years from 1900 and months from 0,
  // hence the two additions.
  EXPECT_EQ(b.dosTime, (std::vector<int>{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec}));
  EXPECT_EQ(b.extendedMtime, mtime);
  EXPECT_EQ(listing.entries[1].content, std::string(5000, 'z'));
  EXPECT_EQ(listing.entries[1].unixMode & 0170000, 0100000u);
}

TEST_F(FolderStorageTest, EmptyFolderUploadsAnArchiveWithoutEntries) {
  auto s = storage();
  ASSERT_TRUE(s.Init().has_value());
  ASSERT_TRUE(s.Push(Context::background()).has_value());
  TempDir out;
  auto listing = testing::readZip(uploadedArchive(*server_, out.path() + "/empty.zip"));
  EXPECT_TRUE(listing.readable) << listing.error;
  EXPECT_TRUE(listing.entries.empty());
}

TEST_F(FolderStorageTest, FailedPushKeepsEverythingAndCanBeRetried) {
  auto s = storage();
  const std::string folder = s.Init().value();
  const std::string id = fs::path(folder).filename().string();
  bool announced = false;
  s.setOnUploaded([&](const std::string&) { announced = true; });
  ASSERT_TRUE(s.Add("one.txt", "1").has_value());

  server_->setReply({503, "busy", "text/plain"});
  auto failed = s.Push(Context::background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "artifact upload failed: status=503 body=busy");
  EXPECT_FALSE(announced);
  // The failed attempt leaves its archive next to the folder; the shorter name sorts first.
  EXPECT_EQ(listDir(tmp_.path()), (std::vector<std::string>{id, id + ".zip"}));

  // Still initialised: more files can go in, and the retry rebuilds the archive.
  ASSERT_TRUE(s.Add("two.txt", "2").has_value());
  server_->setReply({200, R"({"success":true,"data":{"id":"art-2"}})"});
  auto retried = s.Push(Context::background());
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(*retried, "art-2");
  EXPECT_TRUE(announced);
  EXPECT_TRUE(listDir(tmp_.path()).empty());
  TempDir out;
  auto listing = testing::readZip(uploadedArchive(*server_, out.path() + "/retry.zip"));
  // two.txt was added after the failed attempt, so its presence shows that the old archive was not
  // sent again.
  EXPECT_EQ(namesOf(listing.entries), (std::vector<std::string>{"one.txt", "two.txt"}));
}

TEST_F(FolderStorageTest, DiscardRemovesTheFolderAndItsArchive) {
  auto s = storage();
  s.discard();  // nothing made yet: nothing to do
  ASSERT_TRUE(s.Init().has_value());
  ASSERT_TRUE(s.Add("sub/one.txt", "1").has_value());
  // A failed Push is what leaves both a folder and an archive for discard to remove.
  server_->setReply({500, "down", "text/plain"});
  ASSERT_FALSE(s.Push(Context::background()).has_value());
  ASSERT_EQ(listDir(tmp_.path()).size(), 2u);  // the folder and its archive

  s.discard();
  EXPECT_TRUE(listDir(tmp_.path()).empty());
  EXPECT_EQ(s.Add("a.txt", "x").error().message(), kNotInitialized);
  EXPECT_EQ(s.Push(Context::background()).error().message(), kNotInitialized);
  // Usable again, as after a successful Push.
  ASSERT_TRUE(s.Init().has_value());
  s.discard();
  EXPECT_TRUE(listDir(tmp_.path()).empty());
}

TEST_F(FolderStorageTest, ArchiveFailuresSendNothingAndKeepTheStorage) {
  struct Case {
    std::string name;
    // Runs between Add and Push. Both functions take the folder because its name is a new UUID in
    // each case.
    std::function<void(const std::string& folder)> breakIt;
    std::function<std::string(const std::string& folder)> error;
  };
  const Case cases[] = {
      {"folder gone", [](const std::string& folder) { fs::remove_all(folder); },
       [](const std::string& folder) { return "open " + folder + ": No such file or directory"; }},
      {"archive path taken by a directory", [](const std::string& folder) { fs::create_directory(folder + ".zip"); },
       [](const std::string& folder) { return "open " + folder + ".zip: Is a directory"; }},
  };
  for (const auto& c : cases) {
    auto s = storage();
    const std::string folder = s.Init().value();
    ASSERT_TRUE(s.Add("x.txt", "x").has_value());
    c.breakIt(folder);
    auto got = s.Push(Context::background());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error(folder)) << c.name;
    EXPECT_TRUE(server_->requests().empty()) << c.name;
    // Still initialised: the failure changed no state.
    EXPECT_NE(s.Add("y.txt", "y").error().message(), kNotInitialized) << c.name;
  }
}

// pushDir archives a folder where it lies: what a link points at stays out,
// and neither a success nor a failure leaves anything under the base.
TEST_F(FolderStorageTest, PushDirZipsInPlaceWithoutFollowingLinks) {
  TempDir src;
  const std::string dir = src.path() + "/artifacts";
  writeFile(dir + "/b.txt", "bee");
  writeFile(dir + "/sub/a.txt", "ay");
  // The link targets lie beside the archived folder, so their names would show up if a link were
  // followed.
  writeFile(src.path() + "/outside/secret.txt", "secret");
  fs::create_symlink(src.path() + "/outside", dir + "/dir-link");
  fs::create_symlink(src.path() + "/outside/secret.txt", dir + "/file-link");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);

  ArtifactFolderStorage s = storage();
  auto id = s.pushDir(Context::background(), dir);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "art-1");
  EXPECT_TRUE(listDir(tmp_.path()).empty());
  TempDir out;
  auto listing = testing::readZip(uploadedArchive(*server_, out.path() + "/got.zip"));
  ASSERT_TRUE(listing.readable) << listing.error;
  EXPECT_EQ(namesOf(listing.entries), (std::vector<std::string>{"b.txt", "sub/a.txt"}));

  // Unlike Push, pushDir keeps nothing for a retry after a failed upload.
  server_->setReply({500, "down", "text/plain"});
  EXPECT_EQ(s.pushDir(Context::background(), dir).error().message(), "artifact upload failed: status=500 body=down");
  EXPECT_TRUE(listDir(tmp_.path()).empty());
  // A root that is a link is refused, not followed.
  EXPECT_EQ(s.pushDir(Context::background(), dir + "/dir-link").error().message(),
            "open " + dir + "/dir-link: Not a directory");
  // One upload succeeded and one was answered with 500; the refused root sent nothing.
  EXPECT_EQ(server_->requests().size(), 2u);
}

// The task's files are archived in place, but each entry is what a copy
// through Add would have been: mode 0644 under the umask, the time of
// archiving, whatever mode and time the task gave the file.
TEST_F(FolderStorageTest, PushDirEntriesCarryTheModeAndTimeOfACopy) {
  TempDir src;
  const std::string file = src.path() + "/report.txt";
  writeFile(file, "made by the task");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const timespec past[2] = {{1609459200, 0}, {1609459200, 0}};  // 2021-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), past, 0), 0);
  const mode_t mask = ::umask(027);  // this test's own process; restored below
  // Taken before the call, so the entry's time must lie between this and the time of the check.
  const std::time_t before = std::time(nullptr);

  // The umask is put back before the first assertion on the result, since a failing ASSERT returns
  // at once and would leave 027 for later tests.
  auto id = storage().pushDir(Context::background(), src.path());
  ::umask(mask);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  TempDir out;
  auto listing = testing::readZip(uploadedArchive(*server_, out.path() + "/got.zip"));
  ASSERT_TRUE(listing.readable) << listing.error;
  ASSERT_EQ(listing.entries.size(), 1u);
  const ZipEntryInfo& e = listing.entries[0];
  EXPECT_EQ(e.content, "made by the task");
  EXPECT_EQ(e.unixMode, 0100640u);  // 0644 under the umask 027
  ASSERT_TRUE(e.extendedMtime.has_value());
  EXPECT_GE(*e.extendedMtime, before);
  EXPECT_LE(*e.extendedMtime, std::time(nullptr));
}

// A file with many names is stored once; the other names are listed in one
// warning. The archive stops, and fails, once its bytes pass the bound.
TEST_F(FolderStorageTest, PushDirStoresAHardLinkedFileOnceAndBoundsTheArchive) {
  TempDir src;
  const std::string first = src.path() + "/a/data.bin";
  // Random bytes do not compress. One copy (262144 bytes) fits into the bound of 409600, two
  // (524288) do not, so a file stored twice would fail the first push.
  std::string random(256 * 1024, '\0');
  {
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    rnd.read(random.data(), static_cast<std::streamsize>(random.size()));
  }
  writeFile(first, random);
  // Twelve further names besides a/data.bin. The folder a is visited before link0, so the name in
  // it counts as the first.
  for (int i = 0; i < 12; ++i) fs::create_hard_link(first, src.path() + "/link" + std::to_string(i));

  std::vector<std::string> warnings;
  auto id = storage().pushDir(Context::background(), src.path(),
                              {.maxBytes = 400 * 1024, .warn = [&](const std::string& w) { warnings.push_back(w); }});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  TempDir out;
  auto listing = testing::readZip(uploadedArchive(*server_, out.path() + "/got.zip"));
  ASSERT_TRUE(listing.readable) << listing.error;
  EXPECT_EQ(namesOf(listing.entries), (std::vector<std::string>{"a/data.bin"}));
  EXPECT_EQ(listing.entries[0].content, random);
  ASSERT_EQ(warnings.size(), 1u);
  // Byte order puts link10 and link11 before link2; ten names are written out, and 12 - 10 = 2 are
  // counted.
  EXPECT_EQ(warnings[0],
            "Warning: 12 artifact file(s) left out of the archive, each a further name (hard link) of a file archived "
            "under its first name: link0, link1, link10, link11, link2, link3, link4, link5, link6, link7 and 2 more");

  // Separate files are no links: past the bound the archive fails and nothing is sent.
  writeFile(src.path() + "/b.bin", random);
  const auto sent = server_->requests().size();
  // No warn callback is given here: the links are still there, and it is the bytes of b.bin that
  // pass the bound.
  auto over = storage().pushDir(Context::background(), src.path(), {.maxBytes = 400 * 1024});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "the archive of the artifacts grew past the artifact_limit of 409600 bytes");
  EXPECT_EQ(server_->requests().size(), sent);
  EXPECT_TRUE(listDir(tmp_.path()).empty());
}

// The archive of a huge file stops soon after its context ends, and sends nothing.
TEST_F(FolderStorageTest, PushDirStopsSoonAfterTheDeadline) {
  TempDir src;
  const std::string file = src.path() + "/huge.bin";
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 16ll << 30), 0);  // sparse: minutes of deflate, no disk
    ::close(fd);
  }
  // The deadline passes while the one file is being compressed, so it has to be noticed inside a
  // file, not just between files.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  auto got = storage().pushDir(ctx, src.path());
  const auto took = std::chrono::steady_clock::now() - started;
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
  EXPECT_EQ(got.error().kind(), Error::Kind::DeadlineExceeded);
  EXPECT_LT(took, std::chrono::seconds(10));  // generous: without the checks it takes minutes
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(listDir(tmp_.path()).empty());
}

// Sets the working directory and HOME for one scope and puts both back. They belong to the whole
// process, so other threads would see the change too.
class CwdAndHome {
 public:
  CwdAndHome(const std::string& cwd, std::optional<std::string> home) : oldCwd_(fs::current_path()) {
    // An unset HOME stays nullopt, apart from an empty one, so that the destructor can unset it
    // again.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    fs::current_path(cwd);
    if (home) ::setenv("HOME", home->c_str(), 1);
    else ::unsetenv("HOME");
  }
  ~CwdAndHome() {
    // Leaves the temporary folder before the fixture deletes it.
    fs::current_path(oldCwd_);
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  fs::path oldCwd_;
  std::optional<std::string> oldHome_;
};

TEST_F(FolderStorageTest, BlankArtifactTmpMeansTheHomeCache) {
  struct Case {
    std::optional<std::string> home;
    std::string wantBase;  // relative to the working directory
  };
  // Without HOME the "~" is not expanded and becomes a folder of that name under the working
  // directory, which is why each case runs inside tmp_.
  const Case cases[] = {{tmp_.path() + "/home/u", "home/u/.cache"}, {std::nullopt, "~/.cache"}};
  for (const auto& c : cases) {
    CwdAndHome env(tmp_.path(), c.home);
    ArtifactFolderStorage s(configFor(server_->baseURL(), "  "));
    auto folder = s.Init();
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    EXPECT_EQ(fs::path(*folder).parent_path(), c.home ? fs::path(tmp_.path()) / c.wantBase : fs::path(c.wantBase));
    EXPECT_TRUE(fs::is_directory(tmp_.path() + "/" + c.wantBase + "/" + fs::path(*folder).filename().string()));
  }
}

// Large artifact: a 256 MiB file goes through AddFromFile, the archive and the
// upload while the process's peak resident memory grows by far less than the
// file: every stage streams in chunks.
TEST(FolderStorageLarge, QuarterGibibyteFileInBoundedMemory) {
  constexpr off_t kSize = 256ll << 20;
  TempDir src;
  TempDir tmp;
  const std::string source = src.path() + "/big.bin";
  {
    const int fd = ::open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: quick to make, read back as zeros
    ::close(fd);
  }
  // Zeros deflate about a thousandfold, so the archive of 256 MiB is a few hundred KiB and stays
  // well below the limit of 16 MiB.
  auto server = TestHttpServer::start({.bodyLimit = 16 << 20});
  server->setReply({200, R"({"id":"big"})"});
  ArtifactFolderStorage s(configFor(server->baseURL(), tmp.path()));
  ASSERT_TRUE(s.Init().has_value());
  // Reset after the set-up, so that the figure covers addFromFile and Push.
  const bool reset = testing::resetPeakRss();
  const long long before = testing::peakRssBytes();

  ASSERT_TRUE(s.addFromFile("big.bin", source).has_value());
  auto id = s.Push(Context::background());

  // Measured before the archive is read back below, which would add to the peak.
  const long long grown = testing::peakRssBytes() - before;
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_TRUE(reset) << "peak RSS could not be reset; the figure below includes earlier tests";
  // 32 MiB is an eighth of the file: one stage that held it whole would pass the bound.
  EXPECT_LT(grown, 32ll << 20) << "peak RSS grew by " << grown << " bytes";
  TempDir out;
  const std::string zip = uploadedArchive(*server, out.path() + "/big.zip");
  EXPECT_TRUE(testing::unzipTests(zip));
}

}  // namespace
}  // namespace ombrel
