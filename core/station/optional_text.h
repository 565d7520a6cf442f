#pragma once

#include <compare>
#include <concepts>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tandrel {

// An optional text that takes one pointer where it is absent, read and
// written as std::optional<std::string> is. A history row carries ten of
// them and most are absent: inline, each would take 40 bytes.
class OptionalText {
 public:
  using value_type = std::string;

  OptionalText() noexcept = default;
  OptionalText(std::nullopt_t) noexcept {}
  OptionalText(const OptionalText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  OptionalText(OptionalText&& other) noexcept = default;
  template <typename U = std::string>
    requires(std::constructible_from<std::string, U&&> && !std::same_as<std::remove_cvref_t<U>, OptionalText> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<std::string>>)
  explicit(!std::is_convertible_v<U&&, std::string>) OptionalText(U&& value) : text_(std::make_unique<std::string>(std::forward<U>(value))) {}
  OptionalText(const std::optional<std::string>& other)
      : text_(other ? std::make_unique<std::string>(*other) : nullptr) {}
  OptionalText(std::optional<std::string>&& other)
      : text_(other ? std::make_unique<std::string>(std::move(*other)) : nullptr) {}

  OptionalText& operator=(std::nullopt_t) noexcept {
    text_.reset();
    return *this;
  }
  OptionalText& operator=(const OptionalText& other) {
    if (this != &other) assign(other.text_.get());
    return *this;
  }
  OptionalText& operator=(OptionalText&& other) noexcept = default;
  template <typename U = std::string>
    requires(std::constructible_from<std::string, U&&> && std::is_assignable_v<std::string&, U &&> &&
             !std::same_as<std::remove_cvref_t<U>, OptionalText> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<std::string>>)
  OptionalText& operator=(U&& value) {
    if (text_) {
      *text_ = std::forward<U>(value);
    } else {
      text_ = std::make_unique<std::string>(std::forward<U>(value));
    }
    return *this;
  }
  // A template, so that `text = {}` empties the text as it does an optional.
  template <typename O>
    requires std::same_as<std::remove_cvref_t<O>, std::optional<std::string>>
  OptionalText& operator=(O&& other) {
    if (!other) {
      text_.reset();
    } else {
      *this = std::forward<O>(other).value();
    }
    return *this;
  }

  // Passed where a std::optional<std::string> is taken.
  operator std::optional<std::string>() const& {
    return text_ ? std::optional<std::string>(*text_) : std::nullopt;
  }
  operator std::optional<std::string>() && {
    return text_ ? std::optional<std::string>(std::move(*text_)) : std::nullopt;
  }

  bool has_value() const noexcept { return text_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  std::string& operator*() & noexcept { return *text_; }
  const std::string& operator*() const& noexcept { return *text_; }
  std::string&& operator*() && noexcept { return std::move(*text_); }
  std::string* operator->() noexcept { return text_.get(); }
  const std::string* operator->() const noexcept { return text_.get(); }

  std::string& value() & {
    check();
    return *text_;
  }
  const std::string& value() const& {
    check();
    return *text_;
  }
  std::string&& value() && {
    check();
    return std::move(*text_);
  }
  template <typename U>
  std::string value_or(U&& fallback) const& {
    return text_ ? *text_ : static_cast<std::string>(std::forward<U>(fallback));
  }
  template <typename U>
  std::string value_or(U&& fallback) && {
    return text_ ? std::move(*text_) : static_cast<std::string>(std::forward<U>(fallback));
  }

  template <typename... Args>
  std::string& emplace(Args&&... args) {
    text_ = std::make_unique<std::string>(std::forward<Args>(args)...);
    return *text_;
  }
  void reset() noexcept { text_.reset(); }
  void swap(OptionalText& other) noexcept { text_.swap(other.text_); }
  friend void swap(OptionalText& a, OptionalText& b) noexcept { a.swap(b); }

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
  void assign(const std::string* text) {
    if (!text) {
      text_.reset();
    } else if (text_) {
      *text_ = *text;
    } else {
      text_ = std::make_unique<std::string>(*text);
    }
  }
  void check() const {
    if (!text_) throw std::bad_optional_access();
  }

  std::unique_ptr<std::string> text_;
};

}  // namespace tandrel
