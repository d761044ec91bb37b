// Task code that attacks its limits or the host: a fork bomb, a memory bomb,
// links and odd names in the artifacts folder, network access with network
// "none", and files written as another user.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "reliability/reliability_test.h"

namespace ombrel::reliability {
namespace {

namespace fs = std::filesystem;

using HostileTest = ReliabilityTest;

// The output of a shell command run on the host.
std::string hostCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// Every archive the storage service received: names (unzip -Z1) and contents.
struct Archive {
  std::string names;
  std::string contents;
};
Archive onlyArchive(const Rig& rig) {
  const auto zips = entriesNamed(rig.storeDir(), "");
  if (zips.size() != 1) return {};
  const std::string path = rig.storeDir() + "/" + zips.front();
  return {hostCommand("unzip -Z1 '" + path + "'"), hostCommand("unzip -p '" + path + "'")};
}

TEST_F(HostileTest, ForkBombHitsThePidsLimitWhileOtherTasksRun) {
  ASSERT_TRUE(start({.concurrency = 2, .pidsLimit = 32, .taskTimeoutMs = 6000}));
  Rig& rig = *rig_;
  const std::string bomb = newTaskID();
  ASSERT_TRUE(rig.assign(bomb, "b() { b | b & }; b; sleep 30"));
  ASSERT_TRUE(rig.control().waitForMessage(
      [&](const wire::RunnerToServer& m) { return m.has_task_status() && m.task_status().task_id() == bomb; }, 20s));

  // Beside the bomb, a normal task still runs promptly and the runner answers.
  const auto begun = std::chrono::steady_clock::now();
  const std::string neighbour = newTaskID();
  ASSERT_TRUE(rig.assign(neighbour, "echo alive"));
  const auto ok = rig.waitFinal(neighbour, 20s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status(), wire::JOB_STATUS_COMPLETED) << ok->error();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);

  const auto ended = rig.waitFinal(bomb, 40s);
  ASSERT_TRUE(ended) << "the fork bomb's task never ended";
  EXPECT_EQ(ended->status(), wire::JOB_STATUS_FAILED);
  EXPECT_TRUE(eventually([&] { return containersOfTasks({bomb, neighbour}).empty(); }));
  EXPECT_TRUE(eventually([&] { return workspacesIn(rig.base()).empty(); }));
}

TEST_F(HostileTest, MemoryBombIsKilledWith137) {
  ASSERT_TRUE(start({.memory = "64m"}));
  const auto final = runToEnd("hog = []\nwhile True:\n    hog.append(bytearray(16 * 1024 * 1024))\n", "python");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status(), wire::JOB_STATUS_FAILED);
  EXPECT_EQ(final->error(), "Code failed with exit code 137");
}

TEST_F(HostileTest, LinkToAHostFileInArtifactsIsNeitherReadNorUploaded) {
  ASSERT_TRUE(start());
  const std::string secret = rig_->scratch() + "/host-secret";
  std::ofstream(secret) << "HOST-SECRET-CONTENT";
  const auto final = runToEnd("ln -s '" + secret + "' \"$ARTIFACT_DIR/leak\"; ln -s '" + rig_->scratch() +
                              "' \"$ARTIFACT_DIR/leakdir\"; echo mine > \"$ARTIFACT_DIR/own.txt\"");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status(), wire::JOB_STATUS_COMPLETED) << final->error();
  const Archive archive = onlyArchive(*rig_);
  EXPECT_EQ(archive.names, "own.txt\n");
  EXPECT_EQ(archive.contents.find("HOST-SECRET"), std::string::npos);
}

TEST_F(HostileTest, OddFileNamesStayInsideTheArchive) {
  ASSERT_TRUE(start());
  const auto final = runToEnd(
      "cd \"$ARTIFACT_DIR\" && echo 1 > '..x' && echo 2 > 'a..b' && mkdir -p '..' 2>/dev/null; "
      "echo 3 > \"$(printf 'new\\nline')\" && echo 4 > \"$(printf 'bad\\377byte')\" && "
      "mkdir '...' && echo 5 > '.../deep'");
  ASSERT_TRUE(final);
  ASSERT_EQ(final->status(), wire::JOB_STATUS_COMPLETED) << final->error();
  const Archive archive = onlyArchive(*rig_);
  for (const std::string name : {"..x", "a..b", ".../deep", "new", "bad"}) {
    EXPECT_NE(archive.names.find(name), std::string::npos) << name << " missing from:\n" << archive.names;
  }
  // No entry may climb out of wherever the archive is unpacked.
  std::istringstream lines(archive.names);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;  // the name's own newline split it
    EXPECT_NE(line.front(), '/') << line;
    EXPECT_FALSE(line == ".." || line.starts_with("../") || line.find("/../") != std::string::npos) << line;
  }
}

TEST_F(HostileTest, NetworkNoneReachesNeitherHostNorOutside) {
  ASSERT_TRUE(start());
  const std::string port = rig_->url().substr(rig_->url().rfind(':') + 1);
  // The engine's bridge gateway is the host's address as seen from containers.
  const std::string code =
      "import socket\n"
      "for host, port in [('172.17.0.1', " +
      port + "), ('127.0.0.1', " + port +
      "), ('1.1.1.1', 53)]:\n"
      "    try:\n"
      "        socket.create_connection((host, port), timeout=2).close()\n"
      "        print('reached', host)\n"
      "    except OSError:\n"
      "        print('blocked', host)\n"
      "try:\n"
      "    socket.getaddrinfo('example.com', 80)\n"
      "    print('resolved')\n"
      "except OSError:\n"
      "    print('no dns')\n";
  const auto final = runToEnd(code, "python");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status(), wire::JOB_STATUS_COMPLETED) << final->error();
  EXPECT_EQ(rig_->output(lastTask_), "blocked 172.17.0.1\nblocked 127.0.0.1\nblocked 1.1.1.1\nno dns\n");
}

TEST_F(HostileTest, FilesOfAnotherUserDoNotKeepTheWorkspace) {
  ASSERT_TRUE(start({.user = "4242:4242"}));
  const auto final = runToEnd(
      "id -u; mkdir -p /workspace/locked/inner && echo x > /workspace/locked/inner/f && "
      "chmod 000 /workspace/locked/inner /workspace/locked && echo y > /workspace/mine && "
      "chmod 000 /workspace/mine && echo z > \"$ARTIFACT_DIR/out\" && chmod 000 \"$ARTIFACT_DIR/out\"");
  ASSERT_TRUE(final);
  EXPECT_EQ(rig_->output(lastTask_).substr(0, 5), "4242\n");
  // Whatever the upload made of an unreadable file, the workspace must go.
  EXPECT_TRUE(eventually([&] { return workspacesIn(rig_->base()).empty(); })) << final->error();
}

}  // namespace
}  // namespace ombrel::reliability
