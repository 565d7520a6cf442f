/*
 * Keeps a map behind a pointer that stays null until something is stored. Reads go through map(),
 * which stands in a shared empty map for null, while inserts go through writable(), which
 * allocates first. Null and an allocated empty map therefore read and compare alike.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace tandrel {

// A message's received fragments by index, read and written as the
// std::map it holds. Only a message still being put together has any; an
// empty std::map takes 48 bytes in every row of a large history, this one
// pointer until the first fragment comes.
class FragmentMap {
 public:
  using Map = std::map<std::uint32_t, std::string>;
  using const_iterator = Map::const_iterator;

  FragmentMap() noexcept = default;
  FragmentMap(Map map) { assign(std::move(map)); }
  FragmentMap(std::initializer_list<Map::value_type> list) : FragmentMap(Map(list)) {}
  FragmentMap(const FragmentMap& other) : map_(other.map_ ? std::make_unique<Map>(*other.map_) : nullptr) {}
  // The moved-from object is left null and reads as empty.
  FragmentMap(FragmentMap&& other) noexcept = default;
  FragmentMap& operator=(const FragmentMap& other) {
    // An empty source is stored as null, so copying it gives no allocation. The self test avoids a
    // needless deep copy.
    if (this != &other) map_ = other.map_ && !other.map_->empty() ? std::make_unique<Map>(*other.map_) : nullptr;
    return *this;
  }
  FragmentMap& operator=(FragmentMap&& other) noexcept = default;
  FragmentMap& operator=(Map map) {
    assign(std::move(map));
    return *this;
  }
  FragmentMap& operator=(std::initializer_list<Map::value_type> list) { return *this = Map(list); }

  // While null, this refers to the shared empty map, so a reference or iterator taken then won't
  // see a fragment added later. Fetch it again after the first insert.
  const Map& map() const noexcept { return map_ ? *map_ : empty_map(); }
  operator const Map&() const noexcept { return map(); }

  bool empty() const noexcept { return !map_ || map_->empty(); }
  std::size_t size() const noexcept { return map_ ? map_->size() : 0; }
  const_iterator begin() const noexcept { return map().begin(); }
  const_iterator end() const noexcept { return map().end(); }
  const_iterator find(std::uint32_t index) const { return map().find(index); }
  const std::string& at(std::uint32_t index) const { return map().at(index); }

  // Inserts an empty text when the index is missing; use find() to test for a fragment.
  std::string& operator[](std::uint32_t index) { return writable()[index]; }
  template <typename... Args>
  std::pair<Map::iterator, bool> emplace(Args&&... args) {
    return writable().emplace(std::forward<Args>(args)...);
  }
  // Frees the map itself, so references and iterators to its fragments end here.
  void clear() noexcept { map_.reset(); }

  friend bool operator==(const FragmentMap& a, const FragmentMap& b) { return a.map() == b.map(); }
  friend bool operator==(const FragmentMap& a, const Map& b) { return a.map() == b; }
  // What a failed test expectation prints.
  friend void PrintTo(const FragmentMap& fragments, std::ostream* out) {
    *out << '{';
    for (const auto& [index, text] : fragments) *out << index << ": \"" << text << "\", ";
    *out << '}';
  }

 private:
  static const Map& empty_map() noexcept {
    static const Map empty;
    return empty;
  }
  Map& writable() {
    if (!map_) map_ = std::make_unique<Map>();
    return *map_;
  }
  void assign(Map map) { map_ = map.empty() ? nullptr : std::make_unique<Map>(std::move(map)); }

  std::unique_ptr<Map> map_;
};

}  // namespace tandrel
