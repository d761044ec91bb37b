/*
 * Turns container operations into HTTP requests to a Docker engine and the JSON answers into typed
 * results. An ordinary request goes through `bounded`, which puts a time limit on the caller's
 * context, and then `call`, which settles the API version, runs one transfer and makes an error of
 * a status of 400 or more. Pull and attach drive their transfers themselves, because they must act
 * on the response head before the body ends. The API version is shared between threads under
 * `versionMu_`, and `ensureVersion` has to run before a versioned path is built. Failures that
 * speak against the engine, not the caller, are counted through `noteFailure`.
 */
#include "internal/executor/docker/client.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <utility>

#include "common/base/text.h"
#include "common/base/try.h"
#include "internal/executor/docker/transfer.h"

namespace ombrel {

namespace {

constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";
// Idle engine connections kept open: enough for a few calls running at once;
// more are opened when needed and closed after use.
constexpr std::size_t kIdleConnections = 8;

// An unset variable and an empty one look the same to the callers, so setting a variable to
// nothing restores the default.
std::string envVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Percent-encodes everything but unreserved characters and `keep`.
std::string escape(std::string_view s, std::string_view keep = "") {
  // For example a space (0x20) becomes "%20", and '/' becomes "%2F" unless `keep` holds it. The
  // loop variable is unsigned because a negative char would be undefined for `isalnum` and would
  // index `kHex` out of range; bytes of multi-byte characters are thus encoded one by one.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        keep.find(static_cast<char>(c)) != keep.npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Image names hold slashes, a tag colon and a digest at-sign.
std::string escapeImage(std::string_view image) { return escape(image, "/:@"); }

// "major.minor" as a comparable pair; nullopt when malformed.
std::optional<std::pair<int, int>> parseVersion(std::string_view v) {
  // The numbers are compared as a pair, so "1.9" is below "1.41", which a comparison of strings
  // would get wrong. Both end pointers are checked because `from_chars` stops quietly at the first
  // character it cannot use: "1.41x" and "1.4.1" are malformed here, not 1.41 and 1.4.
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  int major = 0, minor = 0;
  auto a = std::from_chars(v.data(), v.data() + dot, major);
  auto b = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  if (a.ec != std::errc() || a.ptr != v.data() + dot || b.ec != std::errc() || b.ptr != v.data() + v.size()) {
    return std::nullopt;
  }
  return std::pair{major, minor};
}

// The lower of the engine's version and ours, never below our minimum.
std::string negotiatedVersion(std::string_view engine) {
  // Dereferenced without a check, so both constants must stay in the "major.minor" form.
  auto max = *parseVersion(DockerClient::kMaxApiVersion);
  auto min = *parseVersion(DockerClient::kMinApiVersion);
  auto v = parseVersion(engine);
  // An engine that reports no version, or one that cannot be parsed, is spoken to in the oldest
  // version this client supports.
  if (!v || *v < min) return std::string(DockerClient::kMinApiVersion);
  if (*v > max) return std::string(DockerClient::kMaxApiVersion);
  return std::string(engine);
}

// The text is taken from the first source that has any: the "message" field of a JSON object, then
// the trimmed body, then the bare status code. A parse failure is swallowed here, so a plain-text
// answer from something in front of the engine still reaches the caller.
Error engineError(long status, std::string_view body) {
  std::string message;
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) message = j["message"].get<std::string>();
  } catch (const nlohmann::json::exception&) {
    // Not JSON: the body itself is the message.
  }
  if (message.empty()) message = trimmed(body);
  if (message.empty()) message = fmt::format("status code {}", status);
  return Error("Error response from daemon: " + message);
}

// Splits a reference into the name and the tag or digest the pull asks for.
std::pair<std::string, std::string> splitReference(std::string_view ref) {
  // The at-sign is looked for first because a digest holds a colon itself: "app@sha256:ab" must
  // split into "app" and "sha256:ab", not at the colon.
  if (auto at = ref.find('@'); at != std::string_view::npos) {
    return {std::string(ref.substr(0, at)), std::string(ref.substr(at + 1))};
  }
  // A colon before the last slash belongs to a registry's port, not to a tag. "localhost:5000/app"
  // has its colon at 9 and its slash at 14, so it has no tag and gets "latest";
  // "localhost:5000/app:v2" splits at the second colon.
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
  }
  return {std::string(ref), "latest"};
}

