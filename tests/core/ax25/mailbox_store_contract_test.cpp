// The mailbox contract, written once and run on the file-system store and on
// the in-memory store.

#include "core/ax25/mailbox_store.h"
#include "core/ax25/memory_mailbox_store.h"

#include "tests/core/ax25/durable_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

namespace tandrel::transport::ax25 {
namespace {

using namespace std::chrono_literals;

// Tight limits that a test can reach in a few calls: 32 bytes of text, three names per owner, six
// in all, so two owners at their own quota fill the store (3 + 3 = 6). The receipt limits stay far
// above what a test here produces.
Ax25MailboxLimits small_limits() {
  Ax25MailboxLimits limits;
  limits.max_text_bytes = 32;
  limits.max_entries = 6;
  limits.max_entries_per_owner = 3;
  limits.receipt_retention_seconds = 2592000;
  limits.max_receipts = 4096;
  return limits;
}

// Owns the temporary folder the store writes to, so it must outlive each store it makes. A second
// call to make opens another store on the same folder. Nothing here creates the two nested levels;
// that is left to the store.
struct FileSystemMailbox {
  keldrin::test::TempDir dir{testing::fast_temp_prefix()};
  std::unique_ptr<IAx25MailboxStore> make(Ax25MailboxLimits limits) {
    return std::make_unique<FileSystemAx25MailboxStore>(dir / "mailbox" / "ax1200", limits);
  }
};

// Holds no state, so each call to make gives a separate, empty store. It shares the signature of
// the file-system flavour, which lets the fixture build either one without knowing which.
struct MemoryMailbox {
  std::unique_ptr<IAx25MailboxStore> make(Ax25MailboxLimits limits) {
    return std::make_unique<MemoryAx25MailboxStore>(limits);
  }
};

template <typename Flavour>
class MailboxContract : public ::testing::Test {
 protected:
  // Must stay declared before store_, whose initialiser calls flavour_.make. Destruction runs in
  // reverse, so the store goes before the folder under it.
  Flavour flavour_;
  std::unique_ptr<IAx25MailboxStore> store_ = flavour_.make(small_limits());
  std::uint32_t next_object_ = 1;

