#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace tandrel {

// An optional text that takes one pointer where it is absent, read and
// written as std::optional<std::string> is. A history row carries ten of
// them and most are absent: inline, each would take 40 bytes.
// Short texts many rows repeat (callsigns, profile names), kept once for the
// life of the program and never changed. Bounded: texts from the air are
// unbounded in kind, so past kMost texts, or for a long one, nothing is
// pooled and the caller keeps its own copy.
class SharedTextPool {
 public:
  static constexpr std::size_t kMost = 4096;
  static constexpr std::size_t kLongest = 64;

  // The pool's copy of the text, or null when it is not pooled.
  static const std::string* find_or_add(const std::string& text) {
    if (text.size() > kLongest) return nullptr;
    SharedTextPool& pool = instance();
    const std::lock_guard<std::mutex> lock(pool.mutex_);
    if (const auto it = pool.texts_.find(text); it != pool.texts_.end()) return &*it;
    if (pool.texts_.size() >= kMost) return nullptr;
    return &*pool.texts_.insert(text).first;
  }
  static std::size_t size() {
    SharedTextPool& pool = instance();
    const std::lock_guard<std::mutex> lock(pool.mutex_);
    return pool.texts_.size();
  }

 private:
  static SharedTextPool& instance() {
    // Never destroyed: rows may outlive static destruction order.
    static SharedTextPool* const pool = new SharedTextPool;
    return *pool;
  }
  std::mutex mutex_;
  // Nodes do not move, so the pointers handed out stay good.
  std::unordered_set<std::string> texts_;
};

// An optional text that takes one pointer where it is absent, read and
// written as std::optional<std::string> is. A history row carries ten of
// them and most are absent: inline, each would take 40 bytes. A present
// text is either its own or, after share(), the pool's copy, taken again
// as its own before anything writes to it.
class OptionalText {
 public:
  using value_type = std::string;

