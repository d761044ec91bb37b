/*
 * Runs whole uploads against a local HTTP server and checks both what is sent and what the caller
 * gets back. Typically a test sets a canned reply, writes a small file to a temporary directory,
 * uploads it and reads the requests the server recorded. Further tests cover local and transport
 * errors, certificate checks, a context that ends during the wait, and memory use with a large
 * file. Guard objects remove the directory and restore the environment, also when an assertion
 * returns early.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "common/artifact_storage/artifact_storage.h"
#include "support/http_server.h"
#include "support/peak_rss.h"
#include "support/test_tls.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using testing::CannedReply;
using testing::RecordedRequest;
using testing::TestHttpServer;

// Owns a fresh directory and deletes it with its contents on destruction, so it must outlive the
// uploads that read from it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ombrel-upload-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; data() of a
    // non-const string gives one.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A file content that contains what a careless multipart writer might trip on.
const std::string kArchiveBytes = std::string("PK\x03\x04\r\n--not-a-boundary\r\n\0\xff", 24) + "tail";

Result<std::string> upload(const std::string& baseURL, const std::string& token, const std::string& path,
                           const Context& ctx = Context::background()) {
  return ArtifactStorage(baseURL, token).UploadFile(ctx, path);
}

// Splits a body at exact boundary lines and checks the framing around the parts.
std::vector<std::string> strictParts(const std::string& body, const std::string& boundary) {
  const std::string first = "--" + boundary + "\r\n";
  // The CRLF before a boundary belongs to the delimiter and not to the part, so a part's own
  // trailing CRLF survives the split.
  const std::string between = "\r\n--" + boundary + "\r\n";
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(body.starts_with(first));
  EXPECT_TRUE(body.ends_with(closing));
  // The EXPECTs above do not stop the function, and the substr below relies on both ends being
  // there.
  if (!body.starts_with(first) || !body.ends_with(closing)) return {};
  std::string inner = body.substr(first.size(), body.size() - first.size() - closing.size());
  std::vector<std::string> parts;
  // With two parts there is one inner boundary: the loop stores the first part and erases through
  // the delimiter, and what remains is stored after the loop.
  for (std::size_t at; (at = inner.find(between)) != std::string::npos;) {
    parts.push_back(inner.substr(0, at));
    inner.erase(0, at + between.size());
  }
  parts.push_back(inner);
  return parts;
}

TEST(Upload, SendsExactlyTheMultipartRequest) {
  auto server = TestHttpServer::start();
  server->setReply({201, R"({"artifact_id":"a-1"})"});
  TempDir dir;
  // The quote and the backslash in the name exercise the escaping in the filename parameter; each
  // must arrive with a backslash before it.
  const std::string path = dir.file(R"(we"ird\name.zip)", kArchiveBytes);

  auto id = upload(server->baseURL() + "/gateway/", "tok", path);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "a-1");

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/gateway/proxy/storage/api/v1/storage");
  std::smatch m;
  const std::string contentType = r.header("Content-Type");
  // The boundary must be 60 lowercase hex digits; the capture is then used to split the body.
  ASSERT_TRUE(std::regex_match(contentType, m, std::regex("multipart/form-data; boundary=([0-9a-f]{60})")))
      << contentType;
  const std::string boundary = m[1];
  EXPECT_EQ(r.header("Authorization"), "Service tok");
  // The length must match the received body, so it has to cover the multipart framing as well as
  // the file.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  for (const char* absent : {"Expect", "Transfer-Encoding", "Accept", "User-Agent"})
    EXPECT_EQ(r.headerCount(absent), 0u) << absent;
  for (const auto& [name, value] : r.headers)
    EXPECT_TRUE(name == "Host" || name == "Content-Type" || name == "Content-Length" || name == "Authorization")
        << "unexpected header " << name << ": " << value;

  auto parts = strictParts(r.body, boundary);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "Content-Disposition: form-data; name=\"category\"\r\n\r\nrunnerArtifact");
  // The literal ends with the blank line that closes the part headers; the file bytes must follow
  // unchanged.
  EXPECT_EQ(parts[1],
            "Content-Disposition: form-data; name=\"file\"; filename=\"we\\\"ird\\\\name.zip\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
                kArchiveBytes);
}

TEST(Upload, UsesAFreshBoundaryForEachRequest) {
  auto server = TestHttpServer::start();
  server->setReply({200, R"({"id":"x"})"});
  TempDir dir;
  const std::string path = dir.file("a.zip", "z");
  ASSERT_TRUE(upload(server->baseURL(), "", path).has_value());
  ASSERT_TRUE(upload(server->baseURL(), "", path).has_value());
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The earlier test pins the rest of Content-Type, so a difference here means a different
  // boundary.
  EXPECT_NE(reqs[0].header("Content-Type"), reqs[1].header("Content-Type"));
  EXPECT_EQ(reqs[0].path, "/proxy/storage/api/v1/storage");
}

TEST(Upload, SendsTheTokenAsServiceAuthorization) {
  struct Case {
    std::string token;
    // No value means that the header must be missing altogether, not merely empty.
    std::optional<std::string> header;
  };
  // Outer blanks are trimmed, and Service is put in front unless it is already there; Bearer gets
  // no special treatment, so Bearer abc becomes Service Bearer abc.
  const Case cases[] = {
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"Service abc", "Service abc"},
      {"  abc  ", "Service abc"},
      {"Bearer abc", "Service Bearer abc"},
  };
  auto server = TestHttpServer::start();
  server->setReply({200, R"({"id":"x"})"});
  TempDir dir;
  const std::string path = dir.file("a.zip", "z");
  for (const auto& c : cases) {
    ASSERT_TRUE(upload(server->baseURL(), c.token, path).has_value());
    // The server keeps earlier requests, so the last one belongs to this row.
    const RecordedRequest r = server->requests().back();
    if (c.header) EXPECT_EQ(r.header("Authorization"), *c.header) << "token " << c.token;
    else EXPECT_EQ(r.headerCount("Authorization"), 0u) << "token " << c.token;
  }
}

TEST(Upload, ReadsTheReply) {
  const std::string kEmptyID = "artifact upload succeeded but artifact id is empty";
  struct Case {
    std::string name;
    CannedReply reply;
    std::string wantID;
    std::string wantError;
  };
  // The pad is 3 MiB, so a cut at 2 MiB loses the closing quote and brace. The text is then not
  // valid JSON, and the id is not found although it stands at the start.
  const std::string oversized = R"({"artifact_id":"big","pad":")" + std::string(3 << 20, 'x') + "\"}";
  const Case cases[] = {
      {"201 flat with both keys", {201, R"({"id":"i1","artifact_id":"a1"})"}, "a1", ""},
      {"200 envelope", {200, R"({"success":true,"data":{"id":"d1"}})"}, "d1", ""},
      {"200 envelope, success false", {200, R"({"success":false,"data":{"id":"d1"}})"}, "", kEmptyID},
      {"200 empty body", {200, ""}, "", kEmptyID},
      {"200 not JSON", {200, "stored!", "text/plain"}, "", kEmptyID},
      {"200 number in meta.timestamp",
       {200, R"({"success":true,"data":{"id":"d1"},"meta":{"timestamp":5}})"},
       "",
       kEmptyID},
      {"500 with a body", {500, "disk full", "text/plain"}, "", "artifact upload failed: status=500 body=disk full"},
      {"404 without a body", {404, ""}, "", "artifact upload failed: status=404 body="},
      {"reply over 2 MiB is cut before parsing", {200, oversized}, "", kEmptyID},
  };
  auto server = TestHttpServer::start();
  TempDir dir;
  const std::string path = dir.file("a.zip", "z");
  for (const auto& c : cases) {
    server->setReply(c.reply);
    auto got = upload(server->baseURL(), "", path);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.wantID) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.wantError) << c.name;
    }
  }
}

TEST(Upload, QuotesAtMostTwoMebibytesOfAFailedReply) {
  auto server = TestHttpServer::start();
  server->setReply({502, std::string(3 << 20, 'e'), "text/plain"});
  TempDir dir;
  auto got = upload(server->baseURL(), "", dir.file("a.zip", "z"));
  ASSERT_FALSE(got.has_value());
  const std::string prefix = "artifact upload failed: status=502 body=";
  ASSERT_TRUE(got.error().message().starts_with(prefix));
  // The server sent 3,145,728 bytes and 2,097,152 of them are quoted; the status prefix does not
  // count toward the limit.
  EXPECT_EQ(got.error().message().size() - prefix.size(), 2u * 1024 * 1024);
}

TEST(Upload, ReportsLocalFailuresBeforeSending) {
  TempDir dir;
  // The message names open and not Post, so the missing file is reported ahead of any connection
  // failure.
  auto missing = upload("http://127.0.0.1:1", "", dir.path() + "/missing.zip");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/missing.zip: No such file or directory");

  auto noURL = upload("", "", dir.file("a.zip", "z"));
  ASSERT_FALSE(noURL.has_value());
  EXPECT_EQ(noURL.error().message(), "url is empty");
}

TEST(Upload, ReportsTransportFailures) {
  // A port that was just free: nothing listens there.
  int port = TestHttpServer::start()->port();
  TempDir dir;
  auto got = upload("http://127.0.0.1:" + std::to_string(port), "", dir.file("a.zip", "z"));
  ASSERT_FALSE(got.has_value());
  // Only the start is compared, since the port differs from run to run.
  EXPECT_TRUE(got.error().message().starts_with("Post \"http://127.0.0.1:")) << got.error().message();
}

TEST(Upload, VerifiesTheServerCertificateAndTakesHttpsWithoutAScheme) {
  auto tls = testing::TestTls::create();
  auto server = TestHttpServer::start({.certFile = tls.certFile, .keyFile = tls.keyFile});
  server->setReply({200, R"({"id":"tls-1"})"});
  TempDir dir;
  const std::string path = dir.file("a.zip", "z");
  {
    // Unset, so that an inherited value cannot make the test certificate trusted.
    ScopedEnv env("SSL_CERT_FILE", std::nullopt);
    auto untrusted = upload(server->baseURL(), "", path);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(untrusted.error().message().starts_with("Post \"https://127.0.0.1:")) << untrusted.error().message();
    // The handshake fails before the request is written, so nothing is recorded.
    EXPECT_TRUE(server->requests().empty());
  }
  {
    ScopedEnv env("SSL_CERT_FILE", tls.caFile);
    // Without "://" the base is https, as for the stream: the token must never go
    // out in plain text. Only a TLS session gets a request through to this server.
    const std::string port = std::to_string(server->port());
    for (const std::string& base : {server->baseURL(), "localhost:" + port, "127.0.0.1:" + port}) {
      auto trusted = upload(base, "t0ken", path);
      ASSERT_TRUE(trusted.has_value()) << base << ": " << trusted.error().message();
      EXPECT_EQ(*trusted, "tls-1");
    }
    const auto requests = server->requests();
    // One request per base; the rejected attempt above left none.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
      EXPECT_EQ(r.path, "/proxy/storage/api/v1/storage");
      EXPECT_EQ(r.header("Authorization"), "Service t0ken");
    }
  }
}

TEST(Upload, EndsPromptlyWhenTheContextEnds) {
  struct Case {
    std::string name;
    bool cancel;  // else a short deadline
    Error::Kind kind;
    std::string suffix;
  };
  const Case cases[] = {
      {"cancel", true, Error::Kind::Canceled, ": context canceled"},
      {"deadline", false, Error::Kind::DeadlineExceeded, ": context deadline exceeded"},
  };
  TempDir dir;
  const std::string path = dir.file("a.zip", "z");
  for (const auto& c : cases) {
    // A new server for each row keeps a held reply from affecting the next.
    auto server = TestHttpServer::start();
    // The cancel row has no deadline, so it ends only through the cancel function handed to the
    // server; the other row runs out after 300 ms.
    auto [ctx, cancel] = c.cancel ? Context::withCancel(Context::background())
                                  : Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
    // The server has the whole request and holds its reply; only the context can end the wait.
    server->holdReplies(c.cancel ? CancelFunc(cancel) : CancelFunc());
    const auto start = Clock::now();
    auto got = upload(server->baseURL(), "", path, ctx);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(got.error().message().ends_with(c.suffix)) << got.error().message();
    // Ten times the 300 ms deadline leaves room for a slow machine, yet still shows that the wait
    // was cut short.
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
    // Releases the context; in the cancel row it has already been canceled by then.
    cancel();
  }
}

// Large artifact: a 256 MiB file goes out while the process's peak resident
// memory grows by far less than the file, because the body is streamed from disk.
TEST(UploadLarge, StreamsAQuarterGibibyteInBoundedMemory) {
  constexpr std::uint64_t kSize = 256ull << 20;
  TempDir dir;
  const std::string path = dir.path() + "/large.zip";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);  // sparse: cheap to make, full size to read
    ::close(fd);
  }
  // The limit keeps the server from holding the whole body, which would blur the memory figure.
  auto server = TestHttpServer::start({.bodyLimit = 4096});
  server->setReply({200, R"({"id":"large"})"});
  const bool reset = testing::resetPeakRss();
  // Read after the server has started, so its startup is not counted as growth.
  const long long before = testing::peakRssBytes();

  auto got = upload(server->baseURL(), "", path);

  const long long grown = testing::peakRssBytes() - before;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "large");
  const RecordedRequest r = server->requests().at(0);
  // Larger than the file because the multipart framing is counted too.
  EXPECT_GT(r.bodySize, kSize);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.bodySize));
  // If the reset fails, an earlier test's higher peak can hide growth here, so the failure is
  // reported beside the figure.
  EXPECT_TRUE(reset) << "peak RSS could not be reset; the figure below includes earlier tests";
  // 32 MiB is an eighth of the file, so holding the whole body in memory would break the limit.
  EXPECT_LT(grown, 32ll << 20) << "peak RSS grew by " << grown << " bytes";
}

}  // namespace
}  // namespace ombrel