// Drives a transfer until its status is known; an error status reads the
// message to the end.
Status awaitAccepted(Transfer& t, const Context& ctx) {
  // Stops as soon as the head is in, so on success the body is still to be read, by the caller or
  // by whoever takes over the transfer.
  if (auto st = t.drive(ctx, [&] { return t.headersDone(); }); !st) return st;
  if (t.status() < 400) return {};
  RETURN_IF_ERROR(t.driveToEnd(ctx));
  return fail(engineError(t.status(), t.body()));
}

// "10s", or "250ms" for a bound below a second.
std::string durationText(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Whole seconds lose nothing in the short form; 1500 ms stays "1500ms" because integer division
  // would turn it into "1s".
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// Malformed JSON, a missing field and a field of the wrong type all throw the library's exception,
// and each ends up as the same kind of error result, so nothing is thrown at the caller.
template <class T>
Result<T> jsonField(const std::string& body, const char* field) {
  try {
    auto j = nlohmann::json::parse(body);
    return j.at(field).get<T>();
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("Error reading the engine's answer: {}", e.what()));
  }
}

}  // namespace

// Optional settings are left out when empty instead of being sent as empty values, so that the
// engine applies its own defaults for them. "Env" is written even when the list is empty, which
// `containerCreate` has to take into account.
nlohmann::json createBody(const ContainerConfig& c, const HostConfig& h) {
  nlohmann::json host = {
      {"Binds", h.Binds},   {"AutoRemove", h.AutoRemove}, {"CapDrop", h.CapDrop},     {"SecurityOpt", h.SecurityOpt},
      {"Memory", h.Memory}, {"NanoCpus", h.NanoCPUs},     {"PidsLimit", h.PidsLimit},
  };
  if (!h.NetworkMode.empty()) host["NetworkMode"] = h.NetworkMode;
  if (!h.Runtime.empty()) host["Runtime"] = h.Runtime;
  if (!h.logType.empty()) host["LogConfig"] = {{"Type", h.logType}};
  if (!h.Ulimits.empty()) {
    nlohmann::json limits = nlohmann::json::array();
    for (const Ulimit& u : h.Ulimits) limits.push_back({{"Name", u.Name}, {"Soft", u.Soft}, {"Hard", u.Hard}});
    host["Ulimits"] = std::move(limits);
  }
  // Each path is mounted at the same place inside the container as on the host, so a path means
  // the same file on both sides.
  if (!h.readOnlySamePath.empty()) {
    nlohmann::json mounts = nlohmann::json::array();
    for (const std::string& path : h.readOnlySamePath) {
      mounts.push_back({{"Type", "bind"}, {"Source", path}, {"Target", path}, {"ReadOnly", true}});
    }
    host["Mounts"] = std::move(mounts);
  }
  nlohmann::json body = {
      {"Image", c.Image}, {"Cmd", c.Cmd}, {"WorkingDir", c.WorkingDir},
      {"Env", c.Env},     {"Tty", c.Tty}, {"HostConfig", std::move(host)},
  };
  if (!isBlank(c.User)) body["User"] = c.User;
  if (!c.Labels.empty()) body["Labels"] = c.Labels;
  return body;
}

// Appends the variables to an object that is already serialized, so the whole environment never
// has to exist as a JSON tree beside the text. `object` must be non-empty and end with its closing
// brace, and must not hold an "Env" member yet. {"Tty":false} with X=1 becomes
// {"Tty":false,"Env":["X=1"]}.
std::string withEnvMember(std::string object, std::vector<std::string> env) {
  object.pop_back();  // the closing brace
  // After the brace is removed, an empty object is just "{" and takes no comma before its first
  // member.
  object += object.ends_with('{') ? "\"Env\":[" : ",\"Env\":[";
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (i > 0) object += ',';
    // The library's own `dump` does the quoting and escaping of each value.
    object += nlohmann::json(std::move(env[i])).dump();
    // Moving from a string does not promise to free its buffer; the swap does, so memory for the
    // variables shrinks while the body grows.
    std::string().swap(env[i]);
  }
  object += "]}";
  return object;
}

