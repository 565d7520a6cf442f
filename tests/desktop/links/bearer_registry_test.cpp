/*
 * Checks the fixed table of radio providers, its lookup by id and the test of whether a provider
 * can be chosen. The table is built on the first call to any of these functions and then shared,
 * so lookups return pointers into it. Google Test runs a suite's tests in the order they are
 * defined unless told to shuffle, which is how the first test comes to be the first caller. The
 * last test asks for the table from several threads at once.
 */
#include "desktop/links/bearer_registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tandrel::desktop {
namespace {

// Asked before anything else in this test's process: the registry is built
// by whichever function comes first.
TEST(BearerRegistry, SelectableRowsWhenAskedFirst) {
  // Being listed and being selectable are separate things: "managed.direwolf" has a row but is
  // reserved, while "external.kiss.usb" has no row at all. Both give false, as does an empty id.
  const std::pair<const char*, bool> cases[] = {
      {"native.fsq", true},         {"native.ax1200", true},      {"native.hx48", true},
      {"managed.direwolf", false},  {"external.kiss.ble", true},  {"external.kiss.serial", true},
      {"external.kiss.tcp", true},  {"external.kiss.usb", false}, {"not an id", false},
      {"", false},
  };
  for (const auto& [id, selectable] : cases) EXPECT_EQ(provider_selectable(QString::fromLatin1(id)), selectable) << id;
  EXPECT_EQ(bearer_registry().size(), 7u);
}

TEST(BearerRegistry, SevenRowsInOrderWithTheirValues) {
  struct Row {
    const char* id;
    const char* label;
    const char* group;
    std::uint32_t provider_class, link_protocol, waveform;
    std::uint64_t max_frame;
    std::array<std::uint32_t, 3> levels;
    bool binary, extended;
    std::array<bool, 7> flags;
    BearerAvailability availability;
    bool has_note;
  };
  // The four KISS rows share these flags, with just the fifth one set.
  const std::array<bool, 7> kiss{false, false, false, false, true, false, false};
  // Rows are compared by position, so adding or moving a provider in the registry means changing
  // this table and the counts of 7. FSQ is the one row with a frame limit of 0 and without binary
  // frames; the others have 384 and carry them.
  const Row rows[] = {
      {"native.fsq", "FSQ++", "Built-in", 0, 0, 1, 0, {2, 2, 1}, false, false,
       {true, true, true, true, true, true, false}, BearerAvailability::Available, false},
      {"native.ax1200", "AX1200", "Built-in", 0, 0, 2, 384, {2, 2, 1}, true, false,
       {true, true, true, true, true, false, false}, BearerAvailability::Available, false},
      {"native.hx48", "HX48", "Built-in", 0, 0, 3, 384, {2, 2, 1}, true, true,
       {true, true, true, true, true, false, false}, BearerAvailability::Available, false},
      {"managed.direwolf", "Dire Wolf (managed)", "Managed desktop", 1, 1, 2, 384, {0, 0, 0}, true, false, kiss,
       BearerAvailability::Reserved, true},
      {"external.kiss.ble", "Bluetooth KISS TNC", "External TNC", 2, 1, 2, 384, {0, 0, 0}, true, false, kiss,
       BearerAvailability::Available, false},
      {"external.kiss.serial", "Serial KISS TNC", "External TNC", 2, 1, 2, 384, {0, 0, 0}, true, false, kiss,
       BearerAvailability::Available, false},
      {"external.kiss.tcp", "Network KISS TNC", "External TNC", 2, 1, 2, 384, {0, 0, 0}, true, false, kiss,
       BearerAvailability::Available, false},
  };
  const auto& registry = bearer_registry();
  // Must stop the test on a mismatch, because the loop indexes rows by the registry's size and
  // could run past its end.
  ASSERT_EQ(registry.size(), std::size(rows));
  for (std::size_t i = 0; i < registry.size(); ++i) {
    const BearerDescriptor& d = registry[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(d.provider_id, QString::fromLatin1(r.id));
    EXPECT_EQ(d.label, QString::fromLatin1(r.label));
    EXPECT_EQ(d.group, QString::fromLatin1(r.group));
    EXPECT_EQ(d.provider_class, r.provider_class);
    EXPECT_EQ(d.link_protocol, r.link_protocol);
    EXPECT_EQ(d.waveform, r.waveform);
    EXPECT_EQ(d.capabilities.max_frame_bytes, r.max_frame);
    // Has no column in the table above because all seven rows share the same three values.
    EXPECT_EQ(d.capabilities.service_flags, (std::array<bool, 3>{true, true, true}));
    EXPECT_EQ(d.capabilities.native_levels, r.levels);
    EXPECT_EQ(d.capabilities.binary_frames, r.binary);
    EXPECT_EQ(d.capabilities.extended_waveform, r.extended);
    EXPECT_TRUE(d.capabilities.valid);
    EXPECT_EQ(d.row_flags, r.flags);
    EXPECT_EQ(d.availability, r.availability);
    EXPECT_EQ(!d.note.isEmpty(), r.has_note);
    // Compares addresses, not contents: the lookup has to return the registry's own entry and not
    // a copy.
    EXPECT_EQ(find_bearer(d.provider_id), &d);
  }
  // Index 3 is the managed Dire Wolf row, the one with a note. The loop checked just that the note
  // is there; this checks its words.
  EXPECT_EQ(registry[3].note,
            QStringLiteral("Managed Dire Wolf is reserved until its process-containment and distribution review "
                           "completes."));
}

TEST(BearerRegistry, FindBearerMatchesTheWholeIdExactly) {
  ASSERT_NE(find_bearer(QStringLiteral("native.fsq")), nullptr);
  EXPECT_EQ(find_bearer(QStringLiteral("native.fsq"))->label, QStringLiteral("FSQ++"));
  // Neither case nor blanks are adjusted here, and a shortened id finds nothing, so callers must
  // trim an id beforehand.
  for (const char* id : {"NATIVE.FSQ", " native.fsq", "native.fsq.", "native", "native.fs", ""}) {
    EXPECT_EQ(find_bearer(QString::fromLatin1(id)), nullptr) << id;
  }
}

TEST(BearerRegistry, ConcurrentFirstCallersSeeOneTable) {
  // Sized before any thread starts, so the elements stay in place and each thread writes to its
  // own.
  std::vector<const std::vector<BearerDescriptor>*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&seen, i] { seen[i] = &bearer_registry(); });
  }
  // Joining first makes the threads' writes visible to the reads below.
  for (std::thread& t : threads) t.join();
  for (const auto* s : seen) {
    EXPECT_EQ(s, &bearer_registry());
    EXPECT_EQ(s->size(), 7u);
  }
}

}  // namespace
}  // namespace tandrel::desktop
