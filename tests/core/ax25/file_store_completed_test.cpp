// Finishing receives in the file-system transfer store: names of completed
// files, completion receipts and what happens to completed files later.

#include "core/ax25/crc32c.h"
#include "core/ax25/file_store.h"

#include "tests/core/ax25/durable_test_support.h"
#include "tests/core/ax25/file_store_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace tandrel::transport::ax25 {
namespace {

namespace fs = std::filesystem;
using keldrin::test::read_file;
using keldrin::test::TempDir;
using keldrin::test::write_file;
using testing::make_file;
using testing::TestFile;

// Keeps the store's own files in "transfers" and finished files in the sibling "incoming", so a
// receipt reaches its file through "../incoming/". Neither folder is created here; a test that
// puts files there before the store does must create it first.
class CompletedFileTest : public ::testing::Test {
 protected:
  TempDir dir_{testing::fast_temp_prefix()};
  fs::path root_ = dir_ / "transfers";
  fs::path incoming_ = dir_ / "incoming";
  // Reads incoming_, so it has to stay declared after it: members are initialized in declaration
  // order.
  Ax25StoreLayout layout_ = [this] {
    Ax25StoreLayout layout;
    layout.received_directory = incoming_;
    return layout;
  }();

  // Passes layout_ as it stands at the call, so a test that needs another layout changes it before
  // opening the store.
  std::unique_ptr<FileSystemAx25TransferStore> open_store() {
    return std::make_unique<FileSystemAx25TransferStore>(root_, layout_);
  }

  // Receives the whole file and finalizes it.
  Ax25CompletedFile receive(FileSystemAx25TransferStore& store, const TestFile& file) {
    Ax25ResumeState state;
    // These checks are the non-fatal kind because googletest's ASSERT macros only work in
    // functions returning void. After a failure the helper carries on and may return an unfilled
    // result.
    EXPECT_TRUE(store.open_receive(file.manifest, state));
    for (std::uint32_t i = 0; i < file.manifest.block_count; ++i) {
      EXPECT_TRUE(store.write_block(file.manifest, i, file.block(i)));
    }
    Ax25CompletedFile completed;
    EXPECT_TRUE(store.finalize(file.manifest, completed)) << static_cast<int>(store.last_error());
    return completed;
  }

