#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/station/shared_text.h"

namespace {

using tandrel::SharedText;

// Copies share one block and count it; a copy outlives the text it was made
// from; assigning a new text to one copy leaves the others as they were.
TEST(SharedText, CopiesShareOneTextThatOutlivesTheFirstAndIsNeverChangedInPlace) {
  const std::string long_text = "a-history-row-id-of-forty-characters-0001";
  auto first = std::make_unique<SharedText>(long_text);
  EXPECT_EQ(first->holders(), 1u);
  SharedText copy = *first;
  SharedText assigned;
  assigned = copy;
  EXPECT_TRUE(copy.shares_text_with(*first));
  EXPECT_TRUE(assigned.shares_text_with(*first));
  EXPECT_EQ(first->holders(), 3u);
  EXPECT_EQ(first->data(), copy.data());  // one block of text, not three
  first.reset();
  EXPECT_EQ(copy.holders(), 2u);
  EXPECT_EQ(copy.str(), long_text);  // read after its first holder went (ASan checks the block)
  assigned = std::string("another id");
  EXPECT_EQ(copy.str(), long_text);
  EXPECT_EQ(assigned.str(), "another id");
  EXPECT_EQ(copy.holders(), 1u);
  SharedText moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
  EXPECT_EQ(moved.holders(), 1u);
  EXPECT_EQ(moved.str(), long_text);
  const SharedText& same = moved;
  moved = same;  // assigning itself keeps the text
  EXPECT_EQ(moved.str(), long_text);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.holders(), 0u);
  EXPECT_EQ(SharedText("").holders(), 0u);  // the empty text takes no block
  EXPECT_EQ(SharedText().str(), "");
}

// Equal texts compare equal whether or not they share a block, and order
// as std::string orders, against every kind of string; the hash is the
// text's, so a table keyed by shared texts is looked up by a plain string.
TEST(SharedText, ComparesAndHashesAsItsText) {
  const std::vector<std::string> texts = {"", "a", "ab", "b", "a-long-row-id-beyond-the-small-string-room", "\xff"};
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      SCOPED_TRACE(a + " vs " + b);
      const SharedText sa(a);
      const SharedText sb(b);
      EXPECT_EQ(sa == sb, a == b);
      EXPECT_EQ(sa == b, a == b);
      EXPECT_EQ(b == sa, a == b);
      EXPECT_EQ(sa == std::string_view(b), a == b);
      EXPECT_EQ(sa == b.c_str(), a == b);
      EXPECT_EQ(sa != b, a != b);
      EXPECT_EQ(sa < sb, a < b);
      EXPECT_EQ(sa < b, a < b);
      EXPECT_EQ(b < sa, b < a);
      EXPECT_EQ(sa <= b, a <= b);
      EXPECT_EQ(sa > b, a > b);
    }
    EXPECT_EQ(tandrel::SharedTextHash{}(SharedText(a)), std::hash<std::string>{}(a));
  }
  std::map<SharedText, int, std::less<>> ordered;
  std::unordered_map<SharedText, int, tandrel::SharedTextHash, std::equal_to<>> hashed;
  std::set<std::string> reference;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ordered.emplace(texts[i], static_cast<int>(i));
    hashed.emplace(texts[i], static_cast<int>(i));
    reference.insert(texts[i]);
  }
  std::vector<std::string> order;
  for (const auto& [key, value] : ordered) order.push_back(key);
  EXPECT_EQ(order, std::vector<std::string>(reference.begin(), reference.end()));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_NE(ordered.find(texts[i]), ordered.end());
    EXPECT_EQ(ordered.find(texts[i])->second, static_cast<int>(i));
    ASSERT_NE(hashed.find(texts[i]), hashed.end());
    EXPECT_EQ(hashed.find(std::string_view(texts[i]))->second, static_cast<int>(i));
  }
  EXPECT_EQ(ordered.find(std::string("absent")), ordered.end());
  EXPECT_EQ(hashed.find(std::string("absent")), hashed.end());
}

// Rows are read on helper threads and handed to the window's thread: copies
// made and dropped on several threads at once leave the count as it was.
TEST(SharedText, CopiesOnSeveralThreadsKeepTheCount) {
  const SharedText text("a-row-id-read-on-one-thread-and-kept-on-another");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&text] {
      for (int i = 0; i < 20000; ++i) {
        SharedText copy = text;
        SharedText other(copy);
        copy = other;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(text.holders(), 1u);
  EXPECT_EQ(text.str(), "a-row-id-read-on-one-thread-and-kept-on-another");
}

}  // namespace
