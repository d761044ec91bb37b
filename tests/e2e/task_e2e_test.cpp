// Tasks through the real binary: what the server receives, what is stored, and
// what is left on the host and in the engine afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/base/uuid.h"
#include "e2e/runner_harness.h"
#include "support/http_fetch.h"

namespace ombrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Passed as the whole variable set by most shell tasks here. It is const, so a test that needs
// more variables copies it first and appends to the copy.
const Vars kBash = {{"CODE_LANGUAGE", text("bash")}};

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string asciiUpper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Matches the whole text on either stream and returns the first hit. With no hit it returns
// reports.size(), which is not a valid index, so callers compare the result before using it.
std::size_t indexOfLog(const std::vector<Report>& reports, const std::string& data) {
  for (std::size_t i = 0; i < reports.size(); ++i)
    if (reports[i].isLog && reports[i].text == data) return i;
  return reports.size();
}

TEST_F(RunnerE2eTest, PythonTaskStreamsBothOutputsInOrderAndStoresItsArtifact) {
  ASSERT_TRUE(startRunner());
  const std::string id = newUUID();
  const std::string code = R"(import os, sys
print("hello from python", flush=True)
print("careful on stderr", file=sys.stderr, flush=True)
os.makedirs(os.path.join(os.environ["ARTIFACT_DIR"], "reports"))
with open(os.path.join(os.environ["ARTIFACT_DIR"], "reports", "summary.txt"), "w") as f:
    f.write("all good")
)";
  const auto final = runTask(id, code, {{"CODE_LANGUAGE", text("python")}});
  // Has to stop the test on failure, because the next line takes element 0.
  ASSERT_EQ(uploads().size(), 1u) << runnerLog();
  const auto upload = uploads()[0];

  // The program's output sits between the running and the upload messages; its
  // two streams are separate pipes, so their relative order is not fixed.
  const auto all = reports(id);
  const std::size_t running = indexOfLog(all, "Running python code (network=none)...");
  const std::size_t uploading = indexOfLog(all, "Uploading 1 artifact file(s)...");
  // This also guards the slices below. If the running message is absent, its index equals
  // all.size() and the strict comparison fails, so running + 1 cannot pass the end. If only the
  // upload message is absent, the slices stay valid and the sequence check further down fails
  // instead.
  ASSERT_LT(running, uploading) << ::testing::PrintToString(describe(all));
  const std::vector<Report> program(all.begin() + running + 1, all.begin() + uploading);
  EXPECT_EQ(joinedOutput(program, "stdout"), "hello from python\n");
  EXPECT_EQ(joinedOutput(program, "stderr"), "careful on stderr\n");

  // With the program's own output cut out, the order of what remains is fixed and can be compared
  // as one exact sequence. The stored artifact's ID has to appear in the log line, in a second
  // running status and in the final status.
  std::vector<Report> around(all.begin(), all.begin() + running + 1);
  around.insert(around.end(), all.begin() + uploading, all.end());
  EXPECT_THAT(describe(around),
              ElementsAre("status|run", "stdout|Preparing code job: language=python image=ombrel-test/python:1",
                          "stdout|Running python code (network=none)...", "stdout|Uploading 1 artifact file(s)...",
                          "stdout|Artifact uploaded: " + upload.artifactID, "status|run|artifact=" + upload.artifactID,
                          "status|completed|artifact=" + upload.artifactID));
  EXPECT_EQ(final.status(), wire::JOB_STATUS_COMPLETED);
  EXPECT_THAT(zipEntries(upload.path), ElementsAre(Pair("reports/summary.txt", "all good")));
  // Retried instead of checked once, since the test has waited only for the final status and not
  // for the clean-up.
  EXPECT_TRUE(eventually([&] { return workspacesLeft().empty(); }));
}

// Only regular files travel: no entry for an empty folder, and a link planted
// in the artifacts folder is neither stored nor followed to the host's file.
TEST_F(RunnerE2eTest, ArtifactsKeepNestedFilesAndDropLinks) {
  ASSERT_TRUE(startRunner());
  const std::string id = newUUID();
  // The script makes two regular files, one empty folder and one link, so exactly two entries are
  // expected. The nested file keeps its path relative to ARTIFACT_DIR.
  const auto final = runTask(id, R"(cd "$ARTIFACT_DIR"
mkdir -p logs/deep empty
echo nested > logs/deep/run.txt
echo top > top.txt
ln -s /etc/hostname hostname-link
)",
                             kBash);
  EXPECT_EQ(final.status(), wire::JOB_STATUS_COMPLETED) << final.error();
  ASSERT_EQ(uploads().size(), 1u) << runnerLog();
  EXPECT_THAT(zipEntries(uploads()[0].path),
              UnorderedElementsAre(Pair("logs/deep/run.txt", "nested\n"), Pair("top.txt", "top\n")));
  // The announced count has to agree with the archive: 2, with the link left out. An index equal
  // to the size means that no such message arrived.
  EXPECT_NE(indexOfLog(reports(id), "Uploading 2 artifact file(s)..."), reports(id).size());
}

