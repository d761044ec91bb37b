// The service authorization value sent to the control server and the storage
// service: "Service <token>", or empty when there is no token.
#pragma once

#include <string>
#include <string_view>

namespace ombrel {

std::string formatServiceAuthorization(std::string_view token);

}  // namespace ombrel
