/*
 * Runs the readiness checks one after another and prints a line for each, with later checks
 * building on what earlier ones found. The settings check yields the engine client; without it, or
 * without an answer to the ping, the lines that need the engine still appear, marked as not
 * checked and counted as failed. Control server and storage are checked whatever the engine's
 * state. A check hands back an Outcome, which Report prints and counts, and the count of failures
 * decides the exit status.
 */
#include "check/check.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>
#include <boost/url/parse.hpp>

#include "common/artifact_storage/artifact_storage.h"
#include "common/base/context.h"
#include "common/base/text.h"
#include "common/base/try.h"
#include "common/runner/channel.h"
#include "common/runner/grpc_target.h"
#include "common/runner/stream_probe.h"
#include "internal/executor/base_visibility.h"
#include "internal/executor/code_executor.h"
#include "internal/executor/docker/client.h"
#include "internal/executor/workspace.h"
#include "internal/languages/languages.h"

namespace ombrel {
namespace {

// Long enough for a server across the world over TLS; a refusal comes at once.
constexpr std::chrono::milliseconds kStreamBound = std::chrono::seconds(10);

// What passed carries a detail for "ok (detail)"; what failed, the line itself.
using Outcome = Result<std::string>;

// Keeps a reference to the stream, which must outlive it. Totals are counted while printing, so a
// result passed to line() twice would count twice.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  void line(std::string_view subject, const Outcome& outcome) {
    ++total_;
    if (outcome) {
      // A detail of "present" prints as "ok (present)"; an empty one leaves out the parentheses.
      fmt::print(out_, "{}: ok{}\n", subject, outcome->empty() ? "" : " (" + *outcome + ")");
    } else {
      ++failed_;
      fmt::print(out_, "{}: {}\n", subject, outcome.error().message());
    }
    // Flushed per line, so a result is visible while the next check is still waiting, which for
    // the control server may take up to kStreamBound.
    out_.flush();
  }

  // With 2 failures among 9 lines this prints "check: 2 of 9 failed" and returns 1.
  int finish() {
    if (failed_ == 0) {
      fmt::print(out_, "check: all {} passed\n", total_);
      return 0;
    }
    fmt::print(out_, "check: {} of {} failed\n", failed_, total_);
    return 1;
  }

 private:
  std::ostream& out_;
  int total_ = 0;
  int failed_ = 0;
};

// The size texts and counts, parsed as a start parses them, and the engine
// client made from the address.
Result<std::shared_ptr<DockerClient>> checkSettings(const Config& cfg, const CodeConfig& ccfg) {
  RETURN_IF_ERROR(maxTaskSizeBytes(cfg));
  ASSIGN_OR_RETURN(auto engine, DockerClient::create(ccfg.DockerHost));
  // The executor is built for its validation errors alone and dropped at once; the client lives on
  // through the returned shared pointer.
  RETURN_IF_ERROR(CodeExecutor::newCodeExecutorWithClient(cfg, ccfg, engine));
  return engine;
}

Outcome checkEngine(DockerClient& engine) {
  if (auto st = engine.ping(Context::background()); !st) {
    return fail(fmt::format("no answer from {}: {}: start the engine, or point docker_host (DOCKER_HOST) at its socket",
                            engine.endpoint().host, st.error().message()));
  }
  return fmt::format("API {} at {}", engine.apiVersion(), engine.endpoint().host);
}

Outcome checkRuntimes(DockerClient& engine, const CodeConfig& ccfg) {
  std::vector<std::string> wanted;
  // The two settings may name the same runtime, which is then looked up and listed once. An empty
  // name means the setting is not used.
  for (const std::string& r : {ccfg.runtime, ccfg.installRuntime}) {
    if (!r.empty() && std::ranges::find(wanted, r) == wanted.end()) wanted.push_back(r);
  }
  // Passes without a request to the engine, as there is no name to look up.
  if (wanted.empty()) return std::string("none set: the engine's default");
  ASSIGN_OR_RETURN(const std::vector<std::string> registered, engine.runtimeNames(Context::background()));
  for (const std::string& r : wanted) {
    // Stops at the first unregistered name, so a second one shows up only after the first is put
    // right.
    if (std::ranges::find(registered, r) != registered.end()) continue;
    return fail(
        fmt::format("runtime {} is not registered with the engine (registered: {}): add it to the engine's "
                    "runtimes (daemon.json) and reload the engine, or change runtime",
                    quote(r), fmt::join(registered, ", ")));
  }
  return fmt::format("{} registered", fmt::join(wanted, ", "));
}