// One runner serves the cases one after another, so the upload and workspace checks after the loop
// cover all of them together.
TEST_F(RunnerE2eTest, FailedTasksReportTheirMessageAndUploadNothing) {
  ASSERT_TRUE(startRunner());
  const std::string prepBash = "stdout|Preparing code job: language=bash image=ombrel-test/busybox:1";
  struct Case {
    std::string what;
    std::string code;
    Vars vars;
    std::vector<std::string> want;
  };
  // The cases fail at different depths, which shows in how many messages come before the final
  // status. Without a usable language not even the preparing line is sent; the ruby case gets that
  // line but never reaches the running one. The first case writes an artifact before it exits with
  // 3, so the empty upload list shows that a failure skips the upload, not that there was nothing
  // to store.
  const std::vector<Case> cases = {
      {"non-zero exit",
       "echo made-it > \"$ARTIFACT_DIR/a.txt\"; echo before; exit 3",
       kBash,
       {"status|run", prepBash, "stdout|Running bash code (network=none)...", "stdout|before\n",
        "status|failed|error=Code failed with exit code 3"}},
      {"no language",
       "echo hi",
       {},
       {"status|run",
        "status|failed|error=language is not set (set CODE_LANGUAGE variable or default_language in config)"}},
      {"unsupported language",
       "echo hi",
       {{"CODE_LANGUAGE", text("  Cobol ")}},
       {"status|run",
        "status|failed|error=unsupported language \"Cobol\" (supported: bash, go, node, php, python, ruby, typescript)"}},
      {"dependency file for ruby",
       "puts 1",
       {{"CODE_LANGUAGE", text("ruby")}, {"CODE_DEPS_FILE", text("gem 'rake'\n")}},
       {"status|run", "stdout|Preparing code job: language=ruby image=ruby:3.3-slim",
        "status|failed|error=CODE_DEPS_FILE is not supported for language \"ruby\""}},
  };
  // The result of runTask is dropped because the final status is also the last entry of the
  // reports. Comparing the whole list makes an extra or repeated message fail too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = newUUID();
    runTask(id, c.code, c.vars);
    EXPECT_EQ(describe(reports(id)), c.want);
  }
  EXPECT_THAT(uploads(), IsEmpty());
  EXPECT_TRUE(eventually([&] { return workspacesLeft().empty(); }));
}

TEST_F(RunnerE2eTest, VariablesReachTheCodeInTheirTextForms) {
  ASSERT_TRUE(startRunner());
  struct Row {
    std::string name;
    google::protobuf::Value value;
    std::string want;
  };
  // Values arrive as text in a set form: 1000000 turns into 1e+06 while 0.0001 stays plain, and
  // the object comes out with its keys sorted, a before b, although it was written the other way
  // round.
  const std::vector<Row> rows = {
      {"V_NUMBER", jsonValue("1000000"), "1e+06"},    {"V_SMALL", jsonValue("0.0001"), "0.0001"},
      {"V_LIST", jsonValue(R"(["a","b"])"), "[a b]"}, {"V_OBJECT", jsonValue(R"({"b":1,"a":"x"})"), "map[a:x b:1]"},
      {"V_NULL", jsonValue("null"), "<nil>"},         {"V_BOOL", jsonValue("true"), "true"},
      {"V_TEXT", text("two words"), "two words"},
  };
  Vars vars = kBash;
  std::string code, want;
  // Builds the script and its expected output side by side. The first row adds the line echo
  // "V_NUMBER=$V_NUMBER" and expects V_NUMBER=1e+06. The double quotes matter: unquoted, the shell
  // would split [a b] at the space and treat the brackets as a file name pattern.
  for (const auto& r : rows) {
    vars.emplace_back(r.name, r.value);
    code += "echo \"" + r.name + "=$" + r.name + "\"\n";
    want += r.name + "=" + r.want + "\n";
  }
  const std::string id = newUUID();
  const auto final = runTask(id, code, vars);
  EXPECT_EQ(final.status(), wire::JOB_STATUS_COMPLETED) << final.error();
  // The runner's own progress lines are logged on stdout as well and carry no newline, so they run
  // straight into the first echoed line.
  EXPECT_EQ(joinedOutput(reports(id), "stdout"),
            "Preparing code job: language=bash image=ombrel-test/busybox:1"
            "Running bash code (network=none)..." +
                want);
}