// The argument wins over DOCKER_HOST, which wins over the default socket. A blank argument counts
// as not given. A host that cannot be parsed or unusable TLS settings fail here, before a client
// exists; the engine itself is not contacted.
Result<std::shared_ptr<DockerClient>> DockerClient::create(std::string_view dockerHost, EngineLimits limits) {
  std::string host = envVar("DOCKER_HOST");
  if (host.empty()) host = kDefaultHost;
  if (!isBlank(dockerHost)) host = trimmed(dockerHost);
  auto ep = parseEngineHost(host);
  RETURN_IF_ERROR(ep);
  RETURN_IF_ERROR(applyTlsSettings(*ep, envVar("DOCKER_CERT_PATH"), envVar("DOCKER_TLS_VERIFY")));
  return std::make_shared<DockerClient>(std::move(*ep), envVar("DOCKER_API_VERSION"), limits);
}

// A pinned version turns negotiation off for good and is used as it stands, without a check
// against the supported range. Otherwise the highest supported version is a placeholder until the
// first successful ping replaces it.
DockerClient::DockerClient(EngineEndpoint endpoint, std::string pinnedVersion, EngineLimits limits)
    : endpoint_(std::move(endpoint)),
      limits_(limits),
      negotiate_(pinnedVersion.empty()),
      version_(pinnedVersion.empty() ? std::string(kMaxApiVersion) : std::move(pinnedVersion)),
      drivers_(std::make_shared<CurlDriverPool>(kIdleConnections)) {}

// Returns a copy made under the lock, since a ping on another thread may be replacing the string.
std::string DockerClient::apiVersion() const {
  MutexLock lock(versionMu_);
  return version_;
}

// Runs `op` under a context that ends at the caller's deadline or after `bound`, whichever is
// first. `op` must use the context it is handed: one that captured the outer `ctx` would escape
// the limit.
template <class Op>
auto DockerClient::bounded(const Context& ctx, Clock::duration bound, Op&& op) -> decltype(op(ctx)) {
  auto [limited, release] = Context::withTimeout(ctx, bound);
  auto r = op(limited);
  release();
  // The caller's own end keeps its error; only the bound is the engine's fault.
  if (!r && limited.deadlineExceeded() && !ctx.isDone()) {
    // Noted against the caller's context, which is still live. The notes `op` made used the
    // limited context, which is done by now, and `noteFailure` ignores those, so without this line
    // a timeout would go uncounted.
    noteFailure(ctx, 0);
    return std::unexpected(
        Error(fmt::format("error during connect: {}: no answer within {}", endpoint_.host, durationText(bound))));
  }
  return r;
}

Status DockerClient::ping(const Context& ctx) {
  return bounded(ctx, limits_.ping, [this](const Context& c) { return pingOnce(c); });
}

// Opens its transfer directly instead of using `call`, because `call` begins with `ensureVersion`,
// which would ping again without end. The path carries no version for the same reason: none has
// been agreed on yet.
Status DockerClient::pingOnce(const Context& ctx) {
  auto t = Transfer::open(endpoint_, drivers_, "GET", "/_ping", nullptr);
  if (!t) {
    noteFailure(ctx, 0);
    return std::unexpected(t.error());
  }
  if (auto st = (*t)->driveToEnd(ctx); !st) {
    noteFailure(ctx, 0);
    return st;
  }
  if ((*t)->status() >= 400) {
    noteFailure(ctx, (*t)->status());
    return fail(engineError((*t)->status(), (*t)->body()));
  }
  // Each successful ping negotiates again, so a version that changed with an engine restart is
  // picked up by the next one. Both fields change under one lock, so `ensureVersion` cannot see
  // `negotiated_` set while the old version is still in place.
  if (negotiate_) {
    MutexLock lock(versionMu_);
    version_ = negotiatedVersion((*t)->apiVersion());
    negotiated_ = true;
  }
  return {};
}