  OptionalText() noexcept = default;
  OptionalText(std::nullopt_t) noexcept {}
  OptionalText(const OptionalText& other) : bits_(other.pooled() ? other.bits_ : own_copy(other.get())) {}
  OptionalText(OptionalText&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  template <typename U = std::string>
    requires(std::constructible_from<std::string, U&&> && !std::same_as<std::remove_cvref_t<U>, OptionalText> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<std::string>>)
  explicit(!std::is_convertible_v<U&&, std::string>) OptionalText(U&& value)
      : bits_(own(new std::string(std::forward<U>(value)))) {}
  OptionalText(const std::optional<std::string>& other) : bits_(other ? own(new std::string(*other)) : 0) {}
  OptionalText(std::optional<std::string>&& other)
      : bits_(other ? own(new std::string(std::move(*other))) : 0) {}
  ~OptionalText() { release(); }

  OptionalText& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  OptionalText& operator=(const OptionalText& other) {
    if (this == &other) return *this;
    if (other.pooled()) {
      release();
      bits_ = other.bits_;
    } else {
      assign(other.get());
    }
    return *this;
  }
  OptionalText& operator=(OptionalText&& other) noexcept {
    if (this != &other) {
      release();
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  template <typename U = std::string>
    requires(std::constructible_from<std::string, U&&> && std::is_assignable_v<std::string&, U &&> &&
             !std::same_as<std::remove_cvref_t<U>, OptionalText> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<std::string>>)
  OptionalText& operator=(U&& value) {
    if (bits_ != 0 && !pooled()) {
      *mine() = std::forward<U>(value);
    } else {
      replace(new std::string(std::forward<U>(value)));
    }
    return *this;
  }
  // A template, so that `text = {}` empties the text as it does an optional.
  template <typename O>
    requires std::same_as<std::remove_cvref_t<O>, std::optional<std::string>>
  OptionalText& operator=(O&& other) {
    if (!other) {
      reset();
    } else {
      *this = std::forward<O>(other).value();
    }
    return *this;
  }

  // Passed where a std::optional<std::string> is taken.
  operator std::optional<std::string>() const& {
    return bits_ != 0 ? std::optional<std::string>(*get()) : std::nullopt;
  }
  operator std::optional<std::string>() && {
    return bits_ != 0 ? std::optional<std::string>(std::move(*writable())) : std::nullopt;
  }

  bool has_value() const noexcept { return bits_ != 0; }
  explicit operator bool() const noexcept { return has_value(); }

  std::string& operator*() & { return *writable(); }
  const std::string& operator*() const& noexcept { return *get(); }
  std::string&& operator*() && { return std::move(*writable()); }
  std::string* operator->() { return writable(); }
  const std::string* operator->() const noexcept { return get(); }

  std::string& value() & {
    check();
    return *writable();
  }
  const std::string& value() const& {
    check();
    return *get();
  }
  std::string&& value() && {
    check();
    return std::move(*writable());
  }
  template <typename U>
  std::string value_or(U&& fallback) const& {
    return bits_ != 0 ? *get() : static_cast<std::string>(std::forward<U>(fallback));
  }
  template <typename U>
  std::string value_or(U&& fallback) && {
    return bits_ != 0 ? std::move(*writable()) : static_cast<std::string>(std::forward<U>(fallback));
  }

  template <typename... Args>
  std::string& emplace(Args&&... args) {
    replace(new std::string(std::forward<Args>(args)...));
    return *mine();
  }
  void reset() noexcept {
    release();
    bits_ = 0;
  }
  void swap(OptionalText& other) noexcept { std::swap(bits_, other.bits_); }
  friend void swap(OptionalText& a, OptionalText& b) noexcept { a.swap(b); }

  // Trades its own copy for the pool's where the pool takes the text.
  void share() {
    if (bits_ == 0 || pooled()) return;
    if (const std::string* shared = SharedTextPool::find_or_add(*mine())) {
      delete mine();
      bits_ = reinterpret_cast<std::uintptr_t>(shared) | kPooled;
    }
  }
  bool shared() const noexcept { return pooled(); }

  // Compared as std::optional compares: absent equals absent and sorts first.
  friend bool operator==(const OptionalText& a, const OptionalText& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend std::strong_ordering operator<=>(const OptionalText& a, const OptionalText& b) {
    if (a.has_value() && b.has_value()) return *a <=> *b;
    return a.has_value() <=> b.has_value();
  }
  friend bool operator==(const OptionalText& a, std::nullopt_t) noexcept { return !a.has_value(); }
  friend std::strong_ordering operator<=>(const OptionalText& a, std::nullopt_t) noexcept {
    return a.has_value() <=> false;
  }
  friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  template <typename U>
    requires(!std::same_as<std::remove_cvref_t<U>, OptionalText> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<std::string>> &&
             requires(const std::string& s, const U& u) {
               { s == u } -> std::convertible_to<bool>;
             })
  friend bool operator==(const OptionalText& a, const U& b) {
    return a.has_value() && *a == b;
  }

  // What a failed test expectation prints.
  friend void PrintTo(const OptionalText& text, std::ostream* out) {
    if (text) {
      *out << '"' << *text << '"';
    } else {
      *out << "nullopt";
    }
  }

 private:
  // The low bit of the pointer marks the pool's text.
  static constexpr std::uintptr_t kPooled = 1;
  static_assert(alignof(std::string) > 1);

  static std::uintptr_t own(std::string* text) noexcept { return reinterpret_cast<std::uintptr_t>(text); }
  static std::uintptr_t own_copy(const std::string* text) { return text ? own(new std::string(*text)) : 0; }
  bool pooled() const noexcept { return (bits_ & kPooled) != 0; }
  const std::string* get() const noexcept { return reinterpret_cast<const std::string*>(bits_ & ~kPooled); }
  std::string* mine() const noexcept { return reinterpret_cast<std::string*>(bits_); }
  // Its own text, copied out of the pool first where it was shared.
  std::string* writable() {
    if (pooled()) bits_ = own(new std::string(*get()));
    return mine();
  }
  void release() noexcept {
    if (bits_ != 0 && !pooled()) delete mine();
  }
  void replace(std::string* text) noexcept {
    release();
    bits_ = own(text);
  }
  void assign(const std::string* text) {
    if (!text) {
      reset();
    } else if (bits_ != 0 && !pooled()) {
      *mine() = *text;
    } else {
      replace(new std::string(*text));
    }
  }
  void check() const {
    if (bits_ == 0) throw std::bad_optional_access();
  }

  std::uintptr_t bits_ = 0;
};

}  // namespace tandrel
