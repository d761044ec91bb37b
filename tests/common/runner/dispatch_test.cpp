// Task dispatch through a real stream: validation, the bounded queue, stops,
// time-outs, duplicates, output reporting and telemetry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/base/uuid.h"
#include "runner_fixture.h"

namespace ombrel::testing {
namespace {

std::vector<wire::JobStatus> statuses(const ControlServer& server, const std::string& task) {
  std::vector<wire::JobStatus> out;
  for (const auto& m : taskMessages(server, task))
    if (m.has_task_status()) out.push_back(m.task_status().status());
  return out;
}

// Waits until `n` statuses `st` of `task` have arrived.
bool waitForStatuses(const ControlServer& server, const std::string& task, wire::JobStatus st, std::size_t n,
                     Clock::duration timeout) {
  const auto is = statusIs(task, st);
  return server.waitFor(
      [&](const std::vector<ControlServer::StreamRecord>& recs) {
        std::size_t seen = 0;
        for (const auto& r : recs) seen += static_cast<std::size_t>(std::ranges::count_if(r.messages, is));
        return seen >= n;
      },
      timeout);
}

wire::TaskStatus finalStatus(const ControlServer& server, const std::string& task) {
  auto msgs = taskMessages(server, task);
  return msgs.empty() ? wire::TaskStatus{} : msgs.back().task_status();
}

// Sends a telemetry request and waits for the answer that carries its ID.
wire::TelemetryResponse telemetry(ControlServer& server, const std::string& requestID) {
  wire::ServerToRunner req;
  req.mutable_telemetry_request()->set_request_id(requestID);
  const auto answered = [&](const wire::RunnerToServer& m) {
    return m.has_telemetry_response() && m.telemetry_response().request_id() == requestID;
  };
  const auto before = std::ranges::count_if(server.allMessages(), answered);
  EXPECT_TRUE(server.send(req));
  std::optional<wire::TelemetryResponse> got;
  server.waitFor(
      [&](const auto& recs) {
        std::ptrdiff_t seen = 0;
        for (const auto& r : recs) {
          for (const auto& m : r.messages) {
            if (answered(m) && ++seen > before) got = m.telemetry_response();
          }
        }
        return got.has_value();
      },
      kWait);
  EXPECT_TRUE(got.has_value()) << "no answer to " << requestID;
  return got.value_or(wire::TelemetryResponse{});
}

// The worker clears a stop marker just after it sends "stopped", so counts
// settle a moment after the status arrives: ask again until they do.
wire::TelemetryResponse settledTelemetry(ControlServer& server,
                                         const std::function<bool(const wire::TelemetryResponse&)>& settled) {
  wire::TelemetryResponse t;
  const auto until = Clock::now() + kWait;
  for (int i = 0; Clock::now() < until; ++i) {
    t = telemetry(server, "settle-" + std::to_string(i));
    if (settled(t)) break;
  }
  return t;
}

const std::string kA = "6f1c2a3b-0000-4000-8000-00000000000a";
const std::string kB = "6f1c2a3b-0000-4000-8000-00000000000b";
const std::string kC = "6f1c2a3b-0000-4000-8000-00000000000c";
const std::string kD = "6f1c2a3b-0000-4000-8000-00000000000d";
const std::string kE = "6f1c2a3b-0000-4000-8000-00000000000e";

struct DispatchTest : ::testing::Test {
  void SetUp() override {
    RunnerOptions options = fastOptions();
    options.stats = stats;
    s.start(config(), options);
    ASSERT_TRUE(s.server->waitForStreams(1, kWait));
  }
  virtual Config config() { return configFor(*s.server); }
  void send(const wire::ServerToRunner& m) { ASSERT_TRUE(s.server->send(m)); }
  void waitStatus(const std::string& id, wire::JobStatus st, Clock::duration timeout = kWait) {
    ASSERT_TRUE(s.server->waitForMessage(statusIs(id, st), timeout)) << id << " " << st;
  }