  // The time carries a part below one second (123456789 ns), so a store that rounds it in memory
  // would fail LoadListAndRemove.
  static Ax25MailboxEntry entry(std::string name, std::string owner = "k1abc", std::string text = "hello") {
    Ax25MailboxEntry e;
    e.name = std::move(name);
    e.owner = std::move(owner);
    e.text = std::move(text);
    e.stored_at = Ax25MailboxTime(1700000000123456789ns);
    return e;
  }
  // A fresh request each call.
  Ax25MailboxTransaction fresh(std::string station = "K1ABC") {
    // Only the last number changes between calls, which is enough to make a new request. Without
    // it a second store in a test would pass for a repeat and answer ok without being applied.
    return Ax25MailboxTransaction{std::move(station), 7, next_object_++};
  }
};

using MailboxFlavours = ::testing::Types<FileSystemMailbox, MemoryMailbox>;
TYPED_TEST_SUITE(MailboxContract, MailboxFlavours);

TYPED_TEST(MailboxContract, NamesOwnersAndStations) {
  struct Case {
    std::string name;
    std::string owner;
    std::string station;
    Ax25MailboxStatus expected;
  };
  // The limit of 64 counts bytes. TAB and newline separate fields and lines in the file-system
  // store's index and receipts, so a name, owner or station holding one could add fields or whole
  // lines. Control bytes such as 0x1F and 0x7F are refused, yet bytes from 0x80 up pass, even
  // 0xFF, which is not valid UTF-8.
  const Case cases[] = {
      {std::string(64, 'n'), "k1abc", "K1ABC", Ax25MailboxStatus::ok},
      {std::string(65, 'n'), "k1abc", "K1ABC", Ax25MailboxStatus::invalid_name},
      {"", "k1abc", "K1ABC", Ax25MailboxStatus::invalid_name},
      {"a\tb", "k1abc", "K1ABC", Ax25MailboxStatus::invalid_name},
      {"a\nb", "k1abc", "K1ABC", Ax25MailboxStatus::invalid_name},
      {"a\x7F", "k1abc", "K1ABC", Ax25MailboxStatus::invalid_name},
      {"a\x1F", "k1abc", "K1ABC", Ax25MailboxStatus::invalid_name},
      {"caf\xC3\xA9 \xFF", "k1abc", "K1ABC", Ax25MailboxStatus::ok},
      {"note", "k1abc\tforged\t1", "K1ABC", Ax25MailboxStatus::invalid_name},
      {"note", "k1abc\nforged\t9\tx\t0", "K1ABC", Ax25MailboxStatus::invalid_name},
      {"note", "k1abc\r", "K1ABC", Ax25MailboxStatus::invalid_name},
      {"note", "k1abc", "K1ABC\t1\t2\t3\nX", Ax25MailboxStatus::invalid_name},
      {"note", "k1abc", "K1ABC\r", Ax25MailboxStatus::invalid_name},
      {"note", "k1abc", "K1ABC", Ax25MailboxStatus::ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this->store_->store(this->entry(c.name, c.owner), this->fresh(c.station)), c.expected)
        << "name " << c.name << " owner " << c.owner << " station " << c.station;
  }
  // Three rows expect ok, each with its own name, and the refused rows must leave nothing behind.
  // Those three also use up the quota of k1abc, so another accepted row with a new name needs a
  // different owner.
  EXPECT_EQ(this->store_->size(), 3u);
}

TYPED_TEST(MailboxContract, TextLimitIsInclusive) {
  EXPECT_EQ(this->store_->store(this->entry("a", "k1abc", std::string(32, 'x')), this->fresh()), Ax25MailboxStatus::ok);
  EXPECT_EQ(this->store_->store(this->entry("b", "k1abc", std::string(33, 'x')), this->fresh()),
            Ax25MailboxStatus::too_large);
  EXPECT_EQ(this->store_->store(this->entry("c", "k1abc", ""), this->fresh()), Ax25MailboxStatus::ok);
  Ax25MailboxEntry loaded;
  // The status matters more than the text here: ok tells an empty note from a missing one, as
  // loaded.text would be empty in both cases.
  ASSERT_EQ(this->store_->load("c", loaded), Ax25MailboxStatus::ok);
  EXPECT_EQ(loaded.text, "");
}

TYPED_TEST(MailboxContract, QuotasCountNewNamesOnly) {
  for (const char* name : {"a1", "a2", "a3"}) {
    ASSERT_EQ(this->store_->store(this->entry(name, "alpha"), this->fresh()), Ax25MailboxStatus::ok);
  }
  EXPECT_EQ(this->store_->store(this->entry("a4", "alpha"), this->fresh()), Ax25MailboxStatus::quota_exceeded);
  // Alpha already holds three names, but a1 is one of them, so the write adds none and passes.
  EXPECT_EQ(this->store_->store(this->entry("a1", "alpha", "again"), this->fresh()), Ax25MailboxStatus::ok);
  for (const char* name : {"b1", "b2", "b3"}) {
    ASSERT_EQ(this->store_->store(this->entry(name, "bravo"), this->fresh()), Ax25MailboxStatus::ok);
  }
  // Charlie owns nothing yet, so the refusal comes from the total of six and not from the owner's
  // quota.
  EXPECT_EQ(this->store_->store(this->entry("c1", "charlie"), this->fresh()), Ax25MailboxStatus::quota_exceeded)
      << "the store is full";
  EXPECT_EQ(this->store_->store(this->entry("b1", "charlie", "taken over"), this->fresh()), Ax25MailboxStatus::ok)
      << "replacing skips both quotas, whatever the owner";
  EXPECT_EQ(this->store_->size(), 6u);
  ASSERT_EQ(this->store_->remove("a2"), Ax25MailboxStatus::ok);
  EXPECT_EQ(this->store_->size(), 5u);
  // Removing a2 freed one of the six places. Charlie took over b1 above, so c1 is that owner's
  // second name, within the three allowed.
  EXPECT_EQ(this->store_->store(this->entry("c1", "charlie"), this->fresh()), Ax25MailboxStatus::ok);
}

TYPED_TEST(MailboxContract, RepeatedRequestsAreAppliedOnce) {
  const Ax25MailboxTransaction request{"K1ABC", 1, 2};
  ASSERT_EQ(this->store_->store(this->entry("note", "k1abc", "first"), request), Ax25MailboxStatus::ok);
  // A repeat answers ok, as the first attempt did, so a sender that missed the answer can ask
  // again. The text shows that nothing was written.
  EXPECT_EQ(this->store_->store(this->entry("note", "k1abc", "second"), request), Ax25MailboxStatus::ok);
  Ax25MailboxEntry loaded;
  ASSERT_EQ(this->store_->load("note", loaded), Ax25MailboxStatus::ok);
  EXPECT_EQ(loaded.text, "first");
  ASSERT_EQ(this->store_->remove("note"), Ax25MailboxStatus::ok);
  // The receipt outlives the note: a late repeat must not bring back what was removed in between.
  EXPECT_EQ(this->store_->store(this->entry("note", "k1abc", "third"), request), Ax25MailboxStatus::ok);
  EXPECT_EQ(this->store_->load("note", loaded), Ax25MailboxStatus::not_found);

  // Any field of the request differing makes it another request.
  for (const Ax25MailboxTransaction& other : {Ax25MailboxTransaction{"K1ABD", 1, 2}, Ax25MailboxTransaction{"K1ABC", 2, 2},
                                              Ax25MailboxTransaction{"K1ABC", 1, 3}}) {
    // The station doubles as the text to look for. Each round removes the note again, so the next
    // load cannot succeed on a leftover.
    ASSERT_EQ(this->store_->store(this->entry("note", "k1abc", other.station), other), Ax25MailboxStatus::ok);
    ASSERT_EQ(this->store_->load("note", loaded), Ax25MailboxStatus::ok);
    EXPECT_EQ(loaded.text, other.station);
    ASSERT_EQ(this->store_->remove("note"), Ax25MailboxStatus::ok);
  }
}

// A refused write must leave no receipt. If the 40-byte attempt were remembered, the shorter one
// under the same request would answer ok without being stored, and the load would find nothing.
TYPED_TEST(MailboxContract, RefusedWritesAreJudgedAfresh) {
  const Ax25MailboxTransaction request{"K1ABC", 9, 9};
  EXPECT_EQ(this->store_->store(this->entry("note", "k1abc", std::string(40, 'x')), request),
            Ax25MailboxStatus::too_large);
  EXPECT_EQ(this->store_->store(this->entry("note", "k1abc", "fits"), request), Ax25MailboxStatus::ok);
  Ax25MailboxEntry loaded;
  ASSERT_EQ(this->store_->load("note", loaded), Ax25MailboxStatus::ok);
  EXPECT_EQ(loaded.text, "fits");
}

TYPED_TEST(MailboxContract, LoadListAndRemove) {
  // The length is given because the literal starts with a zero byte, where a plain C string would
  // end. Unlike names, texts may hold any byte, TAB and newline included.
  const std::string binary("\0\x01\xFF\t\n\r", 6);
  ASSERT_EQ(this->store_->store(this->entry("zulu", "k1abc", binary), this->fresh()), Ax25MailboxStatus::ok);
  ASSERT_EQ(this->store_->store(this->entry("Alpha", "w1aw", "A"), this->fresh()), Ax25MailboxStatus::ok);
  ASSERT_EQ(this->store_->store(this->entry("\xC3\xA9t\xC3\xA9", "w1aw", "E"), this->fresh()), Ax25MailboxStatus::ok);
  ASSERT_EQ(this->store_->store(this->entry("alpha", "w1aw", "a"), this->fresh()), Ax25MailboxStatus::ok);

  Ax25MailboxEntry loaded;
  ASSERT_EQ(this->store_->load("zulu", loaded), Ax25MailboxStatus::ok);
  EXPECT_EQ(loaded.name, "zulu");
  EXPECT_EQ(loaded.owner, "k1abc");
  EXPECT_EQ(loaded.text, binary);
  EXPECT_EQ(loaded.stored_at, Ax25MailboxTime(1700000000123456789ns));
  EXPECT_EQ(this->store_->load("nothing", loaded), Ax25MailboxStatus::not_found);

  // Names sort as unsigned bytes: A is 0x41, a is 0x61, z is 0x7A and the accented letter starts
  // with 0xC3. A signed comparison would put that last one first.
  const auto all = this->store_->list_all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].name, "Alpha");
  EXPECT_EQ(all[1].name, "alpha");
  EXPECT_EQ(all[2].name, "zulu");
  EXPECT_EQ(all[3].name, "\xC3\xA9t\xC3\xA9") << "byte order puts bytes of 0x80 and above last";
  EXPECT_EQ(all[2].text, binary);

  EXPECT_EQ(this->store_->remove("nothing"), Ax25MailboxStatus::not_found);
  EXPECT_EQ(this->store_->remove("zulu"), Ax25MailboxStatus::ok);
  EXPECT_EQ(this->store_->size(), 3u);
  EXPECT_EQ(this->store_->load("zulu", loaded), Ax25MailboxStatus::not_found);
}

// Zero for max_entries means no room at all, unlike the receipt limits, where zero switches the
// limit off.
TYPED_TEST(MailboxContract, NoRoomForNewNamesWithZeroEntries) {
  Ax25MailboxLimits limits = small_limits();
  limits.max_entries = 0;
  limits.max_entries_per_owner = 0;
  // On the file system this is a second store on the folder store_ already uses. It starts empty
  // because store_ has written no entry in this test.
  auto store = this->flavour_.make(limits);
  EXPECT_EQ(store->store(this->entry("a"), this->fresh()), Ax25MailboxStatus::quota_exceeded);
  EXPECT_EQ(store->size(), 0u);
}

}  // namespace
}  // namespace tandrel::transport::ax25
