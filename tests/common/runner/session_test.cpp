// The runner's session against a real gRPC server on loopback: greeting,
// metadata, heartbeats, reconnection, the outbound queue and Stop.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "runner_fixture.h"
#include "support/scoped_env.h"
#include "support/test_tls.h"

namespace ombrel::testing {
namespace {

wire::Hello firstHello(const ControlServer& server, std::size_t stream) {
  EXPECT_TRUE(
      server.waitFor([&](const auto& recs) { return recs.size() > stream && !recs[stream].messages.empty(); }, kWait));
  auto recs = server.streams();
  if (recs.size() <= stream || recs[stream].messages.empty()) return {};
  EXPECT_TRUE(recs[stream].messages.front().has_hello()) << "the first message of a stream is the greeting";
  return recs[stream].messages.front().hello();
}

std::string currentUser() {
  passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

std::string currentHost() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(Session, HelloCarriesConfigurationIdentityAndVariables) {
  Session s;
  s.executor->specs = {
      {"CODE_LANGUAGE", "язык", true, "string"},
      {"   ", "blank names are not advertised", false, "string"},
      {" CODE_DEPS ", "", false, "json"},
      {"CODE_X", "", false, "Number"},  // unknown types go out as string
  };
  Config c = configFor(*s.server);
  c.Name = "runner-1";
  c.Tags = "a, b";
  c.Description = "desc";
  c.SessionTimeout = (1LL << 32) + 7;  // only the low 32 bits travel
  c.Temporary = true;
  s.start(c);

  const wire::Hello h = firstHello(*s.server, 0);
  EXPECT_EQ(h.connect_id(), "");
  EXPECT_EQ(h.runner_type(), "code");
  EXPECT_EQ(h.version(), "1.0.0");
  EXPECT_EQ(h.tags(), "a, b");
  EXPECT_EQ(h.description(), "desc");
  EXPECT_EQ(h.session_timeout_ms(), 7);
  EXPECT_EQ(h.concurrency(), 1);
  EXPECT_EQ(h.url(), c.URL);
  EXPECT_EQ(h.name(), "runner-1");
  EXPECT_TRUE(h.temporary());
  EXPECT_EQ(h.os(), "linux");
  EXPECT_EQ(h.hostname(), currentHost());
  EXPECT_EQ(h.username(), currentUser());
  ASSERT_EQ(h.variables_size(), 3);
  EXPECT_EQ(h.variables(0).name(), "CODE_LANGUAGE");
  EXPECT_EQ(h.variables(0).description(), "язык");
  EXPECT_TRUE(h.variables(0).required());
  EXPECT_EQ(h.variables(0).type(), wire::VARIABLE_TYPE_STRING);
  EXPECT_EQ(h.variables(1).name(), " CODE_DEPS ");
  EXPECT_EQ(h.variables(1).type(), wire::VARIABLE_TYPE_JSON);
  EXPECT_EQ(h.variables(2).type(), wire::VARIABLE_TYPE_STRING);
  EXPECT_TRUE(s.server->allMessages().front().message_id().empty());
}

TEST(Session, TokenUntaggedAndInsecureForms) {
  struct Case {
    std::string token;
    std::optional<std::string> authorization;  // metadata entry and Hello.token
    std::optional<bool> untagged;
    bool wantUntagged;
    bool httpsURL, insecure;  // an https URL reaches the plain server only when Insecure is set
  } cases[] = {
      {"", std::nullopt, std::nullopt, true, false, false},
      {" \t ", std::nullopt, true, true, false, false},
      {"  abc  ", "Service abc", false, false, false, false},
      {"Service xyz", "Service xyz", std::nullopt, true, true, true},
      {"  Service xyz ", "Service xyz", std::nullopt, true, false, true},
  };
  auto server = ControlServer::start({});
  std::size_t stream = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    Config cfg = configFor(*server);
    if (c.httpsURL) cfg.URL = "https://127.0.0.1:" + std::to_string(server->port());
    cfg.Token = c.token;
    cfg.Untagged = c.untagged;
    cfg.Insecure = c.insecure;
    auto runner = NewRunner(std::make_shared<FakeExecutor>(), "code", "1.0.0", cfg, fastOptions());
    runner->Start();
    const wire::Hello h = firstHello(*server, stream);
    runner->Stop();
    EXPECT_EQ(server->streams()[stream].authorization, c.authorization);
    EXPECT_EQ(h.token(), c.authorization.value_or(""));
    EXPECT_EQ(h.untagged(), c.wantUntagged);
    EXPECT_EQ(h.insecure(), c.insecure);
    stream = server->streams().size();
  }
}

TEST(Session, HeartbeatsFollowTheInterval) {
  constexpr std::ptrdiff_t kBeats = 8;
  Session s;
  auto opts = fastOptions();
  opts.heartbeatInterval = 60ms;
  s.start(configFor(*s.server), opts);
  ASSERT_TRUE(s.server->waitFor(
      [](const auto& recs) {
        return !recs.empty() && std::count_if(recs[0].messages.begin(), recs[0].messages.end(),
                                              [](const auto& m) { return m.has_heartbeat(); }) >= kBeats;
      },
      kWait));
  std::vector<std::int64_t> stampsMs;
  const auto recs = s.server->streams();
  for (const auto& m : recs[0].messages) {
    if (!m.has_heartbeat()) continue;
    EXPECT_TRUE(m.message_id().empty());
    stampsMs.push_back(m.heartbeat().time().seconds() * 1000 + m.heartbeat().time().nanos() / 1000000);
  }
  ASSERT_GE(std::ssize(stampsMs), kBeats);
  // Like a ticker: a late beat is followed by one on the grid, so single gaps
  // vary with the machine's load; their mean is the interval. A loop that does
  // not wait, or waits for the wrong interval, is far off either bound.
  for (std::size_t i = 1; i < stampsMs.size(); ++i) EXPECT_LE(stampsMs[i] - stampsMs[i - 1], 2000) << i;
  const double meanGap = double(stampsMs.back() - stampsMs.front()) / double(stampsMs.size() - 1);
  EXPECT_GE(meanGap, 40);
  EXPECT_LE(meanGap, 300);
}

TEST(Session, ReconnectDelaysGrowAndResetAfterAServerThatTalked) {
  LogCapture logs;
  Session s;
  s.server->refuseStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "not now"));
  auto opts = fastOptions();
  opts.reconnectBaseDelay = 50ms;
  opts.reconnectMaxDelay = 1s;
  s.start(configFor(*s.server), opts);