  static std::string content(const TestFile& file) { return {file.bytes.begin(), file.bytes.end()}; }
};

TEST_F(CompletedFileTest, AdvertisedNamesBecomeSafeUniqueNames) {
  struct Case {
    std::string advertised;
    std::string stored;
  };
  // Names carrying one of the store's own suffixes get ".bin", even when the suffix is not last,
  // as in "b.tdnstate.txt", or is in capitals. For "../../etc/passwd" the result fits slashes
  // becoming underscores, ".._.._etc_passwd", and the leading dots then being dropped. "..." has
  // nothing left after that and takes the fallback name. "CON" is a reserved device name on
  // Windows, hence the underscore.
  const Case cases[] = {
      {"report.txt", "report.txt"},
      {"x.part", "x.part.bin"},
      {"x.PART.tmp", "x.PART.tmp.bin"},
      {"a.tdndone", "a.tdndone.bin"},
      {"b.tdnstate.txt", "b.tdnstate.txt.bin"},
      {"", "tandrel-file.bin"},
      {"...", "tandrel-file.bin"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"CON", "_CON"},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    const TestFile file = make_file(100, 64, id++, "K1ABC", c.advertised);
    // Two cases end up as "tandrel-file.bin". If the folder were kept, the second would find the
    // name taken and get a number. The receipts stay in root_, so each case also uses its own id.
    fs::remove_all(incoming_);
    auto store = open_store();
    const Ax25CompletedFile completed = receive(*store, file);
    EXPECT_EQ(completed.name, c.stored) << c.advertised;
    EXPECT_EQ(completed.path, incoming_ / c.stored);
    EXPECT_EQ(read_file(completed.path), content(file));
  }
}

TEST_F(CompletedFileTest, TakenNamesGetNumbersThenTheKeyThenRandomDigits) {
  fs::create_directories(incoming_);
  write_file(incoming_ / "report.txt", "mine");
  auto store = open_store();
  const TestFile first = make_file(100, 64, 1);
  EXPECT_EQ(receive(*store, first).name, "report-1.txt");

  // The first receive already took report-1.txt, so this loop fills the remaining numbers up to
  // 99. With the plain name and 1 to 99 all taken, the next file has to fall back to its key.
  for (int i = 2; i <= 99; ++i) write_file(incoming_ / ("report-" + std::to_string(i) + ".txt"), "x");
  const TestFile second = make_file(100, 64, 2);
  const std::string key = store->key(second.manifest);
  EXPECT_EQ(receive(*store, second).name, key + ".txt");

  const TestFile third = make_file(100, 64, 2, "K1ABC-7", "report.txt", 9);
  // Occupies the key name of the third file as well, which leaves only the key followed by random
  // digits.
  write_file(incoming_ / (store->key(third.manifest) + ".txt"), "x");
  const std::string name = receive(*store, third).name;
  const std::string prefix = store->key(third.manifest) + "-";
  // This check and the next are fatal because the digits are cut out by subtracting lengths, the 4
  // being that of ".txt". With an unexpected name the unsigned subtraction could wrap.
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  ASSERT_EQ(name.substr(name.size() - 4), ".txt") << name;
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  EXPECT_GE(digits.size(), 8u) << name;
  EXPECT_LE(digits.size(), 16u) << name;
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_EQ(read_file(incoming_ / "report.txt"), "mine") << "an existing file is never overwritten";
}

TEST_F(CompletedFileTest, FinalizeCleansUpThePartialAndWritesAReceipt) {
  auto store = open_store();
  const TestFile file = make_file(1000, 256);
  const Ax25CompletedFile completed = receive(*store, file);
  EXPECT_FALSE(fs::exists(store->part_path(file.manifest)));
  EXPECT_FALSE(fs::exists(store->state_path(file.manifest)));
  // Later lookups have only the station, the id and the digest, not the manifest. Those three must
  // lead to the same file name that key() derives from the manifest.
  const fs::path receipt = store->receipt_path("K1ABC-7", 0x1A, file.manifest.sha256);
  EXPECT_EQ(receipt.parent_path(), root_);
  EXPECT_EQ(receipt.filename(), store->key(file.manifest) + ".tdndone");
  const std::string bytes = read_file(receipt);
  EXPECT_EQ(bytes.substr(0, 4), "TDD2");
  const std::string path_text = "../incoming/report.txt";
  EXPECT_NE(bytes.find(path_text), std::string::npos) << "the path is kept relative to the receipt";
  // Apart from the three strings a receipt has 22 fixed bytes, including the magic and the closing
  // check value. For this file the name adds 10 bytes and the path 22, plus the media type.
  EXPECT_EQ(bytes.size(), 22 + completed.name.size() + completed.media_type.size() + path_text.size());
  EXPECT_FALSE(fs::exists(fs::path(receipt.string() + ".tmp")));
}

TEST_F(CompletedFileTest, DamagedReceiptsAreRefused) {
  auto store = open_store();
  const TestFile file = make_file(1000, 256);
  receive(*store, file);
  const fs::path receipt = store->receipt_path("K1ABC-7", 0x1A, file.manifest.sha256);
  const std::string good = read_file(receipt);
  std::string flipped = good;
  // Byte 20 lies before the closing check value, which is left unchanged, so this form must fail
  // on the checksum.
  flipped[20] = static_cast<char>(flipped[20] ^ 0x01);
  // The last four bytes are the check value. The longer form drops them and adds one byte; the
  // shorter form drops them together with the last byte of the content.
  std::string longer = good.substr(0, good.size() - 4) + "x";
  std::string shorter = good.substr(0, good.size() - 5);
  // Re-seal the length-changed forms so only the length check can catch them.
  for (std::string* bad : {&longer, &shorter}) {
    const std::uint32_t crc = crc32c(testing::as_bytes(*bad));
    // Appends the new check value with its most significant byte first, the order the receipt
    // uses. In another order these forms would fail on the checksum and the length check would go
    // untested.
    for (int shift = 24; shift >= 0; shift -= 8) bad->push_back(static_cast<char>(crc >> shift));
  }
  // The last two forms cover the extremes: 21 bytes is one short of the fixed part, and 9000 bytes
  // is far beyond what this receipt needs and has the wrong magic.
  for (const std::string& bad : {flipped, longer, shorter, good.substr(0, 21), std::string(9000, 'T')}) {
    write_file(receipt, bad);
    Ax25CompletedFile found;
    EXPECT_FALSE(store->lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found)) << bad.size();
    EXPECT_FALSE(store->mark_consumed("K1ABC-7", 0x1A, file.manifest.sha256));
  }
  // With the good bytes back the lookup works again, so the refused calls neither removed the
  // finished file nor left anything behind that blocks it.
  write_file(receipt, good);
  Ax25CompletedFile found;
  EXPECT_TRUE(store->lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found));
}

