/*
 * Checks the Docker client from address parsing up to calls on a running engine. Parsing and
 * creation are compared field by field without contacting anything. Requests go to a scripted fake
 * engine whose log is compared word for word, so that paths, escaping, version prefix and number
 * of exchanges are all fixed. Timeouts and cancellation run against a unix socket that never
 * answers, where a call can end only by its bound, by its context or by a hang-up. The last tests
 * use the engine of the shared fixture, one of them creating a container and removing it again.
 */
#include "internal/executor/docker/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "common/base/uuid.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/test_tls.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::FakeEngine;
using testing::ScopedEnv;
using testing::TempDir;

TEST(EngineHost, ParsesUnixAndTcpAddresses) {
  struct Case {
    const char* host;
    // A unix address fills socketPath alone, a tcp address authority and perhaps basePath; the
    // parts that do not apply stay empty.
    const char* socketPath;
    const char* authority;
    const char* basePath;
  };
  // A tcp address without a port gets 2375, an IPv6 host keeps its brackets, and the base path
  // loses its trailing slash: "/base/" becomes "/base", so a request path can be appended
  // directly.
  const Case cases[] = {
      {"unix:///var/run/docker.sock", "/var/run/docker.sock", "", ""},
      {"tcp://10.0.0.5:2375", "", "10.0.0.5:2375", ""},
      {"tcp://engine.local", "", "engine.local:2375", ""},
      {"tcp://[::1]:2380/base/", "", "[::1]:2380", "/base"},
  };
  for (const auto& c : cases) {
    auto ep = parseEngineHost(c.host);
    ASSERT_TRUE(ep.has_value()) << c.host << ": " << ep.error().message();
    EXPECT_EQ(ep->socketPath, c.socketPath) << c.host;
    EXPECT_EQ(ep->authority, c.authority) << c.host;
    EXPECT_EQ(ep->basePath, c.basePath) << c.host;
  }
  // Refused are a missing or unsupported scheme, a relative or missing socket path, a missing
  // host, ports outside 1 to 65535, user names, and blanks or line breaks inside the address. The
  // error quotes the input unchanged, so a bad setting can be recognised.
  for (const char* bad :
       {"", "localhost:2375", "/var/run/docker.sock", "unix://", "unix://relative.sock", "ssh://user@host",
        "npipe:////./pipe/docker", "tcp://", "tcp://:2375", "tcp://host:0", "tcp://host:99999", "tcp://host:port",
        "tcp://user@host:2375", "tcp://ho st:2375", "unix:///tmp/a\nb"}) {
    auto ep = parseEngineHost(bad);
    ASSERT_FALSE(ep.has_value()) << bad;
    EXPECT_EQ(ep.error().message(), "unable to parse docker host `" + std::string(bad) + "`");
  }
}