  ASSERT_TRUE(s.server->waitForCalls(5, kWait));
  auto recs = s.server->streams();
  const std::chrono::milliseconds want[] = {50ms, 100ms, 200ms, 400ms};
  for (std::size_t i = 1; i < 5; ++i) {
    const auto gap = recs[i].openedAt - recs[i - 1].openedAt;
    EXPECT_GE(gap, want[i - 1]) << "wait " << i;
    EXPECT_LT(gap, want[i - 1] + 300ms) << "wait " << i;  // room for a slow dial, not for a wrong step
  }
  EXPECT_GE(logs.count("gRPC stream disconnected: rpc error: code = Unavailable desc = not now"), 4u);

  // The next wait would be 800ms; a stream on which the server spoke resets it.
  s.server->acceptStreams();
  ASSERT_TRUE(s.server->waitForStreams(1, kWait));
  const std::size_t live = s.server->streams().size() - 1;
  wire::ServerToRunner ping;
  ping.mutable_telemetry_request()->set_request_id("sync");
  ASSERT_TRUE(s.server->send(ping));
  ASSERT_TRUE(s.server->waitForMessage([](const auto& m) { return m.has_telemetry_response(); }, kWait));
  s.server->refuseStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "again"));
  const auto endedAt = steady_clock::now();
  ASSERT_TRUE(s.server->endStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")));
  ASSERT_TRUE(s.server->waitForCalls(live + 3, kWait));
  recs = s.server->streams();
  EXPECT_LT(recs[live + 1].openedAt - endedAt, 400ms);
  EXPECT_GE(recs[live + 2].openedAt - recs[live + 1].openedAt, 100ms);  // and grows again from there
}

TEST(Session, ConnectIdIsKeptReplacedOrRefused) {
  LogCapture logs;
  Session s;
  s.start();
  const std::string a = "6f1c2a3b-0000-4000-8000-000000000001";
  const std::string b = "{6F1C2A3B-0000-4000-8000-000000000002}";
  auto ack = [](const std::string& id) {
    wire::ServerToRunner m;
    m.mutable_hello_ack()->set_connect_id(id);
    return m;
  };
  // The greeting must be out first: a stream that the server has already ended
  // refuses the greeting, and the runner then reads nothing from it.
  firstHello(*s.server, 0);
  ASSERT_TRUE(s.server->send(ack(a)));
  ASSERT_TRUE(s.server->send(ack(b)));
  ASSERT_TRUE(s.server->endStream());
  EXPECT_EQ(firstHello(*s.server, 1).connect_id(), b);  // kept as received

  ASSERT_TRUE(s.server->send(ack("not-a-uuid")));
  ASSERT_TRUE(s.server->send(ack("")));
  ASSERT_TRUE(s.server->endStream());
  EXPECT_EQ(firstHello(*s.server, 2).connect_id(), b);
  EXPECT_EQ(logs.count("Invalid connect_id format: "), 1u);
}