TEST_F(CompletedFileTest, LoneTemporaryReceiptIsAdopted) {
  auto store = open_store();
  const TestFile file = make_file(1000, 256);
  const Ax25CompletedFile completed = receive(*store, file);
  const fs::path receipt = store->receipt_path("K1ABC-7", 0x1A, file.manifest.sha256);
  const fs::path temporary = receipt.string() + ".tmp";
  // Recreates the state after a stop between writing the temporary receipt and renaming it. The
  // lookup must complete that rename, or a finished file would look as if it had never been
  // received.
  fs::rename(receipt, temporary);
  Ax25CompletedFile found;
  ASSERT_TRUE(store->lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found));
  EXPECT_EQ(found.path, completed.path);
  EXPECT_TRUE(fs::exists(receipt));
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(CompletedFileTest, ConsumedFilesAreGoneButStillKnown) {
  auto store = open_store();
  const TestFile file = make_file(1000, 256);
  const Ax25CompletedFile completed = receive(*store, file);
  const auto& digest = file.manifest.sha256;
  ASSERT_TRUE(store->mark_consumed("K1ABC-7", 0x1A, digest));
  EXPECT_FALSE(fs::exists(completed.path));
  const fs::path receipt = store->receipt_path("K1ABC-7", 0x1A, digest);
  // Consuming rewrites the receipt with another magic and does not delete it. The lookup still
  // succeeds and reports the old path although the file is gone, so the transfer remains known as
  // completed.
  EXPECT_EQ(read_file(receipt).substr(0, 4), "TDD3");
  Ax25CompletedFile found;
  ASSERT_TRUE(store->lookup_completed("K1ABC-7", 0x1A, digest, found));
  EXPECT_EQ(found.path, completed.path);
  EXPECT_FALSE(store->relocate_completed("K1ABC-7", 0x1A, digest, dir_ / "shared", found));
  // Consuming a second time must succeed without changing a byte of the receipt, so a caller may
  // repeat the call.
  const std::string before = read_file(receipt);
  EXPECT_TRUE(store->mark_consumed("K1ABC-7", 0x1A, digest));
  EXPECT_EQ(read_file(receipt), before);
}

TEST_F(CompletedFileTest, MarkConsumedLeavesAnotherFileAtTheRecordedPath) {
  const TestFile file = make_file(1000, 256);
  struct Case {
    std::string replacement;
  };
  const Case cases[] = {
      {"the operator's own notes"},                           // other size
      {std::string(1000, 'z')},                               // same size, other digest
  };
  for (const auto& c : cases) {
    // Wiping both folders lets the same manifest be received from scratch. Otherwise the previous
    // replacement would still occupy report.txt.
    fs::remove_all(root_);
    fs::remove_all(incoming_);
    auto fresh = open_store();
    const Ax25CompletedFile placed = receive(*fresh, file);
    write_file(placed.path, c.replacement);
    // Deletion depends on the content as well as the path: a file of another size or digest is
    // left alone. The call still succeeds, since the transfer itself is consumed either way.
    ASSERT_TRUE(fresh->mark_consumed("K1ABC-7", 0x1A, file.manifest.sha256));
    EXPECT_EQ(read_file(placed.path), c.replacement);
    Ax25CompletedFile found;
    EXPECT_TRUE(fresh->lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found));
  }
}

TEST_F(CompletedFileTest, ShortDigestsAreRefusedEverywhere) {
  auto store = open_store();
  const TestFile file = make_file(1000, 256);
  receive(*store, file);
  // These are the true leading bytes of a digest that does have a receipt, so the refusal is due
  // to the length alone and not to a failed match.
  const auto seven = std::span<const std::uint8_t>(file.manifest.sha256).first(7);
  Ax25CompletedFile found;
  EXPECT_FALSE(store->lookup_completed("K1ABC-7", 0x1A, seven, found));
  EXPECT_FALSE(store->mark_consumed("K1ABC-7", 0x1A, seven));
  EXPECT_FALSE(store->relocate_completed("K1ABC-7", 0x1A, seven, dir_ / "shared", found));
}

