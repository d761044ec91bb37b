// The one way an error goes up unchanged: a failed Result returns from the
// calling function with its Error; a good one goes on (and gives its value).
//
//   RETURN_IF_ERROR(makeDirs(dir, 0700));
//   ASSIGN_OR_RETURN(auto fd, openFile(path));
//
// A caller that changes the error on its way up (wraps it, adds a kind) writes
// the return itself: that is the case the reader should notice.
#pragma once

#include <expected>
#include <utility>

#define OMBREL_TRY_CONCAT_INNER(a, b) a##b
#define OMBREL_TRY_CONCAT(a, b) OMBREL_TRY_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr)                                       \
  do {                                                              \
    if (auto&& ombrel_try_result = (expr); !ombrel_try_result)      \
      return std::unexpected(std::move(ombrel_try_result).error()); \
  } while (false)

// `lhs` is a declaration or a place and `tmp` a name made below, so neither
// can stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define OMBREL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)        \
  auto&& tmp = (expr);                                      \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)

#define ASSIGN_OR_RETURN(lhs, expr) \
  OMBREL_ASSIGN_OR_RETURN_IMPL(OMBREL_TRY_CONCAT(ombrel_try_result_, __LINE__), lhs, expr)