TEST(Session, ServerErrorsAndEmptyMessagesKeepTheStream) {
  LogCapture logs;
  Session s;
  s.start();
  ASSERT_TRUE(s.server->waitForStreams(1, kWait));
  wire::ServerToRunner empty;
  empty.set_message_id("only-an-id");
  wire::ServerToRunner err;
  err.mutable_error()->set_code(7);
  err.mutable_error()->set_message("bad");
  err.mutable_error()->set_details("more");
  wire::ServerToRunner beat;
  beat.mutable_heartbeat();
  ASSERT_TRUE(s.server->send(empty));
  ASSERT_TRUE(s.server->send(err));
  ASSERT_TRUE(s.server->send(beat));
  ASSERT_TRUE(s.server->send(assignment("6f1c2a3b-0000-4000-8000-0000000000aa")));
  ASSERT_TRUE(
      s.server->waitForMessage(statusIs("6f1c2a3b-0000-4000-8000-0000000000aa", wire::JOB_STATUS_COMPLETED), kWait));
  EXPECT_EQ(logs.count("server stream error: code=7 message=bad details=more"), 1u);
  EXPECT_EQ(s.server->streams().size(), 1u);
}

// Messages produced while no stream exists wait, in order, and follow the next
// greeting; none is lost or sent twice.
// Takes the server down, lets the blocked task go on, keeps it down for a few
// failed attempts, then brings it back and waits for the task's final status.
void finishTaskWhileDown(Session& s, const LogCapture& logs, Event& release, const std::string& id) {
  s.server->shutdown();
  ASSERT_TRUE(logs.waitFor("gRPC stream disconnected: "));
  release.set();
  ASSERT_TRUE(logs.waitFor("gRPC stream disconnected: ", 3));
  ASSERT_TRUE(s.server->restart());
  ASSERT_TRUE(s.server->waitForMessage(statusIs(id, wire::JOB_STATUS_COMPLETED), kWait));
}

TEST(Session, MessagesQueuedWhileDownFollowTheNextHello) {
  LogCapture logs;
  Session s;
  const std::string id = "6f1c2a3b-0000-4000-8000-0000000000b1";
  auto release = std::make_shared<Event>();
  s.executor->setBehaviour([release](const Context& ctx, const CommandRequest&, const LogCallback& cb) {
    cb("before\n", OutputStream::Stdout, "");
    waitAny({release.get(), &ctx.done()}, Clock::now() + kWait);
    for (int i = 0; i < 20; ++i)
      cb("after " + std::to_string(i) + "\n", i % 2 == 1 ? OutputStream::Stderr : OutputStream::Stdout, "");
    return CommandStatus{.Status = "completed", .Output = "out"};
  });
  s.start();
  ASSERT_TRUE(s.server->waitForStreams(1, kWait));
  ASSERT_TRUE(s.server->send(assignment(id)));
  ASSERT_TRUE(s.server->waitForMessage([](const auto& m) { return m.has_task_log(); }, kWait));

  ASSERT_NO_FATAL_FAILURE(finishTaskWhileDown(s, logs, *release, id));

  const auto recs = s.server->streams();
  ASSERT_GE(recs.size(), 2u);
  const auto& second = recs.back().messages;
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(second.front().has_hello());
  std::vector<std::string> data;
  std::set<std::string> ids;
  for (const auto& m : taskMessages(*s.server, id)) {
    EXPECT_TRUE(ids.insert(m.message_id()).second) << "sent twice: " << m.DebugString();
    if (m.has_task_log()) data.push_back(m.task_log().data());
  }
  ASSERT_EQ(data.size(), 21u);
  EXPECT_EQ(data[0], "before\n");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(data[static_cast<std::size_t>(i) + 1], "after " + std::to_string(i) + "\n");
  const auto all = taskMessages(*s.server, id);
  EXPECT_TRUE(all.back().has_task_status());  // the final status comes last
}