// The lock is dropped before the ping because `pingOnce` takes it again to store the result. Two
// threads arriving together may therefore both ping, and each stores what it was told. A failed
// ping leaves `negotiated_` unset, so the next request tries again.
Status DockerClient::ensureVersion(const Context& ctx) {
  if (!negotiate_) return {};
  {
    MutexLock lock(versionMu_);
    if (negotiated_) return {};
  }
  return ping(ctx);
}

// `status` is 0 when there was no usable answer. Such failures and statuses of 500 and up are
// counted; a 4xx is not, since the engine is working and merely refused the request, as with a
// missing image. Nothing is counted once the context is done, because the transfer was then cut
// short from this side.
void DockerClient::noteFailure(const Context& ctx, long status) const {
  if (!failures_ || ctx.isDone() || (status >= 400 && status < 500)) return;
  failures_->add();
}

// Gives for example "/v1.41/info". It reads the version at this moment, so calling it before
// `ensureVersion` would put the placeholder into the path.
std::string DockerClient::versioned(std::string_view path) const { return fmt::format("/v{}{}", apiVersion(), path); }

Result<std::string> DockerClient::call(const Context& ctx, const char* method, const std::string& path,
                                       std::string* jsonBody, bool discardBody) {
  // Runs under the same context as the request, so a negotiating ping uses up part of the bound of
  // the first request.
  RETURN_IF_ERROR(ensureVersion(ctx));
  auto t = Transfer::open(endpoint_, drivers_, method, versioned(path), jsonBody,
                          discardBody ? Transfer::BodyMode::Discard : Transfer::BodyMode::Keep);
  if (!t) {
    noteFailure(ctx, 0);
    return std::unexpected(t.error());
  }
  if (auto st = (*t)->driveToEnd(ctx); !st) {
    noteFailure(ctx, 0);
    return std::unexpected(st.error());
  }
  if ((*t)->status() >= 400) {
    noteFailure(ctx, (*t)->status());
    return fail(engineError((*t)->status(), (*t)->body()));
  }
  // The transfer ends with this function, so its body is moved out rather than copied.
  return std::move((*t)->body());
}

Result<std::string> DockerClient::boundedCall(const Context& ctx, Clock::duration bound, const char* method,
                                              const std::string& path, std::string* jsonBody) {
  return bounded(ctx, bound, [&](const Context& c) { return call(c, method, path, jsonBody); });
}

// The body is of no interest: success says that the engine has the image, and a missing one comes
// back as the engine's error.
Status DockerClient::imageInspect(const Context& ctx, std::string_view image) {
  auto r = bounded(ctx, limits_.inspect, [&](const Context& c) {
    return call(c, "GET", fmt::format("/images/{}/json", escapeImage(image)));
  });
  RETURN_IF_ERROR(r);
  return {};
}

// No time limit is added, since a download may rightly take long; only the caller's context ends
// it.
Status DockerClient::imagePull(const Context& ctx, std::string_view image) {
  RETURN_IF_ERROR(ensureVersion(ctx));
  auto [name, tag] = splitReference(image);
  // Slashes are encoded too, unlike in `imageInspect`, because the name is a query value here and
  // not part of the path: "library/alpine" is sent as "library%2Falpine".
  auto path = versioned(fmt::format("/images/create?fromImage={}&tag={}", escape(name), escape(tag)));
  auto t = Transfer::open(endpoint_, drivers_, "POST", path, nullptr, Transfer::BodyMode::Discard);
  if (!t) {
    noteFailure(ctx, 0);
    return std::unexpected(t.error());
  }
  if (auto st = awaitAccepted(**t, ctx); !st) {
    noteFailure(ctx, (*t)->status());
    return st;
  }
  // Only the request's own outcome counts: what goes wrong while the progress
  // stream is read shows up at the first create instead.
  (void)(*t)->driveToEnd(ctx);
  return {};
}