TEST_F(CompletedFileTest, MovedDataFolderIsFoundByTrailingFoldersAndRewritten) {
  // Receipts written in one layout, read in another: the relative path no
  // longer resolves, so the file is searched for by its trailing folders.
  {
    // The inner scope destroys this store before its folders are renamed.
    auto store = open_store();
    receive(*store, make_file(1000, 256));
  }
  const fs::path moved = dir_ / "moved";
  fs::create_directories(moved / "internal");
  // The store goes one level deeper while "incoming" does not. The recorded
  // "../incoming/report.txt" now points to moved/internal/incoming, which does not exist, so the
  // file has to be found by its trailing part "incoming/report.txt".
  fs::rename(root_, moved / "internal" / "transfers");
  fs::rename(incoming_, moved / "incoming");
  Ax25StoreLayout layout;
  layout.received_directory = moved / "incoming";
  FileSystemAx25TransferStore store(moved / "internal" / "transfers", layout);
  const TestFile file = make_file(1000, 256);
  Ax25CompletedFile found;
  ASSERT_TRUE(store.lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found));
  EXPECT_EQ(found.path, moved / "incoming" / "report.txt");
  const fs::path receipt = store.receipt_path("K1ABC-7", 0x1A, file.manifest.sha256);
  const std::string rewritten = read_file(receipt);
  // The receipt now climbs two levels to reach the file, which shows that the lookup stored the
  // new place and did not merely report it.
  EXPECT_NE(rewritten.find("../../incoming/report.txt"), std::string::npos);
  ASSERT_TRUE(store.lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found));
  EXPECT_EQ(read_file(receipt), rewritten) << "the second lookup needs no search";
}

TEST_F(CompletedFileTest, SearchedFilesMustMatchButTheRecordedOneIsTrusted) {
  auto store = open_store();
  const TestFile file = make_file(1000, 256);
  const Ax25CompletedFile completed = receive(*store, file);
  // The size differs as well, so a check of even the length alone would make the next lookup fail.
  write_file(completed.path, "different content at the recorded place");
  Ax25CompletedFile found;
  EXPECT_TRUE(store->lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found))
      << "a file at the recorded path is accepted without reading it";

  fs::create_directories(dir_ / "elsewhere");
  // Empties the recorded place, which forces a search. The moved file has other content, so it
  // could not satisfy the lookup even if it were found.
  fs::rename(completed.path, dir_ / "elsewhere" / "report.txt");
  write_file(root_ / "report.txt", std::string(1000, 'q'));  // right size, wrong digest, a search candidate
  EXPECT_FALSE(store->lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found));
  // Only the content changes between the failing and the succeeding lookup, so it is the digest
  // that decides about a file found by searching.
  write_file(root_ / "report.txt", content(file));
  ASSERT_TRUE(store->lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found));
  EXPECT_EQ(found.path, root_ / "report.txt");
}

TEST_F(CompletedFileTest, RelocateMovesAndKeepsTheReceiptPointingAtTheFile) {
  auto store = open_store();
  const TestFile file = make_file(1000, 256);
  const Ax25CompletedFile completed = receive(*store, file);
  const auto& digest = file.manifest.sha256;
  Ax25CompletedFile moved;
  ASSERT_TRUE(store->relocate_completed("K1ABC-7", 0x1A, digest, incoming_, moved));
  EXPECT_EQ(moved.path, completed.path) << "same folder: nothing moves";

  const fs::path shared = dir_ / "shared" / "published";
  fs::create_directories(shared);
  // Takes the name in the target folder, so the move has to use the same numbering as finalize and
  // end at report-1.txt. Both the returned entry and the receipt must then carry the new name.
  write_file(shared / "report.txt", "someone else's");
  ASSERT_TRUE(store->relocate_completed("K1ABC-7", 0x1A, digest, shared, moved));
  EXPECT_EQ(moved.path, shared / "report-1.txt");
  EXPECT_EQ(moved.name, "report-1.txt");
  EXPECT_EQ(read_file(moved.path), content(file));
  EXPECT_FALSE(fs::exists(completed.path));
  EXPECT_EQ(read_file(shared / "report.txt"), "someone else's");
  Ax25CompletedFile found;
  ASSERT_TRUE(store->lookup_completed("K1ABC-7", 0x1A, digest, found));
  EXPECT_EQ(found.path, shared / "report-1.txt");
  EXPECT_EQ(found.name, "report-1.txt");
}

