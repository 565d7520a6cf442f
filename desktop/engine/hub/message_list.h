#pragma once

// The hub's sorted message list as the pages read it: every live row, oldest
// first. The rows are the hub's own (no copy is kept: a copy of each doubled
// what a large history holds in memory), and the order is an array of
// (stamp, row) pairs, so a row that leaves its place for the other end of a
// million rows shifts sixteen-byte pairs.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "core/station/conversation.h"

namespace tandrel::desktop {

// The row the list shows, where the hub keeps it; the engine keeps more
// beside it.
struct MessageListRow {
  const SlotMessage* live = nullptr;
};

class MessageList {
 public:
  struct Entry {
    std::int64_t stamp = 0;
    MessageListRow* row = nullptr;
  };

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = SlotMessage;
    using difference_type = std::ptrdiff_t;
    using pointer = const SlotMessage*;
    using reference = const SlotMessage&;

    const_iterator() = default;
    explicit const_iterator(const Entry* at) : at_(at) {}
    reference operator*() const { return *at_->row->live; }
    pointer operator->() const { return &*at_->row->live; }
    reference operator[](difference_type n) const { return *at_[n].row->live; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.at_ - b.at_;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) { return a.at_ != b.at_; }
    friend bool operator<(const const_iterator& a, const const_iterator& b) { return a.at_ < b.at_; }
    friend bool operator>(const const_iterator& a, const const_iterator& b) { return a.at_ > b.at_; }
    friend bool operator<=(const const_iterator& a, const const_iterator& b) { return a.at_ <= b.at_; }
    friend bool operator>=(const const_iterator& a, const const_iterator& b) { return a.at_ >= b.at_; }

   private:
    const Entry* at_ = nullptr;
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using value_type = SlotMessage;
  using size_type = std::size_t;

  std::size_t size() const { return order.size(); }
  bool empty() const { return order.empty(); }
  // Pairs the order has room for before it moves to a larger block.
  std::size_t capacity() const { return order.capacity(); }
  const SlotMessage& operator[](std::size_t i) const { return *order[i].row->live; }
  const SlotMessage& front() const { return *order.front().row->live; }
  const SlotMessage& back() const { return *order.back().row->live; }
  const_iterator begin() const { return const_iterator(order.data()); }
  const_iterator end() const { return const_iterator(order.data() + order.size()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // Kept by the engine: (stamp, id) order, the rows' places owned beside it.
  std::vector<Entry> order;
};

// Rows in order read from either a plain vector or the hub's list, for the
// walks that take both.
class SlotMessageRows {
 public:
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = SlotMessage;
    using difference_type = std::ptrdiff_t;
    using pointer = const SlotMessage*;
    using reference = const SlotMessage&;

    const_iterator() = default;
    const_iterator(const SlotMessageRows* rows, std::size_t at) : rows_(rows), at_(at) {}
    const_iterator operator++(int) { return const_iterator(rows_, at_++); }
    const_iterator operator--(int) { return const_iterator(rows_, at_--); }
    reference operator*() const { return (*rows_)[at_]; }
    pointer operator->() const { return &(*rows_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) { return a.at_ != b.at_; }

   private:
    const SlotMessageRows* rows_ = nullptr;
    std::size_t at_ = 0;
  };

  SlotMessageRows() = default;
  // Views: the rows must outlive this.
  SlotMessageRows(const std::vector<SlotMessage>& rows)
      : plain_(rows.data()), size_(rows.size()) {}                                              // NOLINT
  SlotMessageRows(const MessageList& list) : listed_(list.order.data()), size_(list.size()) {}  // NOLINT

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const SlotMessage& operator[](std::size_t i) const {
    return plain_ != nullptr ? plain_[i] : *listed_[i].row->live;
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  std::reverse_iterator<const_iterator> rbegin() const {
    return std::reverse_iterator<const_iterator>(end());
  }
  std::reverse_iterator<const_iterator> rend() const {
    return std::reverse_iterator<const_iterator>(begin());
  }

 private:
  const SlotMessage* plain_ = nullptr;
  const MessageList::Entry* listed_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tandrel::desktop