  LogCapture logs;
  std::shared_ptr<RunnerStats> stats = std::make_shared<RunnerStats>();
  Session s;
};

TEST_F(DispatchTest, OnlyValidAssignmentsRunAndKeepTheirIdAsSent) {
  const std::string hex32 = "6F1C2A3B000040008000000000000001";
  const std::string urn = "URN:UUID:6f1c2a3b-0000-4000-8000-000000000002";
  // Ignored without a word to the server, each logged with its reason.
  struct Case {
    std::string id, command, logged;
  } invalid[] = {
      {"", "echo", "empty task ID"},
      {"not-a-uuid", "echo", "task ID \"not-a-uuid\" is not a valid UUID"},
      {"6f1c2a3b-0000-4000-8000-00000000000", "echo",
       "task ID \"6f1c2a3b-0000-4000-8000-00000000000\" is not a valid UUID"},
      {"x\n2026/12/16 22:00:00 forged", "echo", "task ID \"x\\n2026/12/16 22:00:00 forged\" is not a valid UUID"},
      {kA, "", "task " + kA + " has no code"},
  };
  for (const auto& c : invalid) send(assignment(c.id, c.command));

  auto valid = assignment(hex32, "print(1)");
  auto* var = valid.mutable_task_assignment()->add_variables();
  var->set_name(" CODE_LANGUAGE");
  var->mutable_value()->set_number_value(3);
  send(valid);
  send(assignment(urn));
  waitStatus(urn, wire::JOB_STATUS_COMPLETED);

  EXPECT_EQ(s.executor->calledIDs(), (std::vector<std::string>{hex32, urn}));
  const auto first = s.executor->calls().front();
  EXPECT_EQ(first.Command, "print(1)");
  ASSERT_EQ(first.Variables.size(), 1u);
  EXPECT_EQ(first.Variables[0].Name, " CODE_LANGUAGE");
  EXPECT_EQ(first.Variables[0].value, Value{3.0});
  EXPECT_EQ(statuses(*s.server, hex32), (std::vector{wire::JOB_STATUS_RUN, wire::JOB_STATUS_COMPLETED}));
  for (const auto& m : s.server->allMessages()) {
    if (m.has_task_status()) {
      EXPECT_TRUE(m.task_status().task_id() == hex32 || m.task_status().task_id() == urn);
    }
  }
  EXPECT_EQ(logs.count("Executing command: \"print(1)\" (ID: " + hex32 + ")"), 1u);
  for (const auto& c : invalid) {
    EXPECT_EQ(logs.count("Ignored task assignment: " + c.logged + "\n"), 1u) << c.logged;
  }
  EXPECT_EQ(logs.count("forged"), 1u) << "one line, the ignored assignment's";
}

// Code is written into the log on one line, escaped as Go's %q does, so that
// no line of the runner's log comes from a task.
TEST_F(DispatchTest, CodeInTheLogIsEscapedOntoOneLine) {
  struct Case {
    std::string code, shown;
  } cases[] = {
      {"print(1)\n2026/12/16 22:00:00 Shutdown complete", R"q("print(1)\n2026/12/16 22:00:00 Shutdown complete")q"},
      {"a\r\tb \"q\" \\ \x1b[31m\x7f", R"q("a\r\tb \"q\" \\ \x1b[31m\x7f")q"},
      {"\u2028 and \u0085 break lines too", R"q("\u2028 and \u0085 break lines too")q"},
      {"print('привет, 世界')", R"q("print('привет, 世界')")q"},
  };
  for (const auto& c : cases) {
    const std::string id = newUUID();
    send(assignment(id, c.code));
    waitStatus(id, wire::JOB_STATUS_COMPLETED);
    const auto lines = logs.matching("(ID: " + id + ")");
    ASSERT_EQ(lines.size(), 1u) << c.shown;
    EXPECT_EQ(lines[0].substr(20), "Executing command: " + c.shown + " (ID: " + id + ")\n");
    EXPECT_EQ(std::ranges::count(lines[0], '\n'), 1) << lines[0];
  }
  EXPECT_EQ(logs.count("Shutdown complete"), 1u);
}

TEST_F(DispatchTest, OutputArtifactsAndFinalStatusAreReportedInOrder) {
  s.executor->setBehaviour([](const Context&, const CommandRequest&, const LogCallback& cb) {
    cb("out 1", OutputStream::Stdout, "");
    cb("err 1", OutputStream::Stderr, "");
    cb("", OutputStream::Stdout, "   ");  // nothing to report
    cb("zipped", OutputStream::StdoutNotice, "art-7");
    cb("", OutputStream::Stdout, " art-8 ");
    return CommandStatus{
        .JobID = "job", .Status = "failed", .Output = "all output", .Error = "exit status 2", .ArtifactID = "art-8"};
  });
  send(assignment(kA));
  waitStatus(kA, wire::JOB_STATUS_FAILED);

  struct Want {
    bool isLog;
    std::string text;  // data of a log, artifact ID of a status
    int kind;          // stream of a log, status of a status
  } want[] = {
      {false, "", wire::JOB_STATUS_RUN},         {true, "out 1", wire::TASK_STREAM_STDOUT},
      {true, "err 1", wire::TASK_STREAM_STDERR}, {true, "zipped", wire::TASK_STREAM_STDOUT},
      {false, "art-7", wire::JOB_STATUS_RUN},    {false, " art-8 ", wire::JOB_STATUS_RUN},
      {false, "art-8", wire::JOB_STATUS_FAILED},
  };
  const auto msgs = taskMessages(*s.server, kA);
  ASSERT_EQ(msgs.size(), std::size(want));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& m = msgs[i];
    EXPECT_EQ(m.message_id().size(), 36u);
    EXPECT_TRUE(isValidUUID(m.message_id()));
    EXPECT_TRUE(ids.insert(m.message_id()).second);
    ASSERT_EQ(m.has_task_log(), want[i].isLog);
    if (want[i].isLog) {
      EXPECT_EQ(m.task_log().data(), want[i].text);
      EXPECT_EQ(m.task_log().stream(), want[i].kind);
      EXPECT_TRUE(m.task_log().has_time());
    } else {
      EXPECT_EQ(m.task_status().artifact_id(), want[i].text);
      EXPECT_EQ(m.task_status().status(), want[i].kind);
      EXPECT_TRUE(m.task_status().has_time());
    }
  }
  const auto& last = msgs.back().task_status();
  EXPECT_EQ(last.output(), "all output");
  EXPECT_EQ(last.error(), "exit status 2");
  EXPECT_EQ(msgs.front().task_status().output(), "");
  EXPECT_EQ(telemetry(*s.server, "t").tasks_failed(), 1);
}

TEST_F(DispatchTest, ExecutorExceptionFailsTheTask) {
  s.executor->setBehaviour([](const Context&, const CommandRequest&, const LogCallback&) -> CommandStatus {
    throw std::runtime_error("engine exploded");
  });
  send(assignment(kA));
  waitStatus(kA, wire::JOB_STATUS_FAILED);
  EXPECT_EQ(finalStatus(*s.server, kA).error(), "engine exploded");
  send(assignment(kB));  // the worker survived
  waitStatus(kB, wire::JOB_STATUS_FAILED);
}

// One worker: a queue of two beside the executing task; the next is refused at
// once with a final "failed" status, until a worker takes one.
TEST_F(DispatchTest, FullQueueRejectsAssignmentsWithAFailedStatus) {
  std::map<std::string, std::shared_ptr<Event>> release;
  for (const auto& id : {kA, kB, kC, kD, kE}) release[id] = std::make_shared<Event>();
  s.executor->setBehaviour([release](const Context& ctx, const CommandRequest& req, const LogCallback&) {
    waitAny({release.at(req.CommandID).get(), &ctx.done()}, Clock::now() + kWait);
    return CommandStatus{.Status = "completed"};
  });
  send(assignment(kA));
  ASSERT_TRUE(s.executor->waitForCalls(1));
  send(assignment(kB));
  send(assignment(kC));
  send(assignment(kD));  // refused
  waitStatus(kD, wire::JOB_STATUS_FAILED);
  const auto refused = finalStatus(*s.server, kD);
  EXPECT_EQ(refused.error(), "task rejected: the runner's queue is full (1 running, 2 waiting)");
  EXPECT_EQ(refused.output() + refused.artifact_id(), "");
  EXPECT_EQ(statuses(*s.server, kD), std::vector{wire::JOB_STATUS_FAILED});
  EXPECT_EQ(logs.count("Task " + kD + " rejected: the runner's queue is full (1 running, 2 waiting)\n"), 1u);
  auto t = telemetry(*s.server, "q");
  EXPECT_EQ(t.tasks_running(), 1);
  EXPECT_EQ(t.tasks_queued(), 2);
  EXPECT_EQ(t.tasks_total(), 1) << "telemetry counts the tasks a worker took";
  EXPECT_EQ(t.tasks_failed(), 0);
  auto figures = stats->snapshot();
  EXPECT_EQ(figures.tasksRejectedQueueFull, 1);
  EXPECT_EQ(figures.tasksFailed, 1);
  EXPECT_EQ(figures.tasksQueued, 2);
  // Repeats of the running task and of a waiting one are no new tasks: a
  // failed status would contradict the one their copies send.
  send(assignment(kA));
  send(assignment(kB));
  ASSERT_TRUE(logs.waitFor("is queued or running already", 2));
  EXPECT_EQ(logs.count("Ignored task assignment: task " + kA + " is queued or running already\n"), 1u);
  EXPECT_EQ(statuses(*s.server, kA), std::vector{wire::JOB_STATUS_RUN});
  EXPECT_EQ(stats->snapshot().tasksRejectedQueueFull, 1);

  release[kA]->set();
  ASSERT_TRUE(s.executor->waitForCalls(2));
  send(assignment(kE));  // room again
  for (const auto& id : {kB, kC, kE}) release[id]->set();
  waitStatus(kE, wire::JOB_STATUS_COMPLETED);
  EXPECT_EQ(s.executor->calledIDs(), (std::vector<std::string>{kA, kB, kC, kE}));
  EXPECT_EQ(stats->snapshot().tasksRejectedQueueFull, 1);
}

TEST_F(DispatchTest, StopBeforeExecutionReportsStoppedWithoutRunning) {
  auto release = std::make_shared<Event>();
  s.executor->setBehaviour(blockUntilReleasedOrDone(release, {"", "completed", "", "", ""}));
  send(assignment(kA));
  ASSERT_TRUE(s.executor->waitForCalls(1));
  send(assignment(kB));
  send(stopTask(kB));  // queued
  auto t = telemetry(*s.server, "m");
  EXPECT_EQ(t.tasks_running(), 1);  // a stop mark is not a running task
  EXPECT_EQ(t.tasks_queued(), 1);

  release->set();
  waitStatus(kB, wire::JOB_STATUS_STOPPED);
  EXPECT_EQ(statuses(*s.server, kB), std::vector{wire::JOB_STATUS_STOPPED});
  const auto st = finalStatus(*s.server, kB);
  EXPECT_EQ(st.output() + st.error() + st.artifact_id(), "");
  EXPECT_EQ(s.executor->calledIDs(), std::vector<std::string>{kA});
  t = telemetry(*s.server, "after");
  EXPECT_EQ(t.tasks_running(), 0);
  EXPECT_EQ(t.tasks_total(), 2);
  EXPECT_EQ(t.tasks_failed(), 0);

  send(assignment(kB));  // a stop is consumed once: the same ID runs when sent again
  waitStatus(kB, wire::JOB_STATUS_COMPLETED);
}

// Stops that cross the final status on the wire, or name nothing known, change
// nothing: the runner stays idle and a later task with that ID runs.
TEST_F(DispatchTest, StopOfAnUnknownOrFinishedTaskChangesNothing) {
  send(assignment(kA));
  waitStatus(kA, wire::JOB_STATUS_COMPLETED);
  for (const auto& id : {kA, kC, std::string("not-a-uuid")}) send(stopTask(id));
  ASSERT_TRUE(logs.waitFor("which is not queued or running", 3));
  EXPECT_EQ(logs.count("Stop requested for task " + kA + ", which is not queued or running"), 1u);
  EXPECT_EQ(logs.count("Stop requested for task \"not-a-uuid\", which is not queued or running"), 1u);

  const auto t = telemetry(*s.server, "idle");
  EXPECT_EQ(t.tasks_running(), 0);
  EXPECT_EQ(t.status(), wire::RUNNER_STATUS_IDLE);
  send(assignment(kC));
  waitStatus(kC, wire::JOB_STATUS_COMPLETED);
  EXPECT_EQ(statuses(*s.server, kC), (std::vector{wire::JOB_STATUS_RUN, wire::JOB_STATUS_COMPLETED}));
}

// A stop finds its task whatever textual form of the ID it uses; messages keep
// the form of the assignment.
TEST_F(DispatchTest, StopMatchesTheTaskInAnyIdForm) {
  s.executor->setBehaviour(blockUntilReleasedOrDone(std::make_shared<Event>(), {"", "completed", "", "", ""}));
  const std::string assigned = "6F1C2A3B000040008000000000000001";
  const std::string forms[] = {"{6f1c2a3b-0000-4000-8000-000000000001}",
                               "urn:uuid:6F1C2A3B-0000-4000-8000-000000000001"};
  std::size_t round = 0;
  for (const auto& stopForm : forms) {
    SCOPED_TRACE(stopForm);
    ++round;
    send(assignment(assigned));
    ASSERT_TRUE(s.executor->waitForCalls(round));
    send(stopTask(stopForm));
    ASSERT_TRUE(waitForStatuses(*s.server, assigned, wire::JOB_STATUS_STOPPED, round, kWait));
  }
  for (const auto& m : s.server->allMessages()) {
    if (m.has_task_status()) {
      EXPECT_EQ(m.task_status().task_id(), assigned);
    }
  }
}

TEST_F(DispatchTest, StopOfAnExecutingTaskCancelsItAndKeepsItsOutput) {
  s.executor->setBehaviour([](const Context& ctx, const CommandRequest&, const LogCallback&) {
    ctx.done().waitFor(kWait);
    return CommandStatus{.Status = "failed",
                         .Output = "partial",
                         .Error = ctx.err() ? ctx.err()->message() : "not cancelled",
                         .ArtifactID = "art-1"};
  });
  send(assignment(kA));
  ASSERT_TRUE(s.executor->waitForCalls(1));
  send(stopTask(kA));
  waitStatus(kA, wire::JOB_STATUS_STOPPED);
  const auto st = finalStatus(*s.server, kA);
  EXPECT_EQ(st.error(), "");
  EXPECT_EQ(st.output(), "partial");
  EXPECT_EQ(st.artifact_id(), "art-1");
  const auto t = telemetry(*s.server, "x");
  EXPECT_EQ(t.tasks_failed(), 1);  // counted from what the executor returned
  EXPECT_EQ(t.tasks_running(), 0);
}

template <std::int64_t TaskTimeoutMs, std::int64_t Workers>
struct ConfiguredTest : DispatchTest {
  Config config() override {
    Config c = configFor(*s.server);
    c.TaskTimeout = TaskTimeoutMs;
    c.Concurrency = Workers;
    return c;
  }
};

using TimeoutTest = ConfiguredTest<150, 1>;
// Two workers, so that a repeated ID is taken while the first run executes.
using TwoWorkersTest = ConfiguredTest<0, 2>;
using FourWorkersTest = ConfiguredTest<0, 4>;

TEST_F(TimeoutTest, ADeadlineOverridesTheExecutorsFailureAndDropsItsArtifact) {
  s.executor->setBehaviour([](const Context& ctx, const CommandRequest&, const LogCallback&) {
    ctx.done().waitFor(kWait);
    return CommandStatus{.Status = "failed", .Output = "half done", .Error = "killed", .ArtifactID = "art-2"};
  });
  send(assignment(kA));
  waitStatus(kA, wire::JOB_STATUS_FAILED);
  const auto st = finalStatus(*s.server, kA);
  EXPECT_EQ(st.error(),
            "Задача прервана: превышен лимит времени выполнения 150ms (задаётся переменной TASK_TIMEOUT на раннере, в "
            "миллисекундах).");
  EXPECT_EQ(st.output(), "half done");
  // A time limit never carries an artifact.
  EXPECT_EQ(st.artifact_id(), "");
  EXPECT_EQ(logs.count("Task " + kA + " exceeded execution timeout 150ms"), 1u);
}

// The executor decides completion when the program and its artifacts are
// done; what came after (its clean-up) running past the deadline changes nothing.
TEST_F(TimeoutTest, ACompletedTaskStaysCompletedWhenTheDeadlinePassesAfter) {
  s.executor->setBehaviour([](const Context& ctx, const CommandRequest&, const LogCallback&) {
    ctx.done().waitFor(kWait);
    return CommandStatus{.Status = "completed", .Output = "all done", .ArtifactID = "art-2"};
  });
  send(assignment(kA));
  waitStatus(kA, wire::JOB_STATUS_COMPLETED);
  const auto st = finalStatus(*s.server, kA);
  EXPECT_EQ(st.error(), "");
  EXPECT_EQ(st.artifact_id(), "art-2");
  EXPECT_EQ(logs.count("Task " + kA + " exceeded execution timeout 150ms"), 0u);
  EXPECT_EQ(telemetry(*s.server, "t").tasks_failed(), 0);
}

// An executor that says what the deadline cut short keeps its own words.
TEST_F(TimeoutTest, AnExplainedDeadlineKeepsTheExecutorsError) {
  s.executor->setBehaviour([](const Context& ctx, const CommandRequest&, const LogCallback&) {
    ctx.done().waitFor(kWait);
    return CommandStatus{.Status = "failed",
                         .Output = "all done",
                         .Error = "time limit exceeded while collecting artifacts",
                         .timeLimitExplained = true};
  });
  send(assignment(kA));
  waitStatus(kA, wire::JOB_STATUS_FAILED);
  const auto st = finalStatus(*s.server, kA);
  EXPECT_EQ(st.error(), "time limit exceeded while collecting artifacts");
  EXPECT_EQ(st.output(), "all done");
  EXPECT_EQ(st.artifact_id(), "");
  EXPECT_EQ(logs.count("Task " + kA + " exceeded execution timeout 150ms"), 1u);
  EXPECT_EQ(telemetry(*s.server, "t").tasks_failed(), 1);
}

TEST_F(TwoWorkersTest, RepeatedIdIsDroppedWhileExecutingAndRunsAgainAfter) {
  auto release = std::make_shared<Event>();
  s.executor->setBehaviour([release](const Context&, const CommandRequest&, const LogCallback&) {
    release->waitFor(kWait);
    return CommandStatus{.Status = "completed"};
  });
  send(assignment(kA));
  ASSERT_TRUE(s.executor->waitForCalls(1));
  send(assignment(kA));
  ASSERT_TRUE(logs.waitFor("(ID: " + kA + ")", 2));
  EXPECT_EQ(telemetry(*s.server, "dup").tasks_total(), 2);
  release->set();
  waitStatus(kA, wire::JOB_STATUS_COMPLETED);
  EXPECT_EQ(s.executor->calls().size(), 1u);
  EXPECT_EQ(statuses(*s.server, kA), (std::vector{wire::JOB_STATUS_RUN, wire::JOB_STATUS_COMPLETED}));

  send(assignment(kA));
  ASSERT_TRUE(s.executor->waitForCalls(2));
  waitStatus(kA, wire::JOB_STATUS_RUN);
}

// Each stop lands about when a worker takes its task. A stop lost in that
// moment would leave the task running for a minute; every one must end at once.
// The table's own test runs the race itself many times over; this checks that
// the stream, the handlers and the workers keep its promise.
TEST_F(FourWorkersTest, AStopRacingTheWorkerThatTakesTheTaskAlwaysStopsIt) {
  s.executor->setBehaviour([](const Context& ctx, const CommandRequest&, const LogCallback&) {
    ctx.done().waitFor(std::chrono::minutes(1));
    return CommandStatus{.Status = "completed"};
  });
  constexpr int kRounds = 25, kPerRound = 4;  // a round fills the workers, never the queue
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < kPerRound; ++i) {
      ids.push_back(newUUID());
      send(assignment(ids.back()));
      send(stopTask(ids.back()));
    }
    for (const auto& id : ids) {
      ASSERT_TRUE(waitForStatuses(*s.server, id, wire::JOB_STATUS_STOPPED, 1, kWait)) << "round " << round;
    }
  }
  const auto t = settledTelemetry(*s.server, [](const auto& r) { return r.tasks_running() == 0; });
  EXPECT_EQ(t.tasks_running(), 0);
  EXPECT_EQ(t.tasks_total(), kRounds * kPerRound);
}

