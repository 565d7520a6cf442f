/*
 * Pins the texts stations exchange about shared files: the fingerprint of an entry, the fetch
 * request and the listing. The fingerprint ties them together, since a listing row carries it and
 * a fetch sends it back beside the index. Writers are compared with exact strings, and readers run
 * against tables of accepted and refused input, so a change of format on either side fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/services/file_library.h"

namespace tandrel::transport {
namespace {

TEST(FileLibraryTexts, FingerprintCheckValue) {
  // Name, size and time enter the fingerprint, as the changed size and time below show.
  EXPECT_EQ(FileLibraryService::fingerprint({"abc", 3, 0, ""}), 0xA6703B08u);
  EXPECT_EQ(encode_library_fetch(12, FileLibraryService::fingerprint({"abc", 3, 0, ""})), "12 a6703b08");
  EXPECT_NE(FileLibraryService::fingerprint({"abc", 4, 0, ""}), 0xA6703B08u);
  EXPECT_NE(FileLibraryService::fingerprint({"abc", 3, 1, ""}), 0xA6703B08u);
  EXPECT_EQ(FileLibraryService::fingerprint({"abc", 3, 0, "/other/path"}), 0xA6703B08u);  // path not hashed
}

TEST(FileLibraryTexts, FetchText) {
  EXPECT_EQ(encode_library_fetch(65535, 1), "65535 00000001");
  // The writer does not check the index: it writes 0, which the reader refuses.
  EXPECT_EQ(encode_library_fetch(0, 0xA6703B08u), "0 a6703b08");
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint16_t, std::uint32_t>> result;
  };
  const std::pair<std::uint16_t, std::uint32_t> twelve{12, 0xA6703B08u};
  // One space must separate an index of 1 to 65535 from exactly eight hex digits in either case.
  // Leading zeros are accepted; signs, outer spaces and a trailing newline are not. The twenty
  // nines exceed 64 bits and must be refused, not wrapped into range.
  const Case cases[] = {
      {"12 a6703b08", twelve},   {"12 A6703B08", twelve},   {"00012 a6703b08", twelve},
      {"65535 00000001", std::pair<std::uint16_t, std::uint32_t>{65535, 1}},
      {"0 a6703b08", std::nullopt}, {"65536 a6703b08", std::nullopt}, {"99999999999999999999 a6703b08", std::nullopt},
      {"12 a6703b0", std::nullopt}, {"12 a6703b080", std::nullopt}, {"12  a6703b08", std::nullopt},
      {" 12 a6703b08", std::nullopt}, {"12 a6703b08\n", std::nullopt}, {"+12 a6703b08", std::nullopt},
      {"12 a6703g08", std::nullopt}, {"12", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_library_fetch(c.text), c.result) << "'" << c.text << "'";
}

TEST(FileLibraryTexts, ListingWriteAndRead) {
  const std::vector<FileLibraryListedEntry> one = {{1, 0xA6703B08u, 3, "abc"}};
  EXPECT_EQ(encode_library_listing(one), "ZVK-LIBRARY-LIST/1\nEntries: 1\n\n1 a6703b08 3 abc\n");
  EXPECT_EQ(encode_library_listing({}), "ZVK-LIBRARY-LIST/1\nEntries: 0\n\n");
  const auto empty = decode_library_listing(encode_library_listing({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Rows go through as they are: index 2 appears twice, the size is the largest 64-bit value, and
  // names keep an inner space or a leading tab.
  const std::vector<FileLibraryListedEntry> rows = {{1, 0xA6703B08u, 3, "abc"},
                                                    {2, 0x00000001u, 18446744073709551615ULL, "my file.txt"},
                                                    {2, 0xFFFFFFFFu, 0, "\tdup"}};
  EXPECT_EQ(decode_library_listing(encode_library_listing(rows)), rows);

  struct Case {
    std::string text;
    bool reads;
  };
  // Line ends may be CRLF, and empty lines after the count may be missing or repeated, but a line
  // of spaces is not empty. The first two lines must match exactly, and the count must equal the
  // rows, neither more nor fewer. 18446744073709551616 is one past the largest size.
  const Case cases[] = {
      {"ZVK-LIBRARY-LIST/1\r\nEntries: 1\r\n\r\n1 a6703b08 3 abc\r\n", true},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1\n1 a6703b08 3 abc", true},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1\n\n\n1  a6703b08   3   abc\n\n", true},
      {"ZVK-LIBRARY-LIST/1 \nEntries: 1\n\n1 a6703b08 3 abc\n", false},
      {"\xEF\xBB\xBFZVK-LIBRARY-LIST/1\nEntries: 1\n\n1 a6703b08 3 abc\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries:  1\n\n1 a6703b08 3 abc\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1 \n\n1 a6703b08 3 abc\n", false},
      {"ZVK-LIBRARY-LIST/1\n\nEntries: 1\n1 a6703b08 3 abc\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 2\n\n1 a6703b08 3 abc\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1\n\n1 a6703b08 3 abc\n2 a6703b08 3 abd\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1\n\n1 a6703b08 3\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1\n\n1 a6703b08 3   \n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1\n\n0 a6703b08 3 abc\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1\n\n65536 a6703b08 3 abc\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1\n\n1 a6703b0 3 abc\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1\n\n1 a6703b088 3 abc\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1\n\n1 a6703g08 3 abc\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1\n\n1 a6703b08 18446744073709551616 abc\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 1\n   \n1 a6703b08 3 abc\n", false},
      {"ZVK-LIBRARY-LIST/1\nEntries: 99999999999999999999\n", false},
      {"ZVK-LIBRARY-LIST/1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_library_listing(c.text).has_value(), c.reads) << c.text;
  const auto spaced = decode_library_listing("ZVK-LIBRARY-LIST/1\nEntries: 1\n\n1  a6703b08   3   abc\n");
  ASSERT_TRUE(spaced);
  // Runs of spaces between fields are skipped, so none end up in the name.
  EXPECT_EQ((*spaced)[0].name, "abc");
}

}  // namespace
}  // namespace tandrel::transport