// The output of task `id` as the server received it: the task logs' data, in
// order, however it was split into messages.
std::string outputOf(const ControlServer& server, const std::string& id) {
  std::string out;
  for (const auto& m : taskMessages(server, id))
    if (m.has_task_log()) out += m.task_log().data();
  return out;
}

// The first `n` chunks of `chunk`, one after the other.
std::string chunks(const std::function<std::string(int)>& chunk, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += chunk(i);
  return out;
}

// Output far beyond the queue's memory limit, all of it made while the server
// is down, waits on disk and arrives whole and in order after the reconnect.
// A queue of 64 KiB in memory that spills to `dir`: a few messages fill it.
RunnerOptions spillingOptions(const std::string& dir) {
  RunnerOptions options = fastOptions();
  options.outboundMemoryLimit = std::size_t{64} << 10;
  options.spillDir = dir;
  return options;
}

TEST(Session, OutputBeyondTheMemoryLimitWaitsOnDiskWhileDown) {
  LogCapture logs;
  Session s;
  TempDir spill;
  const std::string id = "6f1c2a3b-0000-4000-8000-0000000000b2";
  constexpr int kChunks = 1024;  // 4 MiB against a limit of 64 KiB
  const auto chunk = [](int i) { return fmt::format("{:08d}", i) + std::string(4088, 'x'); };
  auto release = std::make_shared<Event>();
  s.executor->setBehaviour([&, release](const Context& ctx, const CommandRequest&, const LogCallback& cb) {
    waitAny({release.get(), &ctx.done()}, Clock::now() + kWait);
    for (int i = 0; i < kChunks; ++i) cb(chunk(i), OutputStream::Stdout, "");
    return CommandStatus{.Status = "completed"};
  });
  s.start(configFor(*s.server), spillingOptions(spill.path()));
  ASSERT_TRUE(s.server->waitForStreams(1, kWait));
  ASSERT_TRUE(s.server->send(assignment(id)));
  ASSERT_TRUE(s.server->waitForMessage(statusIs(id, wire::JOB_STATUS_RUN), kWait));

  ASSERT_NO_FATAL_FAILURE(finishTaskWhileDown(s, logs, *release, id));

  EXPECT_TRUE(outputOf(*s.server, id) == chunks(chunk, kChunks)) << "lost, doubled or out of order";
  EXPECT_TRUE(std::filesystem::is_empty(spill.path()));
  EXPECT_EQ(logs.count("Outbound queue"), 0u);
}

// Descriptors of this process open on a spill file in `dir`; the file itself
// is unlinked at once, so only /proc shows it.
int openSpillFiles(const std::string& dir) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(dir + "/ombrel-outbound-")) ++n;
  }
  return n;
}