// A burst far beyond the queue: every assignment gets exactly one final status,
// and each refusal one log line.
TEST_F(TwoWorkersTest, EveryAssignmentOfABurstGetsAFinalStatus) {
  auto release = std::make_shared<Event>();
  s.executor->setBehaviour(blockUntilReleasedOrDone(release, {"", "completed", "", "", ""}));
  constexpr std::size_t kBurst = 2000, kMostAccepted = 2 + 4;
  std::vector<std::string> ids(kBurst);
  for (auto& id : ids) {
    id = newUUID();
    send(assignment(id));
  }
  const auto isFinal = [](const wire::RunnerToServer& m) {
    return m.has_task_status() && m.task_status().status() != wire::JOB_STATUS_RUN;
  };
  const auto finals = [&](std::size_t n) {
    return s.server->waitFor(
        [&](const auto& recs) {
          std::size_t seen = 0;
          for (const auto& r : recs) seen += static_cast<std::size_t>(std::ranges::count_if(r.messages, isFinal));
          return seen >= n;
        },
        kWait);
  };
  ASSERT_TRUE(finals(kBurst - kMostAccepted));
  release->set();
  ASSERT_TRUE(finals(kBurst));

  std::map<std::string, int> finalCount;
  std::size_t rejected = 0;
  for (const auto& m : s.server->allMessages()) {
    if (!isFinal(m)) continue;
    ++finalCount[m.task_status().task_id()];
    if (m.task_status().status() == wire::JOB_STATUS_FAILED) {
      EXPECT_EQ(m.task_status().error(), "task rejected: the runner's queue is full (2 running, 4 waiting)");
      ++rejected;
    }
  }
  for (const auto& id : ids) EXPECT_EQ(finalCount[id], 1) << id;
  EXPECT_GE(rejected, kBurst - kMostAccepted);
  EXPECT_EQ(s.executor->calls().size(), kBurst - rejected);
  EXPECT_EQ(logs.count("rejected: the runner's queue is full (2 running, 4 waiting)"), rejected);
  EXPECT_EQ(stats->snapshot().tasksRejectedQueueFull, static_cast<std::int64_t>(rejected));
}

