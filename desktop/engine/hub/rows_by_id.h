#pragma once

// Hash tables beside the hub's sorted list that grow without a stall, and
// the table that finds a listed row by its id without a copy of the id.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tandrel::desktop {

// Entries handed to the larger table per look: the handing over ends long
// before the new table fills to its own bound, even at thousands of new
// rows a look.
inline constexpr std::size_t kHistoryTableSlice = 4096;

// A table that outgrows its buckets rehashes every entry at once (about
// 80 ms at 236,000 ids, the nodes scattered); these start a table of twice
// the buckets when theirs is full and hand the entries over a slice per look.
template <typename Table>
void historyTableMakeRoom(Table& current, Table& leaving) {
  if (static_cast<double>(current.size() + 1) <= static_cast<double>(current.bucket_count()) * current.max_load_factor()) {
    return;
  }
  // A handing over not yet done ends now (only when far more rows came in
  // than a look's slices allow), then a larger table starts.
  while (!leaving.empty()) current.insert(leaving.extract(leaving.begin()));
  leaving.swap(current);
  current.reserve(2 * leaving.size() + 64);
}

template <typename Table>
void historyTableHandOverSlice(Table& current, Table& leaving) {
  for (std::size_t i = 0; i < kHistoryTableSlice && !leaving.empty(); ++i) {
    current.insert(leaving.extract(leaving.begin()));
  }
  // The emptied table's buckets go with it.
  if (leaving.empty() && leaving.bucket_count() > 1) Table().swap(leaving);
}

// Rows by id, each filed under its id's hash with a pointer to the row: the
// row already holds its id, and a second copy of every id cost more than
// the rest of an entry. A look-up reads the id of each row filed under the
// hash, so two ids that share a hash find their own rows. A filed row must
// stay readable, with the id it was filed under, until it is erased.
template <typename Row>
class RowsById {
 public:
  using IdOf = const std::string& (*)(const Row&);
  using HashOf = std::uint64_t (*)(std::string_view);

  static std::uint64_t hashOfId(std::string_view id) { return std::hash<std::string_view>{}(id); }

  explicit RowsById(IdOf idOf, HashOf hashOf = &hashOfId) : idOf_(idOf), hashOf_(hashOf) {}

  Row* find(std::string_view id) const {
    const std::uint64_t h = hashOf_(id);
    for (const Table* table : {&current_, &leaving_}) {
      const auto [first, last] = table->equal_range(h);
      for (auto it = first; it != last; ++it) {
        if (idOf_(*it->second) == id) return it->second;
      }
    }
    return nullptr;
  }
  // For a row whose id is not filed.
  void add(Row* row) {
    historyTableMakeRoom(current_, leaving_);
    current_.emplace(hashOf_(idOf_(*row)), row);
  }
  // `id` is the id the row was filed under; false when it is not filed.
  bool erase(std::string_view id, const Row* row) {
    const std::uint64_t h = hashOf_(id);
    for (Table* table : {&current_, &leaving_}) {
      auto [it, last] = table->equal_range(h);
      for (; it != last; ++it) {
        if (it->second == row) {
          table->erase(it);
          return true;
        }
      }
    }
    return false;
  }
  void clear() {
    current_.clear();
    leaving_.clear();
  }
  void reserve(std::size_t n) { current_.reserve(n); }
  void step() { historyTableHandOverSlice(current_, leaving_); }
  bool handingOver() const { return !leaving_.empty(); }
  std::size_t size() const { return current_.size() + leaving_.size(); }

 private:
  using Table = std::unordered_multimap<std::uint64_t, Row*>;
  IdOf idOf_;
  HashOf hashOf_;
  Table current_;
  Table leaving_;
};

}  // namespace tandrel::desktop