bool waitForSpillFiles(const std::string& dir, int n) {
  for (const auto until = Clock::now() + kWait; Clock::now() < until;) {
    if (openSpillFiles(dir) == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A server that stops reading while the stream stays up: the runner's writes
// back up, the queue spills past its memory limit, and once the server reads
// again every byte arrives once and in order and the spill file is gone.
TEST(Session, OutputBehindAServerThatStopsReadingSpillsAndArrivesInOrder) {
  LogCapture logs;
  Session s;
  TempDir spill;
  const std::string id = "6f1c2a3b-0000-4000-8000-0000000000b3";
  const auto chunk = [](int i) { return fmt::format("{:08d}", i) + std::string(4088, 'y'); };
  constexpr int kAfterSpill = 1024;       // 4 MiB written behind the file once it exists
  constexpr int kMostChunks = 64 * 1024;  // 256 MiB: a bound, far past what transports buffer
  std::atomic<int> written = 0;
  Event wrote;
  s.executor->setBehaviour([&](const Context&, const CommandRequest&, const LogCallback& cb) {
    // Writes until the queue has spilled (the stream's buffers fill first),
    // then a good deal more, so that messages also come back from the file.
    int i = 0;
    for (; i < kMostChunks && (i % 16 != 0 || openSpillFiles(spill.path()) == 0); ++i)
      cb(chunk(i), OutputStream::Stdout, "");
    for (const int end = i + kAfterSpill; i < end; ++i) cb(chunk(i), OutputStream::Stdout, "");
    written = i;
    wrote.set();
    return CommandStatus{.Status = "completed"};
  });
  s.start(configFor(*s.server), spillingOptions(spill.path()));
  ASSERT_TRUE(s.server->waitForStreams(1, kWait));
  ASSERT_TRUE(s.server->waitForMessage(isHello, kWait));
  s.server->pauseReading();
  ASSERT_TRUE(s.server->send(assignment(id)));
  ASSERT_TRUE(s.executor->waitForCalls(1));
  ASSERT_TRUE(waitForSpillFiles(spill.path(), 1)) << "the queue never spilled";
  ASSERT_TRUE(wrote.waitFor(kWait));
  // At most the message whose read was under way when the pause came.
  EXPECT_LE(taskMessages(*s.server, id).size(), 1u) << "the server read on while paused";

  s.server->resumeReading();
  ASSERT_TRUE(s.server->waitForMessage(statusIs(id, wire::JOB_STATUS_COMPLETED), 4 * kWait));
  EXPECT_TRUE(outputOf(*s.server, id) == chunks(chunk, written.load())) << "lost, doubled or out of order";
  EXPECT_GT(written.load(), kAfterSpill);
  EXPECT_TRUE(waitForSpillFiles(spill.path(), 0)) << "the emptied spill file stays open";
  EXPECT_EQ(s.server->streams().size(), 1u) << "the stream was never dropped";
  EXPECT_EQ(logs.count("Outbound queue"), 0u);
}

// Numbered chunks of a streamed task, as the server should see them in the end.
std::string numberedChunk(int i) { return fmt::format("{:08d}", i) + std::string(4088, 'n'); }

// A task streams numbered chunks while the server is stopped and started again
// twice; returns how many it wrote. The server restarts once it has read some
// output each time, so the breaks fall while messages are in flight.
int streamThroughTwoRestarts(Session& s, const LogCapture& logs, const std::string& id) {
  constexpr int kChunks = 3000;  // about 12 MiB
  Event done;
  s.executor->setBehaviour([&](const Context& ctx, const CommandRequest&, const LogCallback& cb) {
    for (int i = 0; i < kChunks && !ctx.isDone(); ++i) cb(numberedChunk(i), OutputStream::Stdout, "");
    done.set();
    return CommandStatus{.Status = "completed"};
  });
  s.start();
  EXPECT_TRUE(s.server->waitForStreams(1, kWait));
  EXPECT_TRUE(s.server->send(assignment(id)));
  for (std::size_t round = 1; round <= 2; ++round) {
    // Bytes of output, since merging makes the count of messages vary.
    const auto received = [](const auto& recs) {
      std::size_t n = 0;
      for (const auto& r : recs)
        for (const auto& m : r.messages) n += m.task_log().data().size();
      return n;
    };
    // The first break waits until the runner has surely heard an
    // acknowledgement (the acknowledging server answers every message), since
    // before the first one it cannot know that the server acknowledges at all.
    const std::size_t before = received(s.server->streams());
    const std::size_t more = (round == 1 ? 256 : 50) * numberedChunk(0).size();
    EXPECT_TRUE(s.server->waitFor([&](const auto& recs) { return received(recs) >= before + more; }, 4 * kWait))
        << "round " << round;
    EXPECT_TRUE(s.server->restart());
    EXPECT_TRUE(logs.waitFor("gRPC stream disconnected: ", round));
  }
  EXPECT_TRUE(s.server->waitForMessage(statusIs(id, wire::JOB_STATUS_COMPLETED), 4 * kWait));
  EXPECT_TRUE(done.isSet());
  return kChunks;
}

// How many whole chunks the server kept for `id`, however merged; -1 when what
// it kept is not the chunks in order, once each.
int chunksInOrder(const ControlServer& server, const std::string& id) {
  const std::string got = outputOf(server, id);
  const int n = static_cast<int>(got.size() / numberedChunk(0).size());
  const bool inOrder = got == chunks(numberedChunk, n);
  EXPECT_TRUE(inOrder) << "lost, doubled or out of order";
  return inOrder ? n : -1;
}

// A server that acknowledges: what a break caught in flight comes again on the
// next stream, with its ID, and the server drops what it already had.
TEST(Session, WithAnAcknowledgingServerEveryChunkArrivesOnceThroughRestarts) {
  LogCapture logs;
  Session s;
  s.server = ControlServer::start({.acknowledge = true, .ackEvery = 1});
  ASSERT_TRUE(s.server);
  const std::string id = "6f1c2a3b-0000-4000-8000-0000000000c1";
  const int written = streamThroughTwoRestarts(s, logs, id);
  EXPECT_EQ(chunksInOrder(*s.server, id), written);
  EXPECT_EQ(logs.count("may not have reached the server"), 0u);
}

// A server that never acknowledges sees each message at most once, as before;
// the log says how much each break may have cost.
TEST(Session, WithoutAcknowledgementsNothingIsSentTwiceAndTheLogCountsWhatWasInFlight) {
  LogCapture logs;
  Session s;
  const std::string id = "6f1c2a3b-0000-4000-8000-0000000000c2";
  streamThroughTwoRestarts(s, logs, id);
  std::set<std::string> ids;
  for (const auto& m : s.server->allMessages()) {
    if (!m.message_id().empty()) {
      EXPECT_TRUE(ids.insert(m.message_id()).second) << "sent twice";
    }
  }
  EXPECT_GE(logs.count("written just before the stream ended may not have reached the server"), 2u);
  EXPECT_EQ(logs.count("will be sent again"), 0u);
}

// A task's output as runs of one stream: how it reads whatever the messages.
using Runs = std::vector<std::pair<wire::TaskStream, std::string>>;

void addToRuns(Runs& runs, wire::TaskStream stream, const std::string& data) {
  if (runs.empty() || runs.back().first != stream) runs.emplace_back(stream, "");
  runs.back().second += data;
}

// A frame of a task that writes to both streams: numbered, and on stderr in
// runs of one or two between long runs on stdout.
std::string mixedFrame(int i) { return fmt::format("{:08d}", i) + std::string(4088, 'm'); }
bool mixedOnStderr(int i) { return i % 64 == 10 || i % 97 == 20 || i % 97 == 21; }
OutputStream mixedStream(int i) { return mixedOnStderr(i) ? OutputStream::Stderr : OutputStream::Stdout; }
wire::TaskStream wireStream(int i) { return mixedOnStderr(i) ? wire::TASK_STREAM_STDERR : wire::TASK_STREAM_STDOUT; }

// A server that stops reading while a task writes to both streams: the
// backlog goes, once it reads again, as fewer and larger messages, with every
// byte once and in order, stdout and stderr interleaved as written; a notice
// of the runner in the middle still arrives as a message of its own.
TEST(Session, ABacklogArrivesInFewerMessagesWithTheStreamsInterleavedAsWritten) {
  Session s;
  const std::string id = "6f1c2a3b-0000-4000-8000-0000000000d1";
  // Written once the queue has backed up (the transport's buffers fill first;
  // a stream that still writes takes what waits as one message, so hundreds
  // waiting means it is stuck): 8 MiB in frames of 4 KiB.
  constexpr int kBacklogFrames = 2048;
  const std::string notice = "Uploading 1 artifact file(s)...";
  auto stats = std::make_shared<RunnerStats>();
  std::atomic<int> frames = 0;
  Runs want;
  Event wrote;
  s.executor->setBehaviour([&](const Context&, const CommandRequest&, const LogCallback& cb) {
    const auto write = [&](int i) {
      cb(mixedFrame(i), mixedStream(i), "");
      addToRuns(want, wireStream(i), mixedFrame(i));
    };
    int i = 0;
    for (; i < (1 << 16) && stats->outboundMessages.value() < 256; ++i) write(i);
    for (const int end = i + kBacklogFrames; i < end; ++i) {
      write(i);
      if (i == end - kBacklogFrames / 2) {
        cb(notice, OutputStream::StdoutNotice, "");
        addToRuns(want, wire::TASK_STREAM_STDOUT, notice);
      }
    }
    frames = i;
    wrote.set();
    return CommandStatus{.Status = "completed"};
  });
  RunnerOptions options = fastOptions();
  options.stats = stats;
  s.start(configFor(*s.server), options);
  ASSERT_TRUE(s.server->waitForMessage(isHello, kWait));
  s.server->pauseReading();
  ASSERT_TRUE(s.server->send(assignment(id)));
  ASSERT_TRUE(wrote.waitFor(kWait));
  s.server->resumeReading();
  ASSERT_TRUE(s.server->waitForMessage(statusIs(id, wire::JOB_STATUS_COMPLETED), 4 * kWait));

  Runs got;
  std::size_t messages = 0;
  bool noticeAlone = false;
  for (const auto& m : taskMessages(*s.server, id)) {
    if (!m.has_task_log()) continue;
    addToRuns(got, m.task_log().stream(), m.task_log().data());
    noticeAlone = noticeAlone || m.task_log().data() == notice;
    ++messages;
  }
  EXPECT_TRUE(got == want) << "lost, doubled, out of order or on the wrong stream";
  EXPECT_TRUE(noticeAlone) << "the notice was merged";
  // What went before the backlog at most one message a frame; the backlog in
  // at least eight times fewer.
  EXPECT_LE(messages, static_cast<std::size_t>(frames.load() - kBacklogFrames + kBacklogFrames / 8));
}

// A server that keeps up gets each frame as a message of its own, as written.
TEST(Session, AServerThatKeepsUpGetsOneMessagePerFrame) {
  Session s;
  const std::string id = "6f1c2a3b-0000-4000-8000-0000000000d2";
  constexpr int kFrames = 40;
  const auto logsOf = [&](const std::vector<ControlServer::StreamRecord>& recs) {
    std::size_t n = 0;
    for (const auto& r : recs)
      for (const auto& m : r.messages) n += m.has_task_log() && m.task_log().task_id() == id ? 1 : 0;
    return n;
  };
  s.executor->setBehaviour([&](const Context&, const CommandRequest&, const LogCallback& cb) {
    for (int i = 0; i < kFrames; ++i) {
      cb(mixedFrame(i), mixedStream(i), "");
      if (!s.server->waitFor([&](const auto& recs) { return logsOf(recs) > static_cast<std::size_t>(i); }, kWait))
        break;
    }
    return CommandStatus{.Status = "completed"};
  });
  s.start();
  ASSERT_TRUE(s.server->waitForStreams(1, kWait));
  ASSERT_TRUE(s.server->send(assignment(id)));
  ASSERT_TRUE(s.server->waitForMessage(statusIs(id, wire::JOB_STATUS_COMPLETED), kWait));
  int i = 0;
  for (const auto& m : taskMessages(*s.server, id)) {
    if (!m.has_task_log()) continue;
    EXPECT_EQ(m.task_log().stream(), wireStream(i));
    EXPECT_TRUE(m.task_log().data() == mixedFrame(i)) << "message " << i;
    ++i;
  }
  EXPECT_EQ(i, kFrames);
}

// With the server away, a task writes three times the queue's cap: it is held
// back at the cap (memory and spill together stay within it), and once the
// server returns every byte arrives, in order.
TEST(Session, OutputWaitsAtTheOutboundLimitAndLosesNothing) {
  LogCapture logs;
  Session s;
  TempDir spill;
  const std::string id = "6f1c2a3b-0000-4000-8000-0000000000c3";
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  constexpr int kChunks = 3 * 256;  // 3 MiB of 4 KiB chunks
  auto stats = std::make_shared<RunnerStats>();
  std::atomic<std::int64_t> mostHeld = 0;
  auto release = std::make_shared<Event>();
  s.executor->setBehaviour([&, release](const Context& ctx, const CommandRequest&, const LogCallback& cb) {
    waitAny({release.get(), &ctx.done()}, Clock::now() + kWait);
    for (int i = 0; i < kChunks; ++i) {
      cb(numberedChunk(i), OutputStream::Stdout, "");
      mostHeld = std::max(mostHeld.load(), stats->outboundBytes.value());
    }
    return CommandStatus{.Status = "completed"};
  });
  RunnerOptions options = spillingOptions(spill.path());
  options.outboundLimit = kLimit;
  options.stats = stats;
  s.start(configFor(*s.server), options);
  ASSERT_TRUE(s.server->waitForStreams(1, kWait));
  ASSERT_TRUE(s.server->send(assignment(id)));
  ASSERT_TRUE(s.server->waitForMessage(statusIs(id, wire::JOB_STATUS_RUN), kWait));
  s.server->shutdown();
  ASSERT_TRUE(logs.waitFor("gRPC stream disconnected: "));
  release->set();
  // Held back: the queue fills to the cap, and the task waits there.
  const auto full = [&] { return stats->snapshot().outboundFullMicroseconds > 0; };
  for (const auto until = Clock::now() + kWait; !full() && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(full()) << "the task never waited at the cap; held " << stats->outboundBytes.value() << " most "
                      << mostHeld.load();
  EXPECT_GE(stats->outboundBytes.value(), static_cast<std::int64_t>(kLimit));
  ASSERT_TRUE(s.server->restart());
  ASSERT_TRUE(s.server->waitForMessage(statusIs(id, wire::JOB_STATUS_COMPLETED), 4 * kWait));
  EXPECT_EQ(chunksInOrder(*s.server, id), kChunks);
  // One chunk may go in past the cap: the one that met it.
  EXPECT_LE(mostHeld.load(), static_cast<std::int64_t>(kLimit + 8192));
}

TEST(Session, StopDuringAReconnectWaitEndsAtOnce) {
  LogCapture logs;
  Session s;
  s.server->refuseStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no"));
  auto opts = fastOptions();
  opts.reconnectBaseDelay = 1h;
  s.start(configFor(*s.server), opts);
  ASSERT_TRUE(logs.waitFor("gRPC stream disconnected: "));
  const auto before = steady_clock::now();
  s.runner->Stop();
  EXPECT_LT(steady_clock::now() - before, 2s);
  EXPECT_EQ(logs.count("gRPC stream disconnected: "), 1u);
  EXPECT_EQ(s.server->streams().size(), 1u);
}

TEST(Session, StopDuringALiveStreamLogsOneDisconnect) {
  LogCapture logs;
  Session s;
  s.start();
  ASSERT_TRUE(s.server->waitForStreams(1, kWait));
  firstHello(*s.server, 0);
  const auto before = steady_clock::now();
  s.runner->Stop();
  EXPECT_LT(steady_clock::now() - before, 2s);
  const auto lines = logs.matching("gRPC stream disconnected: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("code = Canceled"), std::string::npos) << lines[0];
  EXPECT_TRUE(s.server->waitFor([](const auto& recs) { return recs[0].ended; }, kWait));
  EXPECT_EQ(s.server->streams().size(), 1u);
}

TEST(Session, BadUrlsAreLoggedAndRetried) {
  struct Case {
    std::string url, line;
  } cases[] = {
      {"  ", "gRPC stream disconnected: url is empty"},
      {"https://", "gRPC stream disconnected: invalid url: missing host"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Config cfg;
    cfg.URL = c.url;
    cfg.Concurrency = 1;
    auto runner = NewRunner(std::make_shared<FakeExecutor>(), "code", "1.0.0", cfg, fastOptions());
    runner->Start();
    EXPECT_TRUE(logs.waitFor(c.line, 2)) << c.url;
    runner->Stop();
  }
}

// The CA of a test is trusted only through SSL_CERT_FILE.
TEST(Session, TlsVerifiesTheServerAgainstTheNamedCA) {
  const auto tls = TestTls::create();
  auto server = ControlServer::start({0, tls.certPem, tls.keyPem});
  ASSERT_NE(server, nullptr);
  Config cfg = configFor(*server);
  ASSERT_TRUE(cfg.URL.starts_with("https://localhost:"));

  {
    LogCapture logs;
    unsetenv("SSL_CERT_FILE");
    auto runner = NewRunner(std::make_shared<FakeExecutor>(), "code", "1.0.0", cfg, fastOptions());
    runner->Start();
    EXPECT_TRUE(logs.waitFor("gRPC stream disconnected: rpc error: code = Unavailable", 2));
    runner->Stop();
    EXPECT_EQ(server->streams().size(), 0u);
    const std::string port = std::to_string(server->port());
    EXPECT_GE(logs.count("Connected to runner stream endpoint: https://localhost:" + port +
                         "/api/v1/runner-stream (target=localhost:" + port + " insecure=false)"),
              1u);
  }
  {
    setenv("SSL_CERT_FILE", tls.caFile.c_str(), 1);
    auto runner = NewRunner(std::make_shared<FakeExecutor>(), "code", "1.0.0", cfg, fastOptions());
    runner->Start();
    const wire::Hello h = firstHello(*server, 0);
    runner->Stop();
    unsetenv("SSL_CERT_FILE");
    EXPECT_FALSE(h.insecure());
  }
}

// A URL without "://" is taken as https, whether its host is a name or an address.
TEST(Session, UrlWithoutASchemeUsesTls) {
  const auto tls = TestTls::create();
  auto server = ControlServer::start({0, tls.certPem, tls.keyPem});
  ASSERT_NE(server, nullptr);
  ScopedEnv env{{"SSL_CERT_FILE", tls.caFile}};
  std::size_t stream = 0;
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    LogCapture logs;
    Config cfg = configFor(*server);
    cfg.URL = host + ":" + std::to_string(server->port());
    auto runner = NewRunner(std::make_shared<FakeExecutor>(), "code", "1.0.0", cfg, fastOptions());
    runner->Start();
    // This server speaks only TLS: a greeting that arrives came encrypted.
    const wire::Hello h = firstHello(*server, stream++);
    runner->Stop();
    EXPECT_EQ(h.url(), cfg.URL);
    EXPECT_GE(logs.count("Connected to runner stream endpoint: https://" + cfg.URL +
                         "/api/v1/runner-stream (target=" + cfg.URL + " insecure=false)"),
              1u);
  }
}

}  // namespace
}  // namespace ombrel::testing
