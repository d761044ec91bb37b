/*
 * Checks how ensureImage turns a pull policy into engine calls, what the user and the log are
 * told, and which error comes back. Most tests script a FakeEngine and compare the requests it
 * recorded, while a client for a dead engine covers a failed connection and the last test uses a
 * real engine. Capture redirects the log for as long as it lives, so it has to exist before the
 * call under test.
 */
#include "internal/executor/images.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/base/logger.h"
#include "common/base/text.h"
#include "support/engine_fixture.h"

namespace ombrel {
namespace {

using testing::FakeEngine;

// Collects the user-facing messages and the log lines of one call.
struct Capture {
  std::mutex mu;
  std::vector<std::string> messages;  // guarded by mu
  std::vector<std::string> logs;      // guarded by mu

  Capture() {
    // The prefix is 20 characters and the newline one more, hence size() - 21: a line of 50
    // characters leaves 29. A line shorter than the prefix would make substr throw.
    setLogSink([this](const std::string& line) {
      std::lock_guard lock(mu);
      // Drop the date and time prefix "YYYY/MM/DD HH:MM:SS " and the newline.
      logs.push_back(line.substr(20, line.size() - 21));
    });
  }
  // The sink holds `this`, so it must be taken out before the members go; a later log line would
  // otherwise write into a destroyed object.
  ~Capture() { setLogSink({}); }

  // The returned function refers to this object too, so the Capture must outlive its use.
  LogCallback callback() {
    return [this](const std::string& chunk, OutputStream stream, const std::string& artifactID) {
      std::lock_guard lock(mu);
      // The flags become suffixes, so comparing one string checks the text and its routing
      // together. "Pulling image: present:1 [notice]" also says that the chunk was not on stderr
      // and carried no artifact ID.
      messages.push_back(chunk + (isStderr(stream) ? " [err]" : "") + (isNotice(stream) ? " [notice]" : "") +
                         (artifactID.empty() ? "" : " [artifact]"));
    };
  }
};

// Recorded requests include the query, with the reference split at its tag, whereas the scripts
// below name the path alone.
const std::string kPullPresent = "POST /v1.41/images/create?fromImage=present&tag=1";
const std::string kPullAbsent = "POST /v1.41/images/create?fromImage=absent&tag=1";
const std::string kInspectPresent = "GET /v1.41/images/present:1/json";
const std::string kInspectAbsent = "GET /v1.41/images/absent:1/json";

TEST(EnsureImage, PolicyDecidesWhichCallsAreMade) {
  struct Case {
    const char* policy;
    const char* image;
    std::vector<std::string> wantRequests;
  };
  // Case and surrounding blanks don't matter, and an empty or blank policy acts as if-not-present.
  // "never" succeeds without asking the engine, even for an image that is absent.
  const Case cases[] = {
      {"never", "absent:1", {}},
      {" NEVER ", "absent:1", {}},
      {"always", "present:1", {kPullPresent}},
      {" Always ", "present:1", {kPullPresent}},
      {"if-not-present", "present:1", {kInspectPresent}},
      {"If-Not-Present", "absent:1", {kInspectAbsent, kPullAbsent}},
      {"", "absent:1", {kInspectAbsent, kPullAbsent}},
      {" \t", "present:1", {kInspectPresent}},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    // Only present:1 has a scripted inspection. The one for absent:1 finds no such answer, and
    // that is what leads on to the pull.
    engine.script("GET /v1.41/images/present:1/json", {200, "{}", {}});
    // The progress stream is not examined, so an error inside it does not fail the pull.
    engine.script("POST /v1.41/images/create", {200,
                                                R"({"status":"Pulling"})"
                                                "\n"
                                                R"({"error":"late failure"})",
                                                {}});
    DockerClient cli(*parseEngineHost(engine.host()), "1.41");
    Capture cap;
    auto st = ensureImage(cli, Context::background(), c.image, c.policy, cap.callback());
    EXPECT_TRUE(st.has_value()) << c.policy << ": " << (st ? "" : st.error().message());
    EXPECT_EQ(engine.requests(), c.wantRequests) << "policy '" << c.policy << "'";
    // A pull is the last request whenever there is one. The empty() check comes first because
    // back() needs an element, and "never" leaves none.
    const bool pulled = !c.wantRequests.empty() && c.wantRequests.back().starts_with("POST");
    const std::string image = c.image;
    std::vector<std::string> wantMessages, wantLogs;
    if (pulled) {
      wantMessages = {"Pulling image: " + image + " [notice]"};
      wantLogs = {"code-exec: pulling image " + image, "code-exec: image pulled " + image};
    }
    EXPECT_EQ(cap.messages, wantMessages) << c.policy;
    EXPECT_EQ(cap.logs, wantLogs) << c.policy;
  }
}

TEST(EnsureImage, UnknownPolicyQuotesItAsSetAndCallsNothing) {
  // "IfNotPresent" lacks the hyphens, " sometimes " shows that the message keeps the blanks, and
  // the last one holds a quotation mark for quote() to deal with.
  for (const char* policy : {"IfNotPresent", " sometimes ", "never!", "always\"x"}) {
    // With a dead engine, any call would end in a connection error, so getting the policy message
    // also shows that none came first.
    auto st = ensureImage(*testing::deadEngineClient(), Context::background(), "img:1", policy, nullptr);
    ASSERT_FALSE(st.has_value()) << policy;
    EXPECT_EQ(st.error().message(), "unknown pull policy: " + quote(policy));
  }
}

TEST(EnsureImage, PullFailuresComeBackUnchanged) {
  FakeEngine engine;
  engine.script("POST /v1.41/images/create", {500, R"({"message":"registry down"})", {}});
  DockerClient cli(*parseEngineHost(engine.host()), "1.41");
  Capture cap;
  auto st = ensureImage(cli, Context::background(), "absent:1", "if-not-present", cap.callback());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Error response from daemon: registry down");
  // The "image pulled" line is logged only after a success, so a failed pull leaves just the first
  // one.
  EXPECT_EQ(cap.logs, std::vector<std::string>{"code-exec: pulling image absent:1"});

  // No engine at all: the inspection fails, the pull is tried and its error returned.
  auto dead = ensureImage(*testing::deadEngineClient(), Context::background(), "img:1", "", nullptr);
  ASSERT_FALSE(dead.has_value());
  EXPECT_TRUE(dead.error().message().starts_with("Cannot connect to the Docker daemon")) << dead.error().message();

  // The context is canceled before the call, and the engine is still scripted to answer this pull
  // with a 500. The message therefore tells that the cancellation won.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto canceled = pullImage(cli, ctx, "absent:1", nullptr);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().message(), "context canceled");
}

using EnsureImageEngine = testing::EngineTest;

TEST_F(EnsureImageEngine, PresentImageIsNotPulledAndUnreachableRegistryFails) {
  Capture cap;
  // No message means no pull, since a pull announces itself to the callback first.
  ASSERT_TRUE(ensureImage(*cli_, Context::background(), testing::kBusyboxImage, "if-not-present", cap.callback()));
  EXPECT_TRUE(cap.messages.empty());

  // Nothing listens on port 1, so the engine's own error comes back at once.
  auto st = ensureImage(*cli_, Context::background(), "127.0.0.1:1/ombrel/none:1", "always", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("Error response from daemon: ")) << st.error().message();
}

}  // namespace
}  // namespace ombrel