// Four workers, so that a large task and the three sent after it never fill
// the queue; `maxTaskSize` as the settings would give it.
struct LargeTaskTest : DispatchTest {
  Config config() override {
    Config c = configFor(*s.server);
    c.Concurrency = 4;
    c.maxTaskSize = maxTaskSize();
    return c;
  }
  virtual std::string maxTaskSize() { return ""; }

  // A large task, then at once three small ones; each must reach "completed",
  // the large one with its code whole.
  void sendLargeThenSmall(std::size_t codeBytes) {
    auto largest = std::make_shared<std::atomic<std::size_t>>(0);
    s.executor->setBehaviour([largest](const Context&, const CommandRequest& req, const LogCallback&) {
      if (req.Command.find_first_not_of('x') == std::string::npos)
        *largest = std::max(largest->load(), req.Command.size());
      return CommandStatus{.Status = "completed"};
    });
    const std::string large = newUUID();
    std::vector<std::string> small = {newUUID(), newUUID(), newUUID()};
    send(assignment(large, std::string(codeBytes, 'x')));
    for (const auto& id : small) send(assignment(id));
    // Tens of megabytes through gRPC, the log and the fake's records take a
    // while in an unoptimised sanitizer build.
    constexpr auto kLargeWait = std::chrono::minutes(2);
    for (const auto& id : small) waitStatus(id, wire::JOB_STATUS_COMPLETED, kLargeWait);
    waitStatus(large, wire::JOB_STATUS_COMPLETED, kLargeWait);
    EXPECT_EQ(largest->load(), codeBytes);
  }
};

