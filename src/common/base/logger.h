// The process-wide logger: every line goes to standard error, prefixed with the
// local date and time "YYYY/MM/DD HH:MM:SS ", with one final newline.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace ombrel {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Redirects whole formatted lines (prefix and newline included); an empty
// function restores standard error. For tests.
void setLogSink(std::function<void(const std::string&)> sink);

}  // namespace ombrel