// Each form is used as sent in every message; the engine sees the canonical one.
TEST_F(RunnerE2eTest, TaskIDsInEveryAcceptedFormAreEchoedAsSent) {
  ASSERT_TRUE(startRunner());
  // Four spellings: plain, with the urn:uuid: prefix, in braces, and as 32 upper-case hex digits
  // without dashes.
  const std::vector<std::string> ids = {newUUID(), "urn:uuid:" + newUUID(), "{" + newUUID() + "}", [] {
                                          std::string s = asciiUpper(newUUID());
                                          std::erase(s, '-');
                                          return s;
                                        }()};
  std::size_t taskMessages = 0;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const auto final = runTask(id, "echo hi", kBash);
    EXPECT_EQ(final.task_id(), id);
    EXPECT_EQ(
        describe(reports(id)),
        (std::vector<std::string>{"status|run", "stdout|Preparing code job: language=bash image=ombrel-test/busybox:1",
                                  "stdout|Running bash code (network=none)...", "stdout|hi\n", "status|completed"}));
    taskMessages += reports(id).size();
    EXPECT_TRUE(eventually([&] { return containersOf(id).empty(); }));
  }
  const auto all = messages();
  // reports() looks up the exact ID, so a message sent under another spelling would be absent from
  // taskMessages yet counted here. Four tasks with five messages each make 20 on both sides. Other
  // kinds of message are left out, as they belong to no task.
  EXPECT_EQ(taskMessages,
            static_cast<std::size_t>(std::count_if(
                all.begin(), all.end(), [](const auto& m) { return m.has_task_log() || m.has_task_status(); })))
      << "a message carried the ID in another form";
}

// The program ignores SIGTERM (it is the container's first process), so the
// clean-up has to outlast it.
TEST_F(RunnerE2eTest, TimeOutFailsTheTaskAndLeavesNothingBehind) {
  // The limit is far below the 30 seconds the program sleeps, so the program cannot end by itself
  // first. The 1500 ms are shown as 1.5s both in the error and in the log.
  ASSERT_TRUE(startRunner({.taskTimeoutMs = 1500}));
  const std::string id = newUUID();
  const auto final = runTask(id, "echo started; sleep 30", kBash);
  EXPECT_EQ(final.status(), wire::JOB_STATUS_FAILED);
  EXPECT_EQ(final.error(),
            "Задача прервана: превышен лимит времени выполнения 1.5s (задаётся переменной TASK_TIMEOUT на раннере, в "
            "миллисекундах).");
  EXPECT_THAT(runnerLog(), HasSubstr("Task " + id + " exceeded execution timeout 1.5s"));
  EXPECT_TRUE(eventually([&] { return containersOf(id).empty(); }));
  EXPECT_TRUE(eventually([&] { return workspacesLeft().empty(); }));
}

TEST_F(RunnerE2eTest, StopRequestEndsARunningTask) {
  ASSERT_TRUE(startRunner());
  const std::string id = newUUID();
  // The trap lets the shell end on SIGTERM although it is the container's first process. The sleep
  // runs in the background because a shell handles a trap only after its foreground command ends,
  // whereas wait is interrupted at once. Printing "ready" after the trap is set means that a stop
  // sent later finds it in place.
  assign(id, "trap 'exit 0' TERM; echo ready; sleep 30 & wait", kBash);
  ASSERT_TRUE(waitForOutput(id, "ready")) << runnerLog();
  // Seen while running, so that their absence afterwards means something.
  ASSERT_THAT(containersOf(id), Not(IsEmpty()));
  ASSERT_THAT(workspacesLeft(), Not(IsEmpty()));
  stopTask(id);
  const auto final = waitFinal(id, 30s);
  ASSERT_TRUE(final) << runnerLog();
  // The trap exits with 0, yet the task counts as stopped, not completed, and carries no error
  // text.
  EXPECT_EQ(final->status(), wire::JOB_STATUS_STOPPED);
  EXPECT_EQ(final->error(), "");
  EXPECT_TRUE(eventually([&] { return containersOf(id).empty(); }));
  EXPECT_TRUE(eventually([&] { return workspacesLeft().empty(); }));
}

TEST_F(RunnerE2eTest, RefusedUploadFailsTheTask) {
  // The storage behind this runner answers uploads with status 500 and the body "storage down",
  // and both have to show up in the task's error.
  ASSERT_TRUE(startRunner({.failingStorage = true}));
  const std::string id = newUUID();
  const auto final = runTask(id, "echo data > \"$ARTIFACT_DIR/out.txt\"", kBash);
  EXPECT_EQ(final.status(), wire::JOB_STATUS_FAILED);
  EXPECT_EQ(final.error(), "Artifact upload failed: artifact upload failed: status=500 body=storage down");
  EXPECT_EQ(final.artifact_id(), "");
  const auto requests = failedUploadRequests();
  // Exactly one request: a refused upload is not tried again. The assertion also guards the
  // element access below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/proxy/storage/api/v1/storage");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Service ") + kToken);
}

