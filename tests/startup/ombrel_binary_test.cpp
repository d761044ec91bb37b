// The exits of the command-line parser and the start-up output, seen from
// outside the built program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace ombrel {
namespace {

// The status stays -1 unless the program exited by itself, so a fork that failed or an end by a
// signal cannot pass for an exit code.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program with `args` in an environment holding only `env`.
ProgramRun runOmbrel(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The directory has to live until both files have been read back, at the end of this function.
  const testing::TempDir dir;
  const std::string outPath = dir.path() + "/out";
  const std::string errPath = dir.path() + "/err";
  // The program's path is also its argv[0], and expectUsage() looks for that same path in the
  // usage heading.
  std::vector<std::string> argvStore{OMBREL_BINARY};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execve() takes pointers to non-const characters, so the entries are copied into strings that
  // this function owns and that stay in place until the call.
  std::vector<std::string> envStore = env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The argument and environment arrays are finished before the fork, which leaves the child
  // nothing but system calls to make before it becomes the program.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Files rather than pipes take the output, because the parent reads nothing until the child
    // has ended; a full pipe would block both of them.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ProgramRun run;
  int wstatus = 0;
  // This wait has no time limit, so callers must pass arguments with which the program ends by
  // itself. A program that could not be executed shows up as status 127.
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  return run;
}

// A final newline adds no empty element, while a blank line in the middle does: "a\n\nb\n" gives
// three. The exact line counts in the tests below depend on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Keep the names in the order in which the program prints them, since expectUsage() finds each
// flag's lines by its index here. A new name also moves the fixed positions checked there for the
// flags after it.
const std::vector<std::string> kFlagNames = {"allowed-images",
                                             "allowed-networks",
                                             "artifact-limit",
                                             "artifact-tmp",
                                             "check",
                                             "concurrency",
                                             "config",
                                             "cpus",
                                             "default-language",
                                             "description",
                                             "disk-limit",
                                             "docker-host",
                                             "file-limit",
                                             "insecure",
                                             "install-network",
                                             "install-runtime",
                                             "listen-address",
                                             "max-task-size",
                                             "memory",
                                             "name",
                                             "network",
                                             "outbound-limit",
                                             "outbound-merge",
                                             "output-limit",
                                             "pids-limit",
                                             "pull-policy",
                                             "runtime",
                                             "session-timeout",
                                             "tags",
                                             "task-timeout",
                                             "temporary",
                                             "token",
                                             "untagged",
                                             "upload-artifacts",
                                             "url",
                                             "user",
                                             "warm-containers"};

// The usage text: a heading, then each flag in name order on two lines.
void expectUsage(const std::vector<std::string>& got, std::size_t from) {
  // With 37 names this asks for 75 lines from `from` on, so 76 in all when an error message comes
  // first. Being fatal, the check leaves this helper before any index below could run past the
  // end.
  ASSERT_EQ(got.size(), from + 1 + 2 * kFlagNames.size());
  EXPECT_EQ(got[from], std::string("Usage of ") + OMBREL_BINARY + ":");
  for (std::size_t i = 0; i < kFlagNames.size(); ++i) {
    const std::string& head = got[from + 1 + 2 * i];
    // Only the beginning is compared, so this loop does not notice a wrong type word after the
    // name; the fixed lines below check that for some of the flags.
    EXPECT_TRUE(head.starts_with("  -" + kFlagNames[i])) << head;
    EXPECT_TRUE(got[from + 2 + 2 * i].starts_with("    \t")) << got[from + 2 + 2 * i];
  }
  // Flag number i has its heading at from + 1 + 2 * i: artifact-tmp is at index 3, hence 7, with
  // its description at 8. Flags without a value, such as -check at index 4 and so at 9, show no
  // type word.
  EXPECT_EQ(got[from + 7], "  -artifact-tmp string");
  EXPECT_EQ(got[from + 8], "    \tTemporary artifacts directory (default ~/.cache)");
  EXPECT_EQ(got[from + 9], "  -check");
  EXPECT_EQ(got[from + 15], "  -cpus float");
  EXPECT_EQ(got[from + 25], "  -file-limit string");
  EXPECT_EQ(got[from + 27], "  -insecure");
  EXPECT_EQ(got[from + 33], "  -listen-address string");
  EXPECT_EQ(got[from + 35], "  -max-task-size string");
  EXPECT_EQ(got[from + 43], "  -outbound-limit string");
  EXPECT_EQ(got[from + 45], "  -outbound-merge");
  EXPECT_EQ(got[from + 47], "  -output-limit string");
  EXPECT_EQ(got[from + 49], "  -pids-limit int");
}

TEST(OmbrelBinary, HelpPrintsUsageAndExitsZero) {
  for (const std::string flag : {"-h", "--help"}) {
    // The undefined -nope after the help flag shows that parsing stops at the request for help;
    // had it been reached, the exit status would be 2, as in the next test.
    const ProgramRun r = runOmbrel({"-url=x", flag, "-nope"}, {"HOME=/nonexistent"});
    EXPECT_EQ(r.status, 0) << flag;
    // The usage text belongs on standard error even when it was asked for, so standard output must
    // stay empty.
    EXPECT_EQ(r.out, "");
    expectUsage(lines(r.err), 0);
  }
}

TEST(OmbrelBinary, CommandLineErrorsExitTwoWithOneLineAndUsage) {
  // Each case is an argument list and the exact first line it must produce. They cover an
  // undefined flag, a missing value at the end of the line, too many dashes, and values that do
  // not parse as a number or a boolean.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-url"}, "flag needs an argument: -url"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-concurrency=lots"}, "invalid value \"lots\" for flag -concurrency: parse error"},
      {{"-upload-artifacts=yes"},
       "invalid boolean value \"yes\" for -upload-artifacts: strconv.ParseBool: parsing \"yes\": invalid syntax"},
  };
  for (const auto& [args, message] : cases) {
    const ProgramRun r = runOmbrel(args, {"HOME=/nonexistent"});
    EXPECT_EQ(r.status, 2) << message;
    const auto got = lines(r.err);
    // Fatal, because the next line reads the first element. The usage text then starts at index 1,
    // right after the message.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], message);
    expectUsage(got, 1);
  }
}

