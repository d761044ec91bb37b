/*
 * Settles from the pull policy whether an image is looked up, pulled or left alone; both pulling
 * policies go through pullImage, so their pulls are logged and announced alike.
 */
#include "internal/executor/images.h"

#include <string>

#include "common/base/logger.h"
#include "common/base/text.h"
#include "common/base/try.h"

namespace ombrel {

Status ensureImage(ContainerEngine& engine, const Context& ctx, std::string_view image, std::string_view policy,
                   const LogCallback& cb) {
  const std::string p = asciiLower(trimSpace(policy));
  if (p == "never") return {};
  if (p == "always") return pullImage(engine, ctx, image, cb);
  if (p.empty() || p == "if-not-present") {
    // Any inspection failure counts as absent; the pull reports what is wrong.
    if (engine.imageInspect(ctx, image)) return {};
    return pullImage(engine, ctx, image, cb);
  }
  return fail("unknown pull policy: " + quote(policy));
}

Status pullImage(ContainerEngine& engine, const Context& ctx, std::string_view image, const LogCallback& cb) {
  logf("code-exec: pulling image {}", image);
  // Announced first, so the user can see what the task is waiting for.
  if (cb) cb("Pulling image: " + std::string(image), OutputStream::StdoutNotice, "");
  // A failed pull returns its error here, so the line below is logged only after success.
  RETURN_IF_ERROR(engine.imagePull(ctx, image));
  logf("code-exec: image pulled {}", image);
  return {};
}

}  // namespace ombrel
