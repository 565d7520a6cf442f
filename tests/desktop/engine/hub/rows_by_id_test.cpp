#include "desktop/engine/hub/rows_by_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace {

using tandrel::desktop::RowsById;

struct Row {
  std::string id;
};

const std::string& idOf(const Row& row) { return row.id; }

// Every id under one of three hashes: each look-up has to tell rows that
// share a hash apart by their ids.
std::uint64_t fewHashes(std::string_view id) { return id.empty() ? 0 : static_cast<unsigned char>(id.back()) % 3; }

// The table against a map of the same ids, through growth (each growth
// starts a handing over), erasing, steps and refiling; ids share hashes.
TEST(RowsById, EachIdFindsItsOwnRowAmongIdsThatShareAHash) {
  for (const bool sharedHashes : {true, false}) {
    SCOPED_TRACE(sharedHashes ? "three hashes" : "the ids' own hashes");
    RowsById<Row> table = sharedHashes ? RowsById<Row>(&idOf, &fewHashes) : RowsById<Row>(&idOf);
    std::deque<Row> rows;  // places that never move
    std::map<std::string, const Row*> filed;
    bool handedOver = false;
    const auto check = [&] {
      ASSERT_EQ(table.size(), filed.size());
      for (const auto& [id, row] : filed) ASSERT_EQ(table.find(id), row) << id;
    };
    for (int i = 0; i < 3000; ++i) {
      rows.push_back(Row{"1798-3/ax-rx-n" + std::to_string(i % 97) + "flood-" + std::to_string(i)});
      table.add(&rows.back());
      filed[rows.back().id] = &rows.back();
      handedOver = handedOver || table.handingOver();
      if (i % 500 == 0) table.step();
    }
    EXPECT_TRUE(handedOver);
    check();
    // Every third row leaves; a leaving id is found no more, the others are.
    for (std::size_t i = 0; i < rows.size(); i += 3) {
      EXPECT_TRUE(table.erase(rows[i].id, &rows[i]));
      EXPECT_FALSE(table.erase(rows[i].id, &rows[i]));
      filed.erase(rows[i].id);
      EXPECT_EQ(table.find(rows[i].id), nullptr);
    }
    check();
    // A row erased under another row's id stays filed.
    EXPECT_FALSE(table.erase(rows[1].id, &rows[2]));
    check();
    // An id filed again, at another place, finds the new place.
    rows.push_back(Row{rows[0].id});
    table.add(&rows.back());
    filed[rows.back().id] = &rows.back();
    while (table.handingOver()) table.step();
    check();
    EXPECT_EQ(table.find("1798-3/ax-rx-absent"), nullptr);
    table.clear();
    EXPECT_EQ(table.size(), 0U);
    EXPECT_EQ(table.find(rows[1].id), nullptr);
  }
}

}  // namespace