TEST_F(RunnerE2eTest, SigtermDuringATaskShutsDownInOrder) {
  ASSERT_TRUE(startRunner());
  const std::string id = newUUID();
  assign(id, "trap 'exit 0' TERM; echo ready; sleep 30 & wait", kBash);
  ASSERT_TRUE(waitForOutput(id, "ready")) << runnerLog();
  // stopRunner gives an optional, so a runner without an exit status fails this comparison just as
  // a non-zero status does.
  EXPECT_EQ(stopRunner(), 0) << runnerLog();
  const std::string log = runnerLog();
  const auto down = log.find(" Shutting down...\n");
  ASSERT_NE(down, std::string::npos) << log;
  // The search starts at the first message, so this line passes only when the completion is logged
  // after the shutdown began.
  EXPECT_NE(log.find(" Shutdown complete\n", down), std::string::npos) << log;
  // The runner has already exited, so it can no longer remove anything that it left behind.
  EXPECT_TRUE(eventually([&] { return containersOf(id).empty(); }));
  EXPECT_TRUE(eventually([&] { return workspacesLeft().empty(); }));
}

// A port free at the moment of asking, for a runner to bind.
std::string freeLoopbackAddress() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 from the initialiser, which asks the kernel to pick a free one.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // getsockname runs only after a successful bind and replaces the 0 with the port that was
  // picked. If the socket could not be created, fd is -1 and bind fails as well, so the function
  // returns an empty text.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
  ::close(fd);
  return bound ? "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) : "";
}

// The endpoint of the real binary follows a task run by the real engine.
TEST_F(RunnerE2eTest, MetricsEndpointCountsTheTaskAndItsOutput) {
  const std::string address = freeLoopbackAddress();
  ASSERT_TRUE(startRunner({.extraArgs = {"-listen-address=" + address}}));
  const std::string base = "http://" + address;
  const auto healthy = [&] { return httpFetch(base + "/healthz").status == 200; };
  // startRunner waits for the Hello, which says nothing about the HTTP endpoint, so this polls for
  // up to 15 seconds. Running out of time is not reported here; the check that follows fails then.
  for (const auto until = Clock::now() + 15s; !healthy() && Clock::now() < until;) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(httpFetch(base + "/healthz").body, "ok\n") << runnerLog();

  const std::string id = newUUID();
  const auto final = runTask(id, "echo hello; echo oops >&2", kBash);
  ASSERT_EQ(final.status(), wire::JOB_STATUS_COMPLETED) << runnerLog();
  // The counters move right after the final status is queued.
  HttpReply scrape;
  // Ends as soon as the completed counter shows 1, or after 10 seconds. The last reply is kept
  // either way, and the checks below work on it.
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    scrape = httpFetch(base + "/metrics");
    if (scrape.body.find("ombrel_tasks_total{status=\"completed\"} 1\n") != std::string::npos) break;
  }
  ASSERT_EQ(scrape.status, 200);
  // The byte counter includes the runner's own progress lines sent on stdout, so the expected
  // number is taken from the received messages and not from "hello\n" alone. On stderr there is
  // only "oops\n", hence the 5 below.
  const std::string stdoutBytes = std::to_string(joinedOutput(reports(id), "stdout").size());
  for (const std::string& line :
       std::vector<std::string>{"ombrel_tasks_total{status=\"completed\"} 1", "ombrel_tasks_total{status=\"failed\"} 0",
                                "ombrel_tasks_running 0", "ombrel_task_duration_seconds_count 1",
                                "ombrel_task_output_bytes_total{stream=\"stdout\"} " + stdoutBytes,
                                "ombrel_task_output_bytes_total{stream=\"stderr\"} 5", "ombrel_stream_connected 1",
                                "ombrel_engine_errors_total 0", "ombrel_build_info{version=\"1.0.0\"} 1"}) {
    // The newlines on both sides force a match of the whole line; without the last one, a value of
    // 10 would pass for 1.
    EXPECT_THAT(scrape.body, HasSubstr("\n" + line + "\n")) << line;
  }
  const auto complaint = promtoolComplaint(scrape.body);
  // Skipped when the helper returns no value; an empty text means that it had nothing to object
  // to.
  if (complaint) {
    EXPECT_EQ(*complaint, "") << scrape.body;
  }
  EXPECT_THAT(runnerLog(), HasSubstr(" LISTEN_ADDRESS " + address + "]\n"));
}

}  // namespace
}  // namespace ombrel::testing
