// A value or an error, without exceptions (std::expected is not available on every compiler we
// use), and the one-line propagation macros that keep the failure paths flat.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace lvg::util {

// BasicResult<T, E> holds either a T or an E. Construct from a T for success, from an E for
// failure.
template <class T, class E>
class [[nodiscard]] BasicResult {
 public:
  BasicResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  BasicResult(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, E> v_;
};

// BasicResult<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] BasicResult<void, E> {
 public:
  BasicResult() = default;
  BasicResult(E error) : err_(std::move(error)), failed_(true) {}  // NOLINT(implicit)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & {
    assert(failed_);
    return err_;
  }
  const E& error() const& {
    assert(failed_);
    return err_;
  }

 private:
  E err_{};
  bool failed_ = false;
};

}  // namespace lvg::util

namespace lvg::util {

// The error handed on by LVG_TRY: as it is, unless a context is given (see error.h).
template <class E>
E propagate(E e) {
  return e;
}

}  // namespace lvg::util

#define LVG_CONCAT_INNER(a, b) a##b
#define LVG_CONCAT(a, b) LVG_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function when it failed. An optional second
// argument is a context that goes in front of the error's text:
//   LVG_TRY(tmp.sync(), "同步配置失败: ");
#define LVG_TRY(expr, ...)                                                                  \
  do {                                                                                      \
    if (auto lvgTry_ = (expr); !lvgTry_) {                                                  \
      return ::lvg::util::propagate(std::move(lvgTry_.error()) __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                       \
  } while (false)

// Declares or assigns `lhs` from the value of `expr`, or returns its error (with the optional
// context in front):
//   LVG_TRY_ASSIGN(auto cfg, LoadConfig(path));
#define LVG_TRY_ASSIGN(lhs, expr, ...) \
  LVG_TRY_ASSIGN_IMPL(LVG_CONCAT(lvgTryAssign_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define LVG_TRY_ASSIGN_IMPL(tmp, lhs, expr, ...)                                      \
  auto tmp = (expr);                                                                  \
  if (!tmp) {                                                                         \
    return ::lvg::util::propagate(std::move(tmp.error()) __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                                   \
  lhs = std::move(*tmp)