// The address comes from the argument if it is not blank, else from DOCKER_HOST, else from the
// default socket. The argument is trimmed first, and once it is chosen DOCKER_HOST is not judged,
// which is why "nonsense" there does no harm.
TEST(DockerClientCreate, EnvironmentAndOverride) {
  struct Case {
    const char* name;
    std::optional<std::string> envHost, envVersion;
    const char* dockerHost;
    std::string wantHost;  // empty: an error is expected
    std::string wantVersion;
  };
  const Case cases[] = {
      {"default address", std::nullopt, std::nullopt, "", "unix:///var/run/docker.sock", "1.45"},
      {"DOCKER_HOST", "tcp://10.1.2.3:2375", std::nullopt, "", "tcp://10.1.2.3:2375", "1.45"},
      {"docker_host wins", "tcp://10.1.2.3:2375", std::nullopt, " unix:///run/other.sock ", "unix:///run/other.sock",
       "1.45"},
      {"blank docker_host is ignored", "tcp://10.1.2.3:2375", std::nullopt, " \t", "tcp://10.1.2.3:2375", "1.45"},
      {"docker_host replaces a bad DOCKER_HOST", "nonsense", std::nullopt, "unix:///run/a.sock", "unix:///run/a.sock",
       "1.45"},
      {"DOCKER_API_VERSION pins", std::nullopt, "1.40", "", "unix:///var/run/docker.sock", "1.40"},
      {"malformed docker_host", std::nullopt, std::nullopt, "localhost:2375", "", ""},
      {"malformed DOCKER_HOST", "nonsense", std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    // All four variables are set or cleared in each case, so the shell running the tests has no
    // say; an inherited certificate path could otherwise turn TLS on and break the expectation
    // below.
    ScopedEnv env{{"DOCKER_HOST", c.envHost},
                  {"DOCKER_API_VERSION", c.envVersion},
                  {"DOCKER_CERT_PATH", std::nullopt},
                  {"DOCKER_TLS_VERIFY", std::nullopt}};
    auto cli = DockerClient::create(c.dockerHost);
    if (c.wantHost.empty()) {
      EXPECT_FALSE(cli.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(cli.has_value()) << c.name << ": " << cli.error().message();
    EXPECT_EQ((*cli)->endpoint().host, c.wantHost) << c.name;
    EXPECT_FALSE((*cli)->endpoint().tls) << c.name;
    // Nothing has been exchanged yet, so without a pin this is the client's own starting version,
    // 1.45, which negotiation may later lower.
    EXPECT_EQ((*cli)->apiVersion(), c.wantVersion) << c.name;
  }
}

// A directory laid out as DOCKER_CERT_PATH expects.
std::unique_ptr<TempDir> certDir(const testing::TestTls& ca, const testing::TestTls& client) {
  // The directory is held by pointer because the cases keep its address and the client reads the
  // files by path; it has to outlive both.
  auto dir = std::make_unique<TempDir>();
  // The CA comes from one identity, the certificate and key from the other, so a test can pair a
  // foreign CA with an otherwise valid client.
  dir->write("ca.pem", ca.caPem);
  dir->write("cert.pem", client.certPem);
  dir->write("key.pem", client.keyPem);
  return dir;
}

// DOCKER_CERT_PATH alone switches TLS on; DOCKER_TLS_VERIFY decides whether the engine's
// certificate is checked. The last case uses the wrong CA on purpose: its ping can succeed only if
// no check takes place.
TEST(DockerClientCreate, TlsVerifiesTheEngineOnlyWhenAsked) {
  auto serverTls = testing::TestTls::create();
  auto otherTls = testing::TestTls::create();
  auto server = testing::TestHttpServer::start({serverTls.certFile, serverTls.keyFile});
  auto goodCa = certDir(serverTls, serverTls);
  auto wrongCa = certDir(otherTls, serverTls);
  const std::string host = "tcp://127.0.0.1:" + std::to_string(server->port());
  struct Case {
    const char* name;
    const TempDir* certs;
    std::optional<std::string> verify;
    bool wantPing;
  };
  const Case cases[] = {
      {"verified against the right CA", goodCa.get(), "1", true},
      {"verified against a foreign CA", wrongCa.get(), "1", false},
      {"not verified", wrongCa.get(), std::nullopt, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"DOCKER_HOST", host}, {"DOCKER_CERT_PATH", c.certs->path()}, {"DOCKER_TLS_VERIFY", c.verify}};
    auto cli = DockerClient::create("");
    // Creation succeeds with the foreign CA too, since the files themselves are well formed; the
    // mismatch shows only when ping connects.
    ASSERT_TRUE(cli.has_value()) << c.name << ": " << cli.error().message();
    EXPECT_TRUE((*cli)->endpoint().tls);
    auto st = (*cli)->ping(Context::background());
    EXPECT_EQ(st.has_value(), c.wantPing) << c.name << ": " << (st ? "" : st.error().message());
  }
  TempDir empty;
  ScopedEnv env{{"DOCKER_HOST", host}, {"DOCKER_CERT_PATH", empty.path()}, {"DOCKER_TLS_VERIFY", "1"}};
  EXPECT_FALSE(DockerClient::create("").has_value()) << "a cert path without its files must fail";
}

// The version settled on is the lower of the engine's and 1.45, but not below 1.24: 1.47 gives
// 1.45, 1.41 stays, 1.12 gives 1.24. A missing or unreadable version header also gives 1.24.
TEST(DockerClientVersion, NegotiatesOnTheFirstExchange) {
  struct Case {
    std::optional<std::string> engine;
    const char* want;
  };
  const Case cases[] = {{"1.41", "1.41"}, {"1.47", "1.45"}, {"1.12", "1.24"}, {std::nullopt, "1.24"}, {"v2", "1.24"}};
  for (const auto& c : cases) {
    FakeEngine engine;
    FakeEngine::Reply ping{200, "OK", {}};
    if (c.engine) ping.headers["API-Version"] = *c.engine;
    engine.script("GET /_ping", ping);
    // Only the path with the expected version has a scripted reply, so the inspect depends on the
    // right version being in use by then.
    engine.script(std::string("GET /v") + c.want + "/images/busybox:1/json", {200, "{}", {}});
    auto cli = std::make_shared<DockerClient>(*parseEngineHost(engine.host()));
    // No explicit ping: the first operation negotiates.
    auto st = cli->imageInspect(Context::background(), "busybox:1");
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    EXPECT_EQ(cli->apiVersion(), c.want);
    // The exact log shows one ping, sent before the operation rather than after it.
    EXPECT_EQ(engine.requests(),
              (std::vector<std::string>{"GET /_ping", std::string("GET /v") + c.want + "/images/busybox:1/json"}));
  }
}

TEST(DockerClientVersion, PinnedVersionIsNeverNegotiated) {
  FakeEngine engine;
  engine.script("GET /_ping", {200, "OK", {{"API-Version", "1.43"}}});
  // The engine offers 1.43, yet the ping must leave the pinned 1.40 alone. The stop has no
  // scripted reply and its result is dropped; what matters is the path it was sent to.
  DockerClient cli(*parseEngineHost(engine.host()), "1.40");
  ASSERT_TRUE(cli.ping(Context::background()).has_value());
  (void)cli.containerStop(Context::background(), "abc", 5);
  EXPECT_EQ(cli.apiVersion(), "1.40");
  EXPECT_EQ(engine.requests(), (std::vector<std::string>{"GET /_ping", "POST /v1.40/containers/abc/stop?t=5"}));
}

// A JSON body yields its message field, any other body its text without the final newline. With no
// engine to answer, the error names the address tried instead.
TEST(DockerClientErrors, CarryTheEnginesMessageOrTheAddress) {
  FakeEngine engine;
  engine.script("GET /v1.41/images/missing:1/json", {404, R"({"message":"No such image: missing:1"})", {}});
  engine.script("POST /v1.41/containers/c1/wait", {500, "plain text failure\n", {}});
  DockerClient cli(*parseEngineHost(engine.host()), "1.41");
  auto inspect = cli.imageInspect(Context::background(), "missing:1");
  ASSERT_FALSE(inspect.has_value());
  EXPECT_EQ(inspect.error().message(), "Error response from daemon: No such image: missing:1");
  auto wait = cli.containerWait(Context::background(), "c1");
  ASSERT_FALSE(wait.has_value());
  EXPECT_EQ(wait.error().message(), "Error response from daemon: plain text failure");

  auto dead = testing::deadEngineClient();
  auto st = dead->ping(Context::background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "Cannot connect to the Docker daemon at unix:///nonexistent/ombrel-test/docker.sock. "
            "Is the docker daemon running?");
}

// The replies do not matter here, only the request lines. In a query value the slash and colon are
// escaped as well; in a path the slashes of an image name stay, while "?" and "#" are escaped, as
// they would otherwise start a query or fragment.
TEST(DockerClientRequests, EscapeWhatTheyCarry) {
  FakeEngine engine;
  DockerClient cli(*parseEngineHost(engine.host()), "1.41");
  (void)cli.imagePull(Context::background(), "registry.local:5000/team/app:v1");
  (void)cli.imagePull(Context::background(), "alpine");
  (void)cli.imagePull(Context::background(), "alpine@sha256:abcd");
  (void)cli.imageInspect(Context::background(), "evil/x?y#z");
  (void)cli.containerCreate(Context::background(), "a&b=c", {}, {});
  (void)cli.containerRemove(Context::background(), "c1", {.force = true, .removeVolumes = true});
  // The tag is split off at a colon after the last slash, so the port in "registry.local:5000"
  // stays with the name. A name without a tag gets "latest", because the engine would otherwise
  // pull every tag, and a digest is sent in the tag's place.
  EXPECT_EQ(engine.requests(), (std::vector<std::string>{
                                   "POST /v1.41/images/create?fromImage=registry.local%3A5000%2Fteam%2Fapp&tag=v1",
                                   "POST /v1.41/images/create?fromImage=alpine&tag=latest",
                                   "POST /v1.41/images/create?fromImage=alpine&tag=sha256%3Aabcd",
                                   "GET /v1.41/images/evil/x%3Fy%23z/json",
                                   "POST /v1.41/containers/create?name=a%26b%3Dc",
                                   "DELETE /v1.41/containers/c1?force=1&v=1",
                               }));
}

// A unix socket that takes connections into its backlog and never answers.
class SilentSocket {
 public:
  // The kernel completes a connection once the socket listens, even though nothing calls accept. A
  // client therefore connects and sends without error, then waits for an answer that never comes.
  SilentSocket() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_ = dir_.path() + "/engine.sock";
    // The address is zeroed and at most one byte less than its size is copied, which leaves the
    // path null-terminated.
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    // A fatal assertion returns from its function and cannot be used in a constructor, so the
    // failure is only recorded.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
    }
  }
  ~SilentSocket() { hangUp(); }
  std::string host() const { return "unix://" + path_; }
  // Closes the socket: connections waiting in its backlog are reset.
  void hangUp() {
    // Resetting the descriptor lets a test hang up early and the destructor call this again
    // without closing a number that may since belong to another file.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(DockerClientContext, CallsEndPromptlyWhenTheContextEnds) {
  SilentSocket engine;
  // The pinned version keeps a ping out of the way, so the calls below wait in their own exchange.
  DockerClient cli(*parseEngineHost(engine.host()), "1.41");

  auto [cancelCtx, cancel] = Context::withCancel(Context::background());
  auto start = Clock::now();
  // The cancellation has to come from another thread, as this one is blocked in the wait. The
  // jthread joins by itself, also when an assertion leaves the test early.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto waited = cli.containerWait(cancelCtx, "c1");
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "context canceled");
  EXPECT_EQ(waited.error().kind(), Error::Kind::Canceled);
  // The call can end after 200 ms at the earliest; the rest of the 2 s is slack for a loaded
  // machine.
  EXPECT_LT(Clock::now() - start, 2s);

  // A deadline must give its own message, distinct from that of a cancellation.
  auto [deadlineCtx, release] = Context::withTimeout(Context::background(), 300ms);
  start = Clock::now();
  auto attached = cli.containerAttach(deadlineCtx, "c1");
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().message(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 2s);
  release();

  // An ended context makes no request at all.
  start = Clock::now();
  auto st = cli.containerStart(cancelCtx, "c1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_LT(Clock::now() - start, 100ms);
}

TEST(DockerClientBounds, ShortCallsEndAtTheirBoundOnAnEngineThatNeverAnswers) {
  SilentSocket engine;
  // Distinct bounds, so that each message shows which one applied.
  const EngineLimits limits{.ping = 150ms, .create = 250ms, .stop = 350ms, .remove = 450ms, .inspect = 550ms};
  // The pinned client sends each call directly, so the call's own bound applies; the negotiating
  // one has to ping first.
  DockerClient pinned(*parseEngineHost(engine.host()), "1.41", limits);
  DockerClient negotiating(*parseEngineHost(engine.host()), "", limits);
  const Context bg = Context::background();
  struct Case {
    const char* call;
    std::function<Status()> run;
    Clock::duration bound;
  };
  // Drops the value of a result and keeps its error, so that calls with different return types fit
  // one table.
  auto status = [](auto r) -> Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  // Start shares the bound of create, and listing that of inspect. Stop asks for a grace period of
  // 10 s and still ends after 350 ms: the grace is not added to the bound.
  const Case cases[] = {
      {"ping", [&] { return pinned.ping(bg); }, limits.ping},
      {"image inspect", [&] { return pinned.imageInspect(bg, "busybox"); }, limits.inspect},
      {"create", [&] { return status(pinned.containerCreate(bg, "c1", {}, {})); }, limits.create},
      {"start", [&] { return pinned.containerStart(bg, "c1"); }, limits.create},
      {"stop", [&] { return pinned.containerStop(bg, "c1", 10); }, limits.stop},
      {"remove", [&] { return pinned.containerRemove(bg, "c1", {.force = true, .removeVolumes = true}); },
       limits.remove},
      {"container inspect", [&] { return status(pinned.containerInspect(bg, "c1")); }, limits.inspect},
      {"container list", [&] { return status(pinned.containerNames(bg, "x")); }, limits.inspect},
      // The long calls have no bound of their own, but their first exchange
      // negotiates the version with a ping, which has.
      {"wait, negotiating", [&] { return status(negotiating.containerWait(bg, "c1")); }, limits.ping},
      {"attach, negotiating", [&] { return status(negotiating.containerAttach(bg, "c1")); }, limits.ping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const auto start = Clock::now();
    // The call runs on its own thread so that one without a working bound fails the test instead
    // of hanging it. The future must be ready before it is dropped, since one from std::async
    // waits in its destructor.
    auto call = std::async(std::launch::async, c.run);
    if (call.wait_for(c.bound + 3s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting 3 s past the bound";
      engine.hangUp();  // lets the call fail, so that the test ends
    }
    const Status st = call.get();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(st.has_value());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.bound).count();
    // The message carries the bound in milliseconds, for example "no answer within 350ms" for
    // stop, so a call held to the wrong limit is noticed.
    EXPECT_EQ(st.error().message(),
              "error during connect: " + engine.host() + ": no answer within " + std::to_string(ms) + "ms");
    EXPECT_EQ(st.error().kind(), Error::Kind::Other) << "the caller's context did not end";
    // The wait above limits the time from above; this makes sure the call did not give up early.
    EXPECT_GE(took, c.bound);
  }
  // The caller's own context still ends a call first, with its own error.
  auto [ctx, cancel] = Context::withTimeout(bg, 50ms);
  // The caller's 50 ms run out well before the 350 ms of the stop bound.
  auto st = pinned.containerStop(ctx, "c1", 10);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
}

// Only what goes wrong on the engine's side counts: refusals of the request
// and the caller's own end do not.
TEST(DockerClientFailures, CountOnlyTheEnginesSide) {
  FakeEngine engine;
  engine.script("GET /v1.41/images/missing:1/json", {404, R"({"message":"No such image: missing:1"})", {}});
  engine.script("POST /v1.41/containers/c1/wait", {500, "plain text failure\n", {}});
  DockerClient answering(*parseEngineHost(engine.host()), "1.41");
  // One counter serves three clients in turn, so the expected values add up: 0 after the 404, 1
  // after the 500, 2 after the failed connection, 3 after the unanswered ping, and still 3 after
  // the caller's timeout.
  auto failures = std::make_shared<Counter>();
  answering.countFailuresIn(failures);
  (void)answering.imageInspect(Context::background(), "missing:1");
  EXPECT_EQ(failures->value(), 0);
  (void)answering.containerWait(Context::background(), "c1");
  EXPECT_EQ(failures->value(), 1);

  auto dead = testing::deadEngineClient();
  dead->countFailuresIn(failures);
  (void)dead->ping(Context::background());
  EXPECT_EQ(failures->value(), 2);

  SilentSocket silent;
  DockerClient mute(*parseEngineHost(silent.host()), "1.41", EngineLimits{.ping = 100ms});
  mute.countFailuresIn(failures);
  (void)mute.ping(Context::background());  // no answer within the bound
  EXPECT_EQ(failures->value(), 3);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  (void)mute.containerWait(ctx, "c1");  // the caller gave up first
  cancel();
  EXPECT_EQ(failures->value(), 3);
}

using DockerClientEngine = EngineTest;

TEST_F(DockerClientEngine, NegotiatesWithTheRealEngine) {
  // A version pinned in the environment would skip the negotiation under test.
  ScopedEnv env{{"DOCKER_API_VERSION", std::nullopt}};
  auto cli = DockerClient::create("");
  ASSERT_TRUE(cli.has_value());
  ASSERT_TRUE((*cli)->ping(Context::background()).has_value());
  auto v = (*cli)->apiVersion();
  // Versions are compared as text, which orders them correctly while the minor number has two
  // digits.
  EXPECT_TRUE(v >= "1.24" && v <= "1.45") << v;
}

TEST_F(DockerClientEngine, ClosingAnAttachUnblocksItsReader) {
  // The random part keeps runs on the same engine apart, and the final check can look for this
  // name alone.
  const std::string name = std::string(testing::kContainerPrefix) + "client-" + newUUID();
  const Context bg = Context::background();
  // With exec the sleep replaces the shell, so after "hi" the output stays open and silent until
  // the sleep ends or the container is removed.
  ContainerConfig config{.Image = testing::kBusyboxImage, .Cmd = {"sh", "-c", "echo hi; exec sleep 60"}};
  auto id = cli_->containerCreate(bg, name, config, {});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  ASSERT_TRUE(cli_->containerStart(bg, *id).has_value());
  auto conn = cli_->containerAttach(bg, *id);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();

  // The thread holds its own copy of the handle to the same connection, so closing it from the
  // test reaches the blocked read. A close may surface as an error or as zero bytes; both end the
  // loop and return what arrived.
  auto reader = std::async(std::launch::async, [conn = *conn] {
    std::string got;
    char buf[256];
    for (;;) {
      auto n = conn->read(buf, sizeof buf);
      if (!n || *n == 0) return got;
      got.append(buf, *n);
    }
  });
  // The frame of "hi" arrives, then the read blocks on the sleeping container.
  EXPECT_EQ(reader.wait_for(1s), std::future_status::timeout);
  (*conn)->close();
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  // Output is framed by eight bytes: stream 1 for standard output, three zeros, and the length 3
  // as a big-endian number. With "hi" and its newline that makes 11 bytes, given explicitly
  // because the zeros would otherwise end the string.
  EXPECT_EQ(reader.get(), std::string("\x01\0\0\0\0\0\0\x03hi\n", 11));
  // Removal needs force because the container is still sleeping.
  EXPECT_TRUE(cli_->containerRemove(bg, *id, {.force = true, .removeVolumes = true}).has_value());
  EXPECT_TRUE(testing::containersNamed(*cli_, name).empty());
}

}  // namespace
}  // namespace ombrel