// The engine address is a dead socket, so the run also shows the fatal line and
// exit status 1 that follow an executor that cannot be built.
TEST(OmbrelBinary, MissingFileWarnsTwiceThenLogsTheStartupLineAndFailsOnTheEngine) {
  const testing::TempDir home;
  const std::string missing = home.path() + "/missing.yaml";
  // The settings come from both sources on purpose: NAME from the environment and the others from
  // flags, and the start-up line has to show them together.
  const ProgramRun r = runOmbrel({"-config", missing, "-token=s3cr3t", "-insecure", "-docker-host=unix:///d.sock"},
                                 {"HOME=" + home.path(), "NAME=r1"});
  EXPECT_EQ(r.status, 1);
  const auto got = lines(r.err);
  // Two warnings, the start-up line and the fatal line. The count is checked fatally because each
  // of them is read by index below.
  ASSERT_EQ(got.size(), 4u) << r.err;
  const std::string reason = "open " + missing + ": no such file or directory";
  EXPECT_EQ(got[0], "Warning: failed to load config from file " + missing + ": " + reason);
  EXPECT_EQ(got[1], "Warning: failed to load code config from file " + missing + ": " + reason);
  // regex_match() must cover the whole line, so nothing may stand before the time stamp or after
  // the closing bracket. The two warnings above are compared as plain text without a stamp.
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting ombrel with config: \[.*\])");
  EXPECT_TRUE(std::regex_match(got[2], stamped)) << got[2];
  EXPECT_TRUE(
      got[2].ends_with("TOKEN *** PULL_POLICY if-not-present NETWORK none INSTALL_NETWORK bridge MEMORY 512m "
                       "CPUS 1 PIDS_LIMIT 256 UPLOAD_ARTIFACTS true "
                       "LANGUAGES [bash go node php python ruby typescript] NAME r1 INSECURE true "
                       "DOCKER_HOST unix:///d.sock]"))
      << got[2];
  // The reason at the end is left open, so that this test does not depend on how the failed
  // connection to the engine is worded.
  const std::regex fatal(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d failed to init code executor: .+)");
  EXPECT_TRUE(std::regex_match(got[3], fatal)) << got[3];
  // Searches everything written to standard error, not just the start-up line, so the token may
  // not slip out through a warning or the fatal message either.
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
}

// The port is taken before the engine is asked anything: the dead engine
// address shows that the process ends on the port.
TEST(OmbrelBinary, PortInUseEndsTheStartupWithStatusOne) {
  // This socket holds the port for the whole run of the program and is closed only afterwards;
  // closing it earlier would free the address and the program could listen on it.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  // The bind asked for port 0, so the number the system chose has to be read back before the
  // address can be put together.
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const ProgramRun r = runOmbrel({"-docker-host=unix:///d.sock"}, {"HOME=/nonexistent", "LISTEN_ADDRESS=" + address});
  ::close(taken);
  EXPECT_EQ(r.status, 1);
  const auto got = lines(r.err);
  // Just the start-up line and the fatal line: a further line about the engine would mean that the
  // start-up had gone on past the port.
  ASSERT_EQ(got.size(), 2u) << r.err;
  EXPECT_TRUE(got[0].ends_with("DOCKER_HOST unix:///d.sock LISTEN_ADDRESS " + address + "]")) << got[0];
  // The address goes into the pattern as it is, so its dots match any character; the port digits
  // still have to be exact.
  const std::regex fatal(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d failed to listen on )" + address +
                         ": bind: Address already in use");
  EXPECT_TRUE(std::regex_match(got[1], fatal)) << got[1];
}

// A max_task_size that is not a size ends the start-up after the start-up line,
// before the engine is asked anything.
TEST(OmbrelBinary, BadMaxTaskSizeEndsTheStartupWithStatusOne) {
  // The number in "64x" is fine and only its suffix is not, so the run reaches the message about
  // the suffix. The start-up line still shows the value just as it was given.
  const ProgramRun r = runOmbrel({"-docker-host=unix:///d.sock", "-max-task-size=64x"}, {"HOME=/nonexistent"});
  EXPECT_EQ(r.status, 1);
  const auto got = lines(r.err);
  // As with the port, a second line that names the size and no third line show that the start-up
  // ended before the dead engine address mattered.
  ASSERT_EQ(got.size(), 2u) << r.err;
  EXPECT_TRUE(got[0].ends_with("DOCKER_HOST unix:///d.sock MAX_TASK_SIZE 64x]")) << got[0];
  const std::regex fatal(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d failed to init runner: invalid max task size "64x": invalid suffix: 'x')");
  EXPECT_TRUE(std::regex_match(got[1], fatal)) << got[1];
}

}  // namespace
}  // namespace ombrel
