#pragma once

#include <bit>
#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <type_traits>
#include <utility>

#include "core/station/wall_time.h"

namespace tandrel {

// An optional value that takes the size of the value itself, read and
// written as std::optional<T> is. std::optional adds a flag and pads it to
// the value's alignment: a history row carries seven optional numbers and
// times, eight bytes each wasted across every row. The absent state is one
// value of T set aside by Empty:
//   Empty::empty()           the set-aside value;
//   Empty::is_empty(v)       whether v is it;
//   Empty::storable(v)       v as kept, never the set-aside value.
template <typename T, typename Empty>
class CompactOptional {
  template <typename U>
  static constexpr bool kPlainValue = !std::same_as<std::remove_cvref_t<U>, CompactOptional> &&
                                      !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
                                      !std::same_as<std::remove_cvref_t<U>, std::in_place_t>;
  template <typename U>
  struct IsStdOptional : std::false_type {};
  template <typename U>
  struct IsStdOptional<std::optional<U>> : std::true_type {};
  template <typename U>
  static constexpr bool kStdOptional = IsStdOptional<std::remove_cvref_t<U>>::value;

 public:
  using value_type = T;

  constexpr CompactOptional() noexcept = default;
  constexpr CompactOptional(std::nullopt_t) noexcept {}
  template <typename U = T>
    requires(std::constructible_from<T, U &&> && kPlainValue<U> && !kStdOptional<U>)
  constexpr explicit(!std::is_convertible_v<U&&, T>) CompactOptional(U&& value)
      : value_(Empty::storable(static_cast<T>(std::forward<U>(value)))) {}
  template <typename U>
    requires std::constructible_from<T, const U&>
  constexpr CompactOptional(const std::optional<U>& other)
      : value_(other ? Empty::storable(static_cast<T>(*other)) : Empty::empty()) {}

  constexpr CompactOptional& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  // As std::optional: for a plain number, `x = {}` empties it rather than
  // storing a zero, so the value itself goes through the constructor.
  template <typename U = T>
    requires(std::constructible_from<T, U &&> && kPlainValue<U> && !kStdOptional<U> &&
             !(std::is_scalar_v<T> && std::same_as<T, std::decay_t<U>>))
  constexpr CompactOptional& operator=(U&& value) {
    value_ = Empty::storable(static_cast<T>(std::forward<U>(value)));
    return *this;
  }
  template <typename O>
    requires(kStdOptional<O> && std::constructible_from<T, typename std::remove_cvref_t<O>::value_type>)
  constexpr CompactOptional& operator=(O&& other) {
    value_ = other ? Empty::storable(static_cast<T>(*other)) : Empty::empty();
    return *this;
  }

  // Passed where a std::optional<T> is taken.
  constexpr operator std::optional<T>() const {
    return has_value() ? std::optional<T>(value_) : std::nullopt;
  }

  constexpr bool has_value() const noexcept { return !Empty::is_empty(value_); }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Read-only: a write through a reference could store the set-aside value
  // and make the value vanish. Assign instead.
  constexpr const T& operator*() const noexcept { return value_; }
  constexpr const T* operator->() const noexcept { return &value_; }
  constexpr const T& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return value_;
  }
  template <typename U>
  constexpr T value_or(U&& fallback) const {
    return has_value() ? value_ : static_cast<T>(std::forward<U>(fallback));
  }

  template <typename... Args>
  constexpr const T& emplace(Args&&... args) {
    value_ = Empty::storable(T(std::forward<Args>(args)...));
    return value_;
  }
  constexpr void reset() noexcept { value_ = Empty::empty(); }
  constexpr void swap(CompactOptional& other) noexcept { std::swap(value_, other.value_); }
  friend constexpr void swap(CompactOptional& a, CompactOptional& b) noexcept { a.swap(b); }

