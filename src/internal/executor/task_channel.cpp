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

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/base/try.h"

namespace ombrel {
namespace {

constexpr std::string_view kOut = "out";
constexpr std::string_view kErr = "err";
constexpr std::string_view kStatus = "status";
constexpr std::string_view kTask = "task";
constexpr std::string_view kEnviron = "environ";
// More than any environment a process can be started with.
constexpr std::size_t kMaxEnviron = std::size_t{4} << 20;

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
  for (const std::string_view name : {kEnviron, kOut, kErr, kStatus}) {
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
  // The shell's own start environment goes first, read by its own user: the
  // runner's may not read another user's. The redirections then open the
  // output FIFOs, which waits for their reader: the runner. The program gets
  // them as 1 and 2 (channelTask), while the shell's own words (such as its
  // "Killed" for a child that was) go nowhere, as no shell is there in a cold
  // container.
  return {std::string(kChannelShell), "-c",
          fmt::format("cat /proc/$$/environ >{}; exec </dev/null >/dev/null 2>&1 3>{} 4>{}; . {}; echo \"$?\" >{}",
                      inside(kEnviron), inside(kOut), inside(kErr), inside(kTask), inside(kStatus))};
}

std::string channelTask(const std::vector<std::string>& env, const std::vector<std::string>& command) {
  // A subshell's redirections hold in the child alone; a simple command's
  // would also hold in the shell while it waits and tells of a kill.
  std::string task = "(exec env -i";
  for (const auto& words : {env, command}) {
    if (words.empty()) continue;
    task += ' ';
    task += joinQuoted(words);
  }
  task += ") >&3 2>&4 3>&- 4>&-\n";
  return task;
}

std::optional<std::vector<std::string>> startEnvironment(const std::string& dir, Clock::duration patience) {
  const UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  auto fifo = openReader(folder, kEnviron);
  if (!fifo) return std::nullopt;
  std::string block;
  std::string buf(std::size_t{64} << 10, '\0');
  for (const auto until = Clock::now() + patience;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    // As with the output: the end shows only once the shell has come and gone.
    pollfd p{.fd = fifo->get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    const ssize_t got = ::read(fifo->get(), buf.data(), buf.size());
    if (got > 0) {
      block.append(buf.data(), static_cast<std::size_t>(got));
      if (block.size() > kMaxEnviron) return std::nullopt;
    } else if (got == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      return std::nullopt;
    }
  }
  // Nothing written: the image has no cat, or the shell did not get that far.
  if (block.empty()) return std::nullopt;
  std::vector<std::string> env;
  for (std::string_view rest = block; !rest.empty();) {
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