struct OneMegabyteTaskTest : LargeTaskTest {
  std::string maxTaskSize() override { return "1m"; }
};

// Under the default max_task_size the stream carries a large task and its
// neighbours, and stays up.
TEST_F(LargeTaskTest, LargeAssignmentsAndTheirNeighboursAllComplete) {
  sendLargeThenSmall(std::size_t{8} << 20);
  sendLargeThenSmall(std::size_t{64} << 20);
  EXPECT_EQ(s.server->streams().size(), 1u);
  EXPECT_EQ(logs.count("gRPC stream disconnected"), 0u);
  EXPECT_EQ(stats->snapshot().tasksRejectedTooLarge, 0);
}

// Over the limit, even several times over it: a failed status naming both
// sizes, on the same stream. Beyond the transport's room (16 MiB above the
// limit here): the transport drops the message, the log says so once, and the
// runner reconnects.
TEST_F(OneMegabyteTaskTest, AnOversizedAssignmentIsRefusedAndTheStreamStaysUp) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  const std::string exact = newUUID(), over = newUUID(), overByVariables = newUUID();
  send(assignment(exact, std::string(kLimit, 'x')));
  send(assignment(over, std::string(kLimit + 1, 'x')));
  auto withVariable = assignment(overByVariables, std::string(kLimit - 10, 'x'));
  auto* var = withVariable.mutable_task_assignment()->add_variables();
  var->set_name("CODE_LANGUAGE");                    // 15 bytes encoded
  var->mutable_value()->set_string_value("python");  // 10 bytes encoded
  send(withVariable);
  const std::string fourTimesOver = newUUID();
  send(assignment(fourTimesOver, std::string(4 * kLimit, 'x')));
  const std::string next = newUUID();
  send(assignment(next));
  waitStatus(next, wire::JOB_STATUS_COMPLETED);
  waitStatus(exact, wire::JOB_STATUS_COMPLETED);
  waitStatus(over, wire::JOB_STATUS_FAILED);
  waitStatus(overByVariables, wire::JOB_STATUS_FAILED);
  waitStatus(fourTimesOver, wire::JOB_STATUS_FAILED);
  EXPECT_EQ(finalStatus(*s.server, over).error(),
            "task rejected: the task's code and variables take 1048577 bytes, more than max_task_size of 1048576 "
            "bytes");
  EXPECT_EQ(finalStatus(*s.server, overByVariables).error(),
            "task rejected: the task's code and variables take 1048591 bytes, more than max_task_size of 1048576 "
            "bytes");
  EXPECT_EQ(statuses(*s.server, over), std::vector{wire::JOB_STATUS_FAILED});
  EXPECT_EQ(logs.count("Task " + over + " rejected: the task's code and variables take 1048577 bytes"), 1u);
  EXPECT_THAT(s.executor->calledIDs(), ::testing::UnorderedElementsAre(exact, next));
  EXPECT_EQ(stats->snapshot().tasksRejectedTooLarge, 3);
  EXPECT_EQ(s.server->streams().size(), 1u);

  send(assignment(newUUID(), std::string(18 * kLimit, 'x')));
  ASSERT_TRUE(s.server->waitForStreams(2, kWait));
  const std::string after = newUUID();
  send(assignment(after));
  waitStatus(after, wire::JOB_STATUS_COMPLETED);
  EXPECT_EQ(logs.count("A message from the server was dropped unread: it is larger than the 17825792 bytes this "
                       "runner receives (four times max_task_size of 1048576 bytes, and at least 16 MiB above it); a "
                       "task in it gets no status\n"),
            1u);
}