Result<std::string> DockerClient::containerCreate(const Context& ctx, std::string_view name, ContainerConfig config,
                                                  const HostConfig& host) {
  // The environment is taken out before the body is built, so `createBody` does not copy it into
  // its tree.
  std::vector<std::string> env = std::move(config.Env);
  config.Env.clear();
  nlohmann::json rest = createBody(config, host);
  // `createBody` has still written an empty "Env"; left in, the body would hold the member twice.
  rest.erase("Env");
  std::string body = withEnvMember(rest.dump(), std::move(env));
  auto r = bounded(ctx, limits_.create, [&](const Context& c) {
    return call(c, "POST", fmt::format("/containers/create?name={}", escape(name)), &body);
  });
  RETURN_IF_ERROR(r);
  return jsonField<std::string>(*r, "Id");
}

// Shares the time limit of create. Starting a container that already runs is answered with 304,
// which is below 400 and so counts as success.
Status DockerClient::containerStart(const Context& ctx, std::string_view id) {
  auto r = bounded(ctx, limits_.create,
                   [&](const Context& c) { return call(c, "POST", fmt::format("/containers/{}/start", escape(id))); });
  RETURN_IF_ERROR(r);
  return {};
}

// `ctx` governs the request up to the response head. The connection returned outlives it and reads
// until the engine ends the stream or `close` is called, which is why the transfer is opened in
// stream mode and not run through `bounded`.
Result<std::shared_ptr<AttachConnection>> DockerClient::containerAttach(const Context& ctx, std::string_view id,
                                                                        bool withLogs) {
  RETURN_IF_ERROR(ensureVersion(ctx));
  auto path =
      versioned(fmt::format("/containers/{}/attach?stream=1&stdout=1&stderr=1&logs={}", escape(id), withLogs ? 1 : 0));
  auto t = Transfer::open(endpoint_, drivers_, "POST", path, nullptr, Transfer::BodyMode::Stream);
  if (!t) {
    noteFailure(ctx, 0);
    return std::unexpected(t.error());
  }
  if (auto st = awaitAccepted(**t, ctx); !st) {
    noteFailure(ctx, (*t)->status());
    return std::unexpected(st.error());
  }
  return std::make_shared<AttachConnection>(std::move(*t));
}

// Earlier output is not replayed, so a caller that needs everything the container prints has to
// attach before starting it.
Result<std::shared_ptr<ContainerOutput>> DockerClient::attachOutput(const Context& ctx, std::string_view id) {
  ASSIGN_OR_RETURN(auto conn, containerAttach(ctx, id, /*withLogs=*/false));
  return conn;
}

// Goes to `call` without a bound because the engine answers only when the container stops, which
// may take as long as the program runs. A container that was never started already meets the
// "not-running" condition, so waiting makes sense only after the start.
Result<std::int64_t> DockerClient::containerWait(const Context& ctx, std::string_view id) {
  auto r = call(ctx, "POST", fmt::format("/containers/{}/wait?condition=not-running", escape(id)));
  RETURN_IF_ERROR(r);
  return jsonField<std::int64_t>(*r, "StatusCode");
}

// The engine answers once the container has stopped, so the grace period is spent inside
// `limits_.stop`, and that limit has to be the longer of the two. An already stopped container
// gives 304 and counts as success.
Status DockerClient::containerStop(const Context& ctx, std::string_view id, int graceSeconds) {
  auto r = bounded(ctx, limits_.stop, [&](const Context& c) {
    return call(c, "POST", fmt::format("/containers/{}/stop?t={}", escape(id), graceSeconds));
  });
  RETURN_IF_ERROR(r);
  return {};
}

Status DockerClient::containerRemove(const Context& ctx, std::string_view id, RemoveOptions options) {
  auto r = bounded(ctx, limits_.remove, [&](const Context& c) {
    return call(
        c, "DELETE",
        fmt::format("/containers/{}?force={}&v={}", escape(id), options.force ? 1 : 0, options.removeVolumes ? 1 : 0));
  });
  RETURN_IF_ERROR(r);
  return {};
}