// Image -> the languages that run in it, as a task without CODE_IMAGE picks it.
std::map<std::string, std::vector<std::string>> languageImages(const CodeConfig& ccfg) {
  // Keyed by image so that languages sharing one are covered by a single check and a single line,
  // such as "image X (a, b)".
  std::map<std::string, std::vector<std::string>> images;
  for (const std::string& name : languageNames()) {
    const auto configured = ccfg.Images.find(name);
    // A configured image wins unless its text is empty, in which case the language's own Image
    // applies. The lookup result is dereferenced unchecked, which relies on findLanguage knowing
    // each name that languageNames returns.
    const std::string image = firstNonEmpty(
        {configured != ccfg.Images.end() ? std::string_view(configured->second) : "", findLanguage(name)->Image});
    images[image].push_back(name);
  }
  return images;
}

// Expects `policy` trimmed, in lower case and one of the three known words; runChecks sorts out
// the others first. "never" is settled by the local image, "if-not-present" asks the registry only
// when that image is missing, and "always" asks it even when the image is there.
Outcome checkImage(DockerClient& engine, const std::string& image, const std::string& policy) {
  const Context& ctx = Context::background();
  // Any inspect error counts as not present; its text is printed only under "never", where the
  // local image is the sole source.
  const Status present = engine.imageInspect(ctx, image);
  if (policy == "never") {
    if (present) return std::string("present");
    return fail(
        fmt::format("not present ({}), and pull_policy is never: load it into the engine (docker pull or "
                    "docker load), or allow pulls",
                    present.error().message()));
  }
  if (policy == "if-not-present" && present) return std::string("present");
  // Pulled before a task: the registry must serve it.
  if (auto pullable = engine.distributionInspect(ctx, image); !pullable) {
    // Under "always" loading the image is not enough by itself, since the registry would still be
    // asked, so that advice includes changing the policy.
    const std::string_view todo = policy == "always"
                                      ? "make the registry reachable, or load the image and set pull_policy to "
                                        "if-not-present"
                                      : "make the registry reachable, or load the image into the engine";
    return fail(fmt::format("{}, and the engine cannot pull it ({}): {}", present ? "present" : "not present",
                            pullable.error().message(), todo));
  }
  return std::string(present ? "present, pullable" : "not present yet, pullable");
}

// Ancestors of a missing base, nearest first, until one exists.
std::string nearestExisting(std::string path) {
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0 && path != "/") {
    const auto slash = path.find_last_of('/');
    // For "/data" the slash is at 0 and the part before it is empty, so the root is named
    // outright. Reaching "/" also ends the loop, even if stat fails there.
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return path;
}

Outcome checkWorkspaceBase(const std::string& base) {
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) {
    // Only a missing folder is acceptable, because a start can create it; other errors, such as a
    // path component that is a file, are failures.
    if (errno != ENOENT)
      return fail(fmt::format("stat: {}: set artifact_tmp to a usable folder", std::strerror(errno)));
    const std::string parent = nearestExisting(base);
    // Making an entry in a folder takes both write and search permission on it, hence the two
    // bits.
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      return fail(
          fmt::format("missing, and {} cannot be written by this user: make the folder (mode 0700) for the "
                      "runner's user, or set artifact_tmp",
                      parent));
    }
    return std::string("missing; a start makes it with mode 0700");
  }
  if (!S_ISDIR(st.st_mode)) return fail("not a folder: set artifact_tmp to a folder");
  // Made and removed at once, as a task's workspace would be.
  std::string probe = base + "/.ombrel-check-XXXXXX";
  // A real attempt also catches what mode bits don't show, such as a read-only mount. mkdtemp
  // writes the generated name over the X's in `probe`, and that name is what rmdir then removes.
  if (::mkdtemp(probe.data()) == nullptr) {
    return fail(fmt::format("cannot make a folder in it: {}: give the runner's user write access, or set artifact_tmp",
                            std::strerror(errno)));
  }
  ::rmdir(probe.c_str());
  // The result names the folder that is open, which may be one above the base, so the message
  // prints it instead of `base`.
  if (const auto open = baseOpenToOthers(base)) {
    return fail(fmt::format("other users can reach into {}: make it, or a folder above it, mode 0700", *open));
  }
  return std::string("writable, closed to other users");
}