TEST_F(DispatchTest, TelemetryEchoesTheRequestIdWithoutMessageId) {
  for (const std::string id : {"req-1", ""}) {
    EXPECT_EQ(telemetry(*s.server, id).request_id(), id);
  }
  for (const auto& m : s.server->allMessages()) {
    if (m.has_telemetry_response()) {
      EXPECT_TRUE(m.message_id().empty());
    }
  }
}

// The live figures of the metrics endpoint follow the tasks through the queue,
// the executor and their final statuses, and the stream through a reconnection.
TEST(RunnerStatsTest, FollowTasksOutputAndTheStream) {
  LogCapture logs;
  Session s;
  auto stats = std::make_shared<RunnerStats>();
  RunnerOptions options = fastOptions();
  options.stats = stats;
  auto release = std::make_shared<Event>();
  s.executor->setBehaviour([release](const Context& ctx, const CommandRequest& req, const LogCallback& cb) {
    if (req.CommandID == kB) return CommandStatus{.Status = "failed", .Error = "boom"};
    cb("out", OutputStream::Stdout, "");
    cb("er", OutputStream::Stderr, "");
    waitAny({release.get(), &ctx.done()}, Clock::now() + kWait);
    return CommandStatus{.Status = "completed"};
  });
  const auto eventually = [&](const std::function<bool(const RunnerStatsSnapshot&)>& pred) {
    const auto until = Clock::now() + kWait;
    while (!pred(stats->snapshot()) && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return pred(stats->snapshot());
  };
  s.start(configFor(*s.server), options);
  ASSERT_TRUE(s.server->waitForStreams(1, kWait));
  EXPECT_TRUE(eventually([](const auto& st) { return st.streamConnected; }));

  ASSERT_TRUE(s.server->send(assignment(kA)));
  ASSERT_TRUE(s.executor->waitForCalls(1));
  ASSERT_TRUE(s.server->send(assignment(kB)));
  ASSERT_TRUE(s.server->send(assignment(kC)));
  ASSERT_TRUE(s.server->send(stopTask(kC)));
  telemetry(*s.server, "after the stop");  // answered in turn: the stop is recorded
  EXPECT_TRUE(eventually([](const auto& st) { return st.tasksRunning == 1 && st.tasksQueued == 2; }));

  release->set();
  ASSERT_TRUE(s.server->waitForMessage(statusIs(kC, wire::JOB_STATUS_STOPPED), kWait))
      << ::testing::PrintToString(logs.matching(""));
  EXPECT_TRUE(eventually([](const auto& st) {
    return st.tasksCompleted == 1 && st.tasksFailed == 1 && st.tasksStopped == 1 && st.tasksRunning == 0 &&
           st.tasksQueued == 0 && st.outboundMessages == 0 && st.outboundBytes == 0;
  }));
  const RunnerStatsSnapshot done = stats->snapshot();
  EXPECT_EQ(done.stdoutBytes, 3);
  EXPECT_EQ(done.stderrBytes, 2);
  std::int64_t timed = 0;
  for (const auto n : done.taskDuration.buckets) timed += n;
  EXPECT_EQ(timed, 2) << "the stopped task never ran";

  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(s.server->endStream());
  ASSERT_TRUE(s.server->waitForStreams(2, kWait));
  EXPECT_TRUE(eventually([](const auto& st) { return st.streamConnected && st.streamReconnects == 1; }));
  EXPECT_GE(stats->snapshot().disconnectedSince, before);
}

}  // namespace
}  // namespace ombrel::testing