Result<nlohmann::json> DockerClient::containerInspect(const Context& ctx, std::string_view id) {
  auto r = bounded(ctx, limits_.inspect,
                   [&](const Context& c) { return call(c, "GET", fmt::format("/containers/{}/json", escape(id))); });
  RETURN_IF_ERROR(r);
  try {
    return nlohmann::json::parse(*r);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("Error reading the engine's answer: {}", e.what()));
  }
}

// Missing or oddly typed fields leave the defaults of `ContainerExit` in place, while a failed
// inspect is an error. The type checks before each `get` matter because no try block here would
// catch the library's exception.
Result<ContainerExit> DockerClient::containerExit(const Context& ctx, std::string_view id) {
  ASSIGN_OR_RETURN(const nlohmann::json info, containerInspect(ctx, id));
  ContainerExit exit;
  const auto state = info.find("State");
  if (state == info.end() || !state->is_object()) return exit;
  if (const auto code = state->find("ExitCode"); code != state->end() && code->is_number_integer())
    exit.code = code->get<std::int64_t>();
  if (const auto oom = state->find("OOMKilled"); oom != state->end() && oom->is_boolean())
    exit.oomKilled = oom->get<bool>();
  return exit;
}

// The engine reports a Pid of 0 for a container that is not running, so a number alone is not
// enough. Zero must not get out as a result, as many system calls take pid 0 to mean the caller
// itself.
Result<std::int64_t> DockerClient::containerPid(const Context& ctx, std::string_view id) {
  ASSIGN_OR_RETURN(const nlohmann::json info, containerInspect(ctx, id));
  const auto state = info.find("State");
  if (state != info.end() && state->is_object()) {
    const auto pid = state->find("Pid");
    if (pid != state->end() && pid->is_number_integer() && pid->get<std::int64_t>() > 0)
      return pid->get<std::int64_t>();
  }
  return fail(fmt::format("container {} is not running", id));
}

// "size=1" asks the engine to work out the layer's size, which a plain inspect leaves out because
// it can be slow on a large layer.
Result<std::int64_t> DockerClient::containerLayerSize(const Context& ctx, std::string_view id) {
  auto r = bounded(ctx, limits_.inspect, [&](const Context& c) {
    return call(c, "GET", fmt::format("/containers/{}/json?size=1", escape(id)));
  });
  RETURN_IF_ERROR(r);
  try {
    const auto info = nlohmann::json::parse(*r);
    // Absent when the engine could not size the layer: a cap cannot take that for empty.
    const auto size = info.find("SizeRw");
    if (size != info.end() && size->is_number_integer()) return size->get<std::int64_t>();
    return fail(fmt::format("the engine gave no size of the layer of container {}", id));
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("Error reading the engine's answer: {}", e.what()));
  }
}

// An empty string is an answer, not a failure: the container's layer has no overlay upper
// directory to offer, and `DiskWatcher` then falls back to the engine's size. An error means that
// the inspect itself failed.
Result<std::string> DockerClient::containerUpperDir(const Context& ctx, std::string_view id) {
  ASSIGN_OR_RETURN(const nlohmann::json info, containerInspect(ctx, id));
  const auto driver = info.find("GraphDriver");
  if (driver == info.end() || !driver->is_object()) return std::string();
  const auto name = driver->find("Name");
  const auto data = driver->find("Data");
  // The order counts: `get_ref` throws on anything but a string, so `is_string` has to come before
  // it.
  if (name == driver->end() || !name->is_string() || !isOverlayDriver(name->get_ref<const std::string&>()) ||
      data == driver->end() || !data->is_object())
    return std::string();
  const auto upper = data->find("UpperDir");
  return upper != data->end() && upper->is_string() ? upper->get<std::string>() : std::string();
}

// Asks the engine anew at each call. The object check is made here so that the readers of single
// fields below can look up keys without repeating it.
Result<nlohmann::json> DockerClient::info(const Context& ctx) {
  auto r = bounded(ctx, limits_.inspect, [&](const Context& c) { return call(c, "GET", "/info"); });
  RETURN_IF_ERROR(r);
  try {
    auto info = nlohmann::json::parse(*r);
    if (!info.is_object()) return fail("Error reading the engine's answer: /info is not an object");
    return info;
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("Error reading the engine's answer: {}", e.what()));
  }
}