Outcome checkStream(const Config& cfg, std::string_view runnerType, std::string_view version) {
  auto probe = probeStream(cfg, runnerType, version, kStreamBound);
  if (probe) {
    return std::string(probe->acknowledged ? "greeting acknowledged" : "greeting accepted, stream closed cleanly");
  }
  const std::string why = probe.error().message();
  // The cause is recognised by the status name inside the error text. If that wording changed, a
  // rejected token would get the advice about url and TLS instead.
  const bool refused = why.find("code = Unauthenticated") != std::string::npos ||
                       why.find("code = PermissionDenied") != std::string::npos;
  return fail(fmt::format("{}: {}", why,
                          refused ? "set token (TOKEN) to one the server accepts"
                                  : "check url and that the server is up (for TLS: insecure, SSL_CERT_FILE)"));
}

// Covers the URL's form and name resolution; no connection to the storage service is opened.
Outcome checkStorage(const std::string& endpoint) {
  auto url = boost::urls::parse_uri(endpoint);
  if (!url) return fail(fmt::format("not a URL: {}: fix url", url.error().message()));
  // host_address drops the brackets of an IPv6 literal, "[::1]" becoming "::1", the form
  // getaddrinfo accepts.
  const std::string host(url->host_address());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return fail(fmt::format("{} does not resolve: {}: fix url, or this host's name service", host, gai_strerror(rc)));
  }
  char text[NI_MAXHOST] = {};
  // Turns the first address found into digits. It reads from `found`, so it must come before
  // freeaddrinfo.
  const int rc = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(found);
  // The name did resolve, so failing to print the address is no reason to fail the check.
  if (rc != 0) return fmt::format("{} resolves", host);
  if (host == text) return fmt::format("{} is an address", host);
  return fmt::format("{} resolves to {}", host, text);
}

}  // namespace

int runChecks(const Config& cfg, const CodeConfig& ccfg, std::string_view runnerType, std::string_view version,
              std::ostream& out) {
  Report report(out);
  auto engine = checkSettings(cfg, ccfg);
  report.line("settings", engine ? Outcome(std::string()) : Outcome(fail(engine.error())));

  // `answered` can hold a value only if `engine` does, so the later dereferences of `engine` are
  // guarded by testing `answered` alone.
  const Outcome answered = engine ? checkEngine(**engine) : fail("not checked: the settings are not valid");
  report.line("engine", answered);
  const auto unanswered = [&] { return Outcome(fail("not checked: the engine does not answer")); };
  report.line("runtimes", answered ? checkRuntimes(**engine, ccfg) : unanswered());
  // " Always " is accepted as "always"; the error for an unknown policy quotes the text as
  // configured.
  const std::string policy = asciiLower(trimSpace(ccfg.PullPolicy));
  const bool knownPolicy = policy == "never" || policy == "if-not-present" || policy == "always";
  for (const auto& [image, languages] : languageImages(ccfg)) {
    const std::string subject = fmt::format("image {} ({})", image, fmt::join(languages, ", "));
    if (!knownPolicy) {
      report.line(subject, fail(fmt::format("unknown pull policy {}: use always, if-not-present or never",
                                            quote(ccfg.PullPolicy))));
    } else {
      report.line(subject, answered ? checkImage(**engine, image, policy) : unanswered());
    }
  }

  const std::string base = workspaceBase(cfg);
  report.line(fmt::format("workspace base {}", base), checkWorkspaceBase(base));
  // Only a folder that exists: the check makes nothing that stays.
  struct stat st {};
  // Starts out as a pass, so a base folder that a start has yet to make does not fail the run.
  Outcome seen = std::string("not checked: the folder does not exist yet; a start in a container checks it");
  if (!answered) {
    seen = unanswered();
  } else if (::stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const Status st = checkBaseVisible(**engine, Context::background(), base, ccfg);
    seen = st ? Outcome(std::string("the same folder at the same path")) : Outcome(fail(st.error()));
  }
  report.line("workspace base seen by the engine", seen);

  auto target = grpcTargetFromURL(cfg.URL, kStreamPath);
  // `target` serves just to name the line, with the raw URL standing in when it can't be parsed;
  // checkStream works from `cfg`.
  report.line(fmt::format("control server {}", target ? target->endpoint : cfg.URL),
              checkStream(cfg, runnerType, version));
  auto storage = storageEndpoint(cfg.URL, kStoragePath);
  // If no endpoint can be derived, that error becomes the outcome and nothing is resolved.
  report.line(fmt::format("storage {}", storage ? *storage : cfg.URL),
              storage ? checkStorage(*storage) : Outcome(fail(storage.error())));
  return report.finish();
}

}  // namespace ombrel
