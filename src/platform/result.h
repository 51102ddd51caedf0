// Result-or-error values: failures are returned, never thrown.
#pragma once

#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "io_error.h"

namespace dorvex {

template <class T, class E = IoError>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only a failure has an error; asking a success for one is a bug caught here.
  const E& error() const {
    if (!error_) std::abort();
    return *error_;
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace dorvex

#define DORVEX_CONCAT_INNER(a, b) a##b
#define DORVEX_CONCAT(a, b) DORVEX_CONCAT_INNER(a, b)

// Returns the error of a failed Result<void> from the enclosing function.
#define TRY(expr)                                                  \
  do {                                                             \
    auto dorvex_try_result = (expr);                               \
    if (!dorvex_try_result.ok()) return dorvex_try_result.error(); \
  } while (0)

// Declares `decl` from the value of a Result, or returns its error. It is
// three statements, so it cannot stand alone under an `if`, `else` or loop:
// there the later two name a temporary that is out of scope, and the build
// fails on this name (unique per use, so no other use can stand in for it).
#define TRY_ASSIGN(decl, expr) \
  TRY_ASSIGN_IMPL(DORVEX_CONCAT(TRY_ASSIGN_needs_braces_under_if_, __COUNTER__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                     \
  if (!tmp.ok()) return tmp.error();     \
  decl = std::move(tmp).value()