namespace {

std::string textField(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `out` keeps its value when the field is absent or not a boolean, so the caller's default decides
// what silence from the engine means.
void flagField(const nlohmann::json& object, const char* key, bool& out) {
  if (const auto it = object.find(key); it != object.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace

Result<LayerStore> DockerClient::layerStore(const Context& ctx) {
  ASSIGN_OR_RETURN(const nlohmann::json i, info(ctx));
  return LayerStore{.driver = textField(i, "Driver"), .rootDir = textField(i, "DockerRootDir")};
}

// An engine that lists no runtimes gives an empty result, not an error.
Result<std::vector<std::string>> DockerClient::runtimeNames(const Context& ctx) {
  ASSIGN_OR_RETURN(const nlohmann::json i, info(ctx));
  std::vector<std::string> names;
  if (auto it = i.find("Runtimes"); it != i.end() && it->is_object()) {
    for (const auto& [name, _] : it->items()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<LimitSupport> DockerClient::limitSupport(const Context& ctx) {
  ASSIGN_OR_RETURN(const nlohmann::json i, info(ctx));
  LimitSupport s{.cgroupVersion = textField(i, "CgroupVersion"), .cgroupDriver = textField(i, "CgroupDriver")};
  // Read before the security options, which can only raise the flag. The other way round, an
  // explicit false here would wipe out what they had found.
  flagField(i, "Rootless", s.rootless);
  if (auto it = i.find("SecurityOptions"); it != i.end() && it->is_array()) {
    for (const auto& o : *it)
      if (o.is_string() && o.get_ref<const std::string&>() == "name=rootless") s.rootless = true;
  }
  flagField(i, "MemoryLimit", s.memory);
  flagField(i, "CpuCfsQuota", s.cpuQuota);
  flagField(i, "PidsLimit", s.pids);
  return s;
}

// Stopped containers are included. The engine puts a slash before each name, which is removed
// before the comparison: "/job-7" matches the prefix "job-" and is returned as "job-7". A
// container with several matching names appears once for each, and an empty prefix matches every
// name.
Result<std::vector<std::string>> DockerClient::containerNames(const Context& ctx, std::string_view prefix) {
  auto r = bounded(ctx, limits_.inspect, [&](const Context& c) { return call(c, "GET", "/containers/json?all=1"); });
  RETURN_IF_ERROR(r);
  std::vector<std::string> names;
  try {
    for (const auto& c : nlohmann::json::parse(*r)) {
      for (const auto& n : c.value("Names", nlohmann::json::array())) {
        // The view points into the parsed answer, so `emplace_back` has to make its own copy. A
        // name that is not a string throws and fails the whole listing.
        std::string_view name = n.get_ref<const std::string&>();
        if (name.starts_with('/')) name.remove_prefix(1);
        if (name.starts_with(prefix)) names.emplace_back(name);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("Error reading the engine's answer: {}", e.what()));
  }
  return names;
}

Result<std::vector<ContainerSummary>> DockerClient::containersLabelled(const Context& ctx, std::string_view label) {
  // The engine filters, so containers of other tools never cross the socket.
  const nlohmann::json filters = {{"label", {std::string(label)}}};
  const std::string path = fmt::format("/containers/json?all=1&filters={}", escape(filters.dump()));
  auto r = bounded(ctx, limits_.inspect, [&](const Context& c) { return call(c, "GET", path); });
  RETURN_IF_ERROR(r);
  std::vector<ContainerSummary> out;
  try {
    for (const auto& c : nlohmann::json::parse(*r)) {
      // An entry without an "Id" fails the whole listing instead of being skipped, so a caller
      // never takes a partial list for a full one. Labels are treated more loosely: a null or
      // missing set leaves the map empty.
      ContainerSummary summary{.id = c.at("Id").get<std::string>()};
      if (auto it = c.find("Labels"); it != c.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) {
          if (value.is_string()) summary.labels.emplace(key, value.get<std::string>());
        }
      }
      out.push_back(std::move(summary));
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("Error reading the engine's answer: {}", e.what()));
  }
  return out;
}

}  // namespace ombrel
