#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tandrel {

// An immutable text shared by every copy, one pointer where it is empty.
// A history row's id was copied into the hub's row, the key it is filed
// under and the Chats index's entry: three heap blocks of a 40-character id
// a row. Copies of a SharedText share one block, counted, so the text lives
// as long as its last holder and no holder can be left pointing at freed
// text. Read as a const std::string; assigning a new text replaces the
// shared one, never changes it.
class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(const std::string& text) : text_(make(std::string(text))) {}
  SharedText(std::string&& text) : text_(make(std::move(text))) {}
  SharedText(std::string_view text) : text_(make(std::string(text))) {}
  SharedText(const char* text) : text_(make(std::string(text))) {}
  SharedText(const SharedText& other) noexcept : text_(other.text_) { hold(); }
  SharedText(SharedText&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
  ~SharedText() { release(); }

  SharedText& operator=(const SharedText& other) noexcept {
    if (text_ != other.text_) {
      release();
      text_ = other.text_;
      hold();
    }
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      release();
      text_ = std::exchange(other.text_, nullptr);
    }
    return *this;
  }
  SharedText& operator=(const std::string& text) { return *this = SharedText(text); }
  SharedText& operator=(std::string&& text) { return *this = SharedText(std::move(text)); }
  SharedText& operator=(std::string_view text) { return *this = SharedText(text); }
  SharedText& operator=(const char* text) { return *this = SharedText(text); }

  const std::string& str() const noexcept { return text_ != nullptr ? text_->text : empty_text(); }
  operator const std::string&() const noexcept { return str(); }
  std::string_view view() const noexcept { return str(); }

  // The const part of std::string that readers of these texts use.
  bool empty() const noexcept { return str().empty(); }
  std::size_t size() const noexcept { return str().size(); }
  std::size_t length() const noexcept { return str().size(); }
  const char* data() const noexcept { return str().data(); }
  const char* c_str() const noexcept { return str().c_str(); }
  std::string::const_iterator begin() const noexcept { return str().begin(); }
  std::string::const_iterator end() const noexcept { return str().end(); }
  char front() const { return str().front(); }
  char back() const { return str().back(); }
  char operator[](std::size_t at) const { return str()[at]; }
  std::string substr(std::size_t at = 0, std::size_t count = std::string::npos) const {
    return str().substr(at, count);
  }
  template <typename... A>
  std::size_t find(const A&... what) const {
    return str().find(what...);
  }
  template <typename... A>
  std::size_t rfind(const A&... what) const {
    return str().rfind(what...);
  }
  template <typename T>
  bool starts_with(const T& what) const {
    return str().starts_with(what);
  }
  template <typename T>
  bool ends_with(const T& what) const {
    return str().ends_with(what);
  }
  template <typename... A>
  int compare(const A&... what) const {
    return str().compare(what...);
  }
  void clear() noexcept {
    release();
    text_ = nullptr;
  }

  // Whether two share one block (not merely equal texts).
  bool shares_text_with(const SharedText& other) const noexcept { return text_ == other.text_; }
  // How many holders share this text; 0 for the empty id.
  std::size_t holders() const noexcept { return text_ != nullptr ? text_->holders.load() : 0; }

  // Compared as their texts, with a string of any kind, so that a look-up by
  // a plain string needs no shared text made for it.
  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.text_ == b.text_ || a.view() == b.view(); }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.text_ == b.text_ ? std::strong_ordering::equal : a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(const SharedText& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const std::string& a, const SharedText& b) { return a + b.str(); }
  friend std::string operator+(const SharedText& a, const char* b) { return a.str() + b; }
  friend std::string operator+(const char* a, const SharedText& b) { return a + b.str(); }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& id) { return out << id.str(); }
  // What a failed test expectation prints.
  friend void PrintTo(const SharedText& id, std::ostream* out) { *out << '"' << id.str() << '"'; }

 private:
  struct Text {
    std::atomic<std::uint32_t> holders;
    const std::string text;
  };

  static Text* make(std::string&& text) {
    // The empty text takes no block: most texts of most rows are empty.
    if (text.empty()) return nullptr;
    return new Text{{1}, std::move(text)};
  }
  static const std::string& empty_text() noexcept {
    static const std::string empty;
    return empty;
  }
  void hold() noexcept {
    if (text_ != nullptr) text_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (text_ != nullptr && text_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete text_;
  }

  Text* text_ = nullptr;
};

// Hashes a shared text as its text, for tables looked up by any kind of string.
struct SharedTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  std::size_t operator()(const std::string& text) const noexcept { return (*this)(std::string_view(text)); }
  std::size_t operator()(const SharedText& id) const noexcept { return (*this)(id.view()); }
};

// A history row's id: the hub's row, its key and the Chats index share it.
using RowId = SharedText;

}  // namespace tandrel

template <>
struct std::hash<tandrel::SharedText> {
  std::size_t operator()(const tandrel::SharedText& id) const noexcept { return tandrel::SharedTextHash{}(id); }
};