// A receipt of the oldest layout: little-endian numbers, no flag, no check value.
std::string old_receipt(std::uint64_t size, const std::string& name, const std::string& media, const std::string& path) {
  std::string out = "TDD1";
  // Writes the lowest byte first. The size 1000 is 0x3E8 and becomes E8 03 followed by six zero
  // bytes.
  const auto put = [&out](std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  // The order is fixed: the size in eight bytes, then the lengths of name, media type and path in
  // two bytes each. With the magic that makes 18 bytes before the strings, which follow in the
  // same order.
  put(size, 8);
  put(name.size(), 2);
  put(media.size(), 2);
  put(path.size(), 2);
  return out + name + media + path + "trailing bytes are ignored";
}

TEST_F(CompletedFileTest, OldestReceiptsAreReadButNeverRewritten) {
  auto store = open_store();
  const TestFile file = make_file(1000, 256);
  fs::create_directories(incoming_);
  // The file and its receipt are written by hand, because finalize produces the newer format. This
  // receipt holds an absolute path, which the lookup must accept as well as a relative one.
  write_file(incoming_ / "report.txt", content(file));
  const fs::path receipt = store->receipt_path("K1ABC-7", 0x1A, file.manifest.sha256);
  const std::string bytes = old_receipt(1000, "report.txt", "text/plain", (incoming_ / "report.txt").string());
  write_file(receipt, bytes);
  Ax25CompletedFile found;
  ASSERT_TRUE(store->lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found));
  EXPECT_EQ(found.name, "report.txt");
  EXPECT_EQ(found.size, 1000u);
  EXPECT_EQ(found.path, incoming_ / "report.txt");
  // Consuming and relocating would both have to change the receipt, so for this format they are
  // refused. The receipt must stay byte for byte the same and the file must stay in place.
  EXPECT_FALSE(store->mark_consumed("K1ABC-7", 0x1A, file.manifest.sha256));
  EXPECT_FALSE(store->relocate_completed("K1ABC-7", 0x1A, file.manifest.sha256, dir_ / "shared", found));
  EXPECT_EQ(read_file(receipt), bytes);
  EXPECT_TRUE(fs::exists(incoming_ / "report.txt"));
}

TEST_F(CompletedFileTest, ReceiptsInTheLegacyFolderAreFound) {
  const TestFile file = make_file(1000, 256);
  {
    // A store rooted in the later legacy folder produces a genuine receipt there. "legacy" is a
    // sibling of "incoming" just as root_ is, so the relative path in that receipt still resolves.
    FileSystemAx25TransferStore earlier(dir_ / "legacy", layout_);
    receive(earlier, file);
  }
  layout_.legacy_directory = dir_ / "legacy";
  auto store = open_store();
  EXPECT_EQ(store->existing_receipt_path("K1ABC-7", 0x1A, file.manifest.sha256).parent_path(), dir_ / "legacy");
  Ax25CompletedFile found;
  ASSERT_TRUE(store->lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found));
  EXPECT_EQ(found.path, incoming_ / "report.txt");

  // The legacy folder is only read for older receipts. New ones go to root_, even while a legacy
  // folder is configured.
  const TestFile second = make_file(500, 256, 0x2B);
  receive(*store, second);
  EXPECT_TRUE(fs::exists(store->receipt_path("K1ABC-7", 0x2B, second.manifest.sha256)));
  EXPECT_EQ(store->receipt_path("K1ABC-7", 0x2B, second.manifest.sha256).parent_path(), root_);
}

TEST_F(CompletedFileTest, PlacementRuleChoosesTheFolder) {
  // An empty path from the rule means it has no preference, and the file then goes to
  // received_directory. Both files can be named report.txt because they land in different folders.
  layout_.directory_for = [this](const Ax25FileManifest& m) {
    return m.media_type == "application/x-letter" ? dir_ / "internal" / "mail" : fs::path();
  };
  auto store = open_store();
  TestFile letter = make_file(300, 256, 1);
  letter.manifest.media_type = "application/x-letter";
  const TestFile plain = make_file(300, 256, 2);
  EXPECT_EQ(receive(*store, letter).path, dir_ / "internal" / "mail" / "report.txt");
  EXPECT_EQ(receive(*store, plain).path, incoming_ / "report.txt");
  // With neither a rule nor a received directory, the store's own root is the last choice. A new
  // store is opened so that it gets the changed layout.
  layout_.received_directory.clear();
  layout_.directory_for = nullptr;
  auto bare = open_store();
  EXPECT_EQ(bare->completed_directory_for(plain.manifest), root_);
}

}  // namespace
}  // namespace tandrel::transport::ax25
