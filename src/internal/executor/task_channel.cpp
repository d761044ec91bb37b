#include "internal/executor/task_channel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/base/try.h"

namespace ombrel {
namespace {

constexpr std::string_view kOut = "out";
constexpr std::string_view kErr = "err";
constexpr std::string_view kStatus = "status";
constexpr std::string_view kTask = "task";

// The two FIFOs of the output, read on the host.
class ChannelOutput : public ContainerOutput {
 public:
  ChannelOutput(UniqueFd out, UniqueFd err, UniqueFd wake)
      : out_(std::move(out)), err_(std::move(err)), wake_(std::move(wake)) {}

  void forward(const Sink& sink, std::atomic<std::uint64_t>& progress) override {
    // A FIFO's reader sees its end only after a writer came and went, so the
    // polls wait for the program rather than ending before it starts.
    std::array<pollfd, 3> fds{{{.fd = out_.get(), .events = POLLIN, .revents = 0},
                               {.fd = err_.get(), .events = POLLIN, .revents = 0},
                               {.fd = wake_.get(), .events = POLLIN, .revents = 0}}};
    std::string buf(kPipeBytes, '\0');
    for (int open = 2; open > 0 && !closed_;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      for (std::size_t side = 0; side < 2; ++side) {
        if (fds[side].fd < 0 || fds[side].revents == 0) continue;
        const ssize_t got = ::read(fds[side].fd, buf.data(), buf.size());
        if (got > 0) {
          progress += static_cast<std::uint64_t>(got);
          progress.fetch_or(kInSink);
          sink(side == 1 ? OutputStream::Stderr : OutputStream::Stdout,
               std::string_view(buf.data(), static_cast<std::size_t>(got)));
          progress.fetch_and(~kInSink);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fds[side].fd = -1;  // poll passes over it from now on
          --open;
        }
      }
    }
  }

  void close() override {
    closed_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  // A pipe's buffer: one read takes all a writer could have put there.
  static constexpr std::size_t kPipeBytes = std::size_t{64} << 10;
  UniqueFd out_, err_, wake_;
  std::atomic<bool> closed_{false};
};

Result<UniqueFd> openReader(const UniqueFd& dir, std::string_view name) {
  // Non-blocking: a FIFO's reader would otherwise wait for its writer.
  const int fd = ::openat(dir.get(), std::string(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(fmt::format("open {}", name), errno));
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return fail(fmt::format("{} is not a FIFO", name));
  return owned;
}

}  // namespace

Status makeChannel(const std::string& dir) {
  RETURN_IF_ERROR(makeDirs(dir, 0700));
  for (const std::string_view name : {kOut, kErr, kStatus}) {
    const std::string path = dir + "/" + std::string(name);
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return fail(errnoError("mkfifo " + path, errno));
    // Exact modes, whatever the umask: the program's user only writes.
    if (::chmod(path.c_str(), 0622) != 0) return fail(errnoError("chmod " + path, errno));
  }
  if (::chmod(dir.c_str(), 0755) != 0) return fail(errnoError("chmod " + dir, errno));
  return {};
}

std::vector<std::string> channelWaitCommand(std::string_view mount) {
  const auto inside = [mount](std::string_view name) { return shellQuote(fmt::format("{}/{}", mount, name)); };
  // The redirections open the FIFOs, which waits for their reader: the runner.
  return {std::string(kChannelShell), "-c",
          fmt::format("exec </dev/null >{} 2>{}; . {}; echo \"$?\" >{}", inside(kOut), inside(kErr), inside(kTask),
                      inside(kStatus))};
}

std::string channelTask(const std::vector<std::string>& env, const std::vector<std::string>& command) {
  std::string task = "env -i";
  for (const auto& words : {env, command}) {
    if (words.empty()) continue;
    task += ' ';
    task += joinQuoted(words);
  }
  task += '\n';
  return task;
}

std::optional<std::vector<std::string>> startEnvironment(std::int64_t pid, std::string_view program,
                                                         Clock::duration patience) {
  // Until the runtime's own init has made way for the shell, the process
  // holds the runtime's environment, not the container's.
  const std::string own = std::string(program) + '\0';
  for (const auto until = Clock::now() + patience;;) {
    const auto cmdline = readTextFile(fmt::format("/proc/{}/cmdline", pid));
    if (!cmdline) return std::nullopt;
    if (cmdline->starts_with(own)) break;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto block = readTextFile(fmt::format("/proc/{}/environ", pid));
  if (!block) return std::nullopt;
  std::vector<std::string> env;
  for (std::string_view rest = *block; !rest.empty();) {
    const auto end = rest.find('\0');
    if (end != 0) env.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return env;
}

std::optional<std::int64_t> channelExitCode(std::string_view written) {
  while (written.ends_with('\n')) written.remove_suffix(1);
  if (const auto nl = written.rfind('\n'); nl != std::string_view::npos) written.remove_prefix(nl + 1);
  std::int64_t code = 0;
  const auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), code);
  if (written.empty() || ec != std::errc() || end != written.data() + written.size() || code < 0 || code > 255)
    return std::nullopt;
  return code;
}

Result<TaskChannel> TaskChannel::start(const std::string& dir, const std::vector<std::string>& env,
                                       const std::vector<std::string>& command) {
  // Read only by the shell, before the go; no one else writes in the folder.
  RETURN_IF_ERROR(writeFile(dir + "/" + std::string(kTask), channelTask(env, command), 0644, ModeRule::Exact));
  const UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return fail(errnoError("open " + dir, errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail(errnoError("eventfd", errno));
  // The status first: the shell writes it last, and needs a reader then.
  ASSIGN_OR_RETURN(UniqueFd status, openReader(folder, kStatus));
  ASSIGN_OR_RETURN(UniqueFd out, openReader(folder, kOut));
  ASSIGN_OR_RETURN(UniqueFd err, openReader(folder, kErr));
  return TaskChannel(std::make_shared<ChannelOutput>(std::move(out), std::move(err), std::move(wake)),
                     std::move(status));
}

std::optional<std::int64_t> TaskChannel::exitCode() const {
  std::string written;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t got = ::read(status_.get(), buf.data(), buf.size());
    if (got > 0) {
      written.append(buf.data(), static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return channelExitCode(written);
}

}  // namespace ombrel
