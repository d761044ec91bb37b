/*
 * Trims a token and puts the scheme before it once; formatting the result again changes nothing.
 */
#include "common/auth/auth.h"

#include "common/base/text.h"

namespace ombrel {

std::string formatServiceAuthorization(std::string_view token) {
  std::string_view t = trimSpace(token);
  if (t.empty()) return "";
  if (t.starts_with("Service ")) return std::string(t);
  return "Service " + std::string(t);
}

}  // namespace ombrel
