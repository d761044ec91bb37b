// The client's calls for running a process in a container that is already
// running, and for renaming a container.
#include <curl/curl.h>
#include <fmt/format.h>

#include "common/base/try.h"
#include "internal/executor/docker/client.h"
#include "internal/executor/docker/transfer.h"

namespace ombrel {

namespace {

// Everything but unreserved characters percent-encoded.
std::string escaped(std::string_view s) {
  // Slashes are encoded too, so an id stays a single path segment. The result belongs to curl and
  // is copied before curl_free releases it.
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  if (!e) throw std::bad_alloc();
  std::string out(e);
  curl_free(e);
  return out;
}

// Turns the parser's exception into an error result, so callers need no try block of their own.
Result<nlohmann::json> parsedAnswer(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("Error reading the engine's answer: {}", e.what()));
  }
}

// The message of an engine's error answer, or the answer itself.
std::string engineMessage(const std::string& body) {
  auto answer = parsedAnswer(body);
  // A body that is not JSON, or has no text under "message", is passed on as it came.
  if (answer && answer->is_object() && answer->contains("message") && (*answer)["message"].is_string())
    return (*answer)["message"].get<std::string>();
  return body;
}

}  // namespace

// First of two steps: the ID given back here is what execStart runs and execInspect asks about.
Result<std::string> DockerClient::execCreate(const Context& ctx, std::string_view containerId, ExecConfig config) {
  nlohmann::json body = {
      {"AttachStdin", false}, {"AttachStdout", true}, {"AttachStderr", true}, {"Tty", false}, {"Cmd", config.Cmd},
  };
  if (!config.User.empty()) body["User"] = config.User;
  if (!config.WorkingDir.empty()) body["WorkingDir"] = config.WorkingDir;
  // The environment is left out of the JSON object and joined to its text, so that withEnvMember
  // can free the entries as it writes them. That is why config is taken by value and its Env
  // moved.
  std::string text = withEnvMember(body.dump(), std::move(config.Env));
  ASSIGN_OR_RETURN(auto r, boundedCall(ctx, limits_.create, "POST",
                                       fmt::format("/containers/{}/exec", escaped(containerId)), &text));
  ASSIGN_OR_RETURN(auto answer, parsedAnswer(r));
  // On an answer that is not an object, find gives end(), so that case ends in the same error as a
  // missing ID.
  const auto id = answer.find("Id");
  if (id == answer.end() || !id->is_string()) return fail("Error reading the engine's answer: no exec ID");
  return id->get<std::string>();
}

// Uses a Transfer directly instead of boundedCall, because the output lasts as long as the process
// and only the caller's context may cut the wait short.
Result<std::shared_ptr<ContainerOutput>> DockerClient::execStart(const Context& ctx, std::string_view execId) {
  RETURN_IF_ERROR(ensureVersion(ctx));
  std::string body = nlohmann::json{{"Detach", false}, {"Tty", false}}.dump();
  auto t = Transfer::open(endpoint_, drivers_, "POST", versioned(fmt::format("/exec/{}/start", escaped(execId))), &body,
                          Transfer::BodyMode::Stream);
  if (!t) {
    noteFailure(ctx, 0);
    return std::unexpected(t.error());
  }
  // Waits for the headers only; the output after them is left for the AttachConnection to read.
  if (auto st = (*t)->drive(ctx, [&] { return (*t)->headersDone(); }); !st) {
    noteFailure(ctx, 0);
    return std::unexpected(st.error());
  }
  // The body of a refusal holds the engine's message, so it is read to its end before the error is
  // built. The failure is noted first, and so is not lost if that read fails.
  if ((*t)->status() >= 400) {
    noteFailure(ctx, (*t)->status());
    RETURN_IF_ERROR((*t)->driveToEnd(ctx));
    return fail(Error("Error response from daemon: " + engineMessage((*t)->body())));
  }
  // The connection takes over the transfer, and with it the curl driver.
  return std::make_shared<AttachConnection>(std::move(*t));
}

Result<ExecState> DockerClient::execInspect(const Context& ctx, std::string_view execId) {
  ASSIGN_OR_RETURN(auto r, boundedCall(ctx, limits_.inspect, "GET", fmt::format("/exec/{}/json", escaped(execId))));
  ASSIGN_OR_RETURN(auto answer, parsedAnswer(r));
  ExecState state;
  state.running = answer.value("Running", false);
  // The engine gives a code of 0 (or null) while the process runs.
  if (const auto code = answer.find("ExitCode"); !state.running && code != answer.end() && code->is_number_integer())
    state.exitCode = code->get<std::int64_t>();
  // The exit code stays as ExecState sets it up unless the process has ended and the answer holds
  // an integer.
  return state;
}

// The new name travels in the query string, where an unescaped "&" or "#" would cut it short.
Status DockerClient::containerRename(const Context& ctx, std::string_view id, std::string_view newName) {
  RETURN_IF_ERROR(boundedCall(ctx, limits_.create, "POST",
                              fmt::format("/containers/{}/rename?name={}", escaped(id), escaped(newName))));
  return {};
}

}  // namespace ombrel