  // Compared as std::optional compares: absent equals absent and sorts first.
  friend constexpr bool operator==(const CompactOptional& a, const CompactOptional& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend constexpr std::compare_three_way_result_t<T> operator<=>(const CompactOptional& a,
                                                                  const CompactOptional& b) {
    if (a.has_value() && b.has_value()) return *a <=> *b;
    return a.has_value() <=> b.has_value();
  }
  friend constexpr bool operator==(const CompactOptional& a, std::nullopt_t) noexcept { return !a.has_value(); }
  friend constexpr std::strong_ordering operator<=>(const CompactOptional& a, std::nullopt_t) noexcept {
    return a.has_value() <=> false;
  }
  template <typename U>
    requires requires(const T& t, const U& u) {
      { t == u } -> std::convertible_to<bool>;
    }
  friend constexpr bool operator==(const CompactOptional& a, const std::optional<U>& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  template <typename U>
    requires(kPlainValue<U> && !kStdOptional<U> && requires(const T& t, const U& u) {
      { t == u } -> std::convertible_to<bool>;
    })
  friend constexpr bool operator==(const CompactOptional& a, const U& b) {
    return a.has_value() && *a == b;
  }
  template <typename U>
    requires(kPlainValue<U> && !kStdOptional<U> && std::three_way_comparable_with<T, U>)
  friend constexpr std::compare_three_way_result_t<T, U> operator<=>(const CompactOptional& a, const U& b) {
    if (!a.has_value()) return std::strong_ordering::less;
    return *a <=> b;
  }

  // What a failed test expectation prints.
  friend void PrintTo(const CompactOptional& v, std::ostream* out) {
    if (v.has_value()) {
      Empty::print(*v, out);
    } else {
      *out << "nullopt";
    }
  }

 private:
  T value_ = Empty::empty();
};

// A number's absent state is a quiet NaN with a payload of its own. Nothing
// here makes that pattern: arithmetic makes the plain NaN, SQLite keeps no
// NaN at all (it reads back as NULL), and a NaN carries a payload on only
// from an operand that had it, which storable() keeps from ever being stored.
// A number written with exactly that pattern is kept as the plain NaN: still
// a present NaN, which is all a NaN reads as.
struct NanPayloadEmpty {
  static constexpr std::uint64_t kBits = 0x7ff8'e1d7'0000'0001ULL;
  static constexpr double empty() noexcept { return std::bit_cast<double>(kBits); }
  static constexpr bool is_empty(double v) noexcept { return std::bit_cast<std::uint64_t>(v) == kBits; }
  static constexpr double storable(double v) noexcept {
    return is_empty(v) ? std::numeric_limits<double>::quiet_NaN() : v;
  }
  static void print(double v, std::ostream* out) { *out << v; }
};
static_assert(NanPayloadEmpty::empty() != NanPayloadEmpty::empty(), "the absent state must be a NaN");
static_assert(!NanPayloadEmpty::is_empty(std::numeric_limits<double>::quiet_NaN()));

// A time's absent state is the earliest tick, late in 1677. Times reach a
// row from the clock or from the history's whole milliseconds, and the
// earliest tick is no whole millisecond, so none of them is it. A time
// written as exactly that tick is kept one nanosecond later.
struct EarliestTickEmpty {
  static constexpr WallTime empty() noexcept { return WallTime::min(); }
  static constexpr bool is_empty(WallTime v) noexcept { return v == WallTime::min(); }
  static constexpr WallTime storable(WallTime v) noexcept {
    return is_empty(v) ? v + std::chrono::nanoseconds(1) : v;
  }
  static void print(WallTime v, std::ostream* out) { *out << v.time_since_epoch().count() << "ns"; }
};
static_assert(WallTime::min().time_since_epoch() % std::chrono::milliseconds(1) != std::chrono::nanoseconds(0));

using OptionalReal = CompactOptional<double, NanPayloadEmpty>;
using OptionalWallTime = CompactOptional<WallTime, EarliestTickEmpty>;
static_assert(sizeof(OptionalReal) == sizeof(double));
static_assert(sizeof(OptionalWallTime) == sizeof(WallTime));

}  // namespace tandrel
