/*
 * Checks how a name of unknown content becomes one plain path component, and when a candidate path
 * counts as one acceptable component directly below a root. The sanitizer is compared with literal
 * results first; its output then goes through the reserved-name check and the containment check
 * under the same limit, so the three functions have to agree on one set of rules. The containment
 * tests work on a real directory tree, because links and relative paths need one.
 */
#include "core/ax25/path_safety.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tandrel::transport {
namespace {

namespace fs = std::filesystem;

TEST(PathSafety, SanitizeTable) {
  struct Case {
    std::string name;
    std::string fallback;
    // Longest result in bytes. Values below 8 count as 8, so the case with limit 4 still keeps
    // "abcdefgh".
    std::uint64_t limit;
    std::string expected;
  };
  // Outer dots go and bad characters become underscores, so "../../etc/passwd" gives
  // "_.._etc_passwd". An emptied name yields to the fallback, which is cleaned too, then to
  // "file". Cutting keeps a short extension (124 + 4 = 128) but not the 21-byte one.
  // "COM1abcdef.xyz" at limit 8 shrinks to "COM1.xyz", which is reserved and has no room for a
  // prefix, so its first letter is replaced.
  const Case cases[] = {
      {"", "", 128, "file"},
      {"", "notes.txt", 128, "notes.txt"},
      {"...", "", 128, "file"},
      {"...", "...", 128, "file"},
      {"...", "CON", 128, "_CON"},
      {"CON", "", 128, "_CON"},
      {"con.txt", "", 128, "_con.txt"},
      {"COM1.log", "", 128, "_COM1.log"},
      {"NUL", "", 128, "_NUL"},
      {"COM10", "", 128, "COM10"},
      {"a b?c", "", 128, "a_b_c"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "", 128, "r_sum_.pdf"},
      {".hidden", "", 128, "hidden"},
      {"name.", "", 128, "name"},
      {"name. . .", "", 128, "name._._"},
      {"report.txt ", "", 128, "report.txt_"},
      {"../../etc/passwd", "", 128, "_.._etc_passwd"},
      {"/etc/passwd", "", 128, "_etc_passwd"},
      {"C:\\Windows\\win.ini", "", 128, "C__Windows_win.ini"},
      {std::string("a\0b", 3), "", 128, "a_b"},
      {std::string(200, 'a') + ".txt", "", 128, std::string(124, 'a') + ".txt"},
      {std::string(150, 'x') + "." + std::string(20, 'y'), "", 128, std::string(150, 'x').substr(0, 128)},
      {"COM1abcdef.xyz", "", 8, "_OM1.xyz"},
      {"abcdefghij", "", 4, "abcdefgh"},
      {"\x80\x81", "", 128, "__"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_path_component(c.name, c.fallback, c.limit), c.expected) << "name " << c.name;
  }
}

TEST(PathSafety, SanitizedNamesAlwaysPassTheContainmentCheck) {
  keldrin::test::TempDir dir;
  // Inputs where one cleaning step can expose work for another: stripping forty dots uncovers
  // COM1, and a cut can leave a new dot at the end.
  const std::string names[] = {"", "...", "CON", "con.txt ", "../x", "/abs/path", "a\tb\nc", std::string(300, 'z'),
                               std::string(40, '.') + "COM1", "LPT\xC2\xB9.txt", "clock$", ".. .",
                               std::string(126, 'q') + ".", "x." + std::string(200, 'e')};
  // Starts at 8 because smaller limits are raised to it, and the size check against limit would
  // then fail.
  for (std::uint64_t limit : {8u, 60u, 64u, 128u}) {
    for (const auto& name : names) {
      const std::string safe = sanitize_path_component(name, "", limit);
      EXPECT_GE(safe.size(), 1u);
      EXPECT_LE(safe.size(), limit) << name;
      EXPECT_NE(safe.front(), '.');
      EXPECT_NE(safe.back(), '.');
      EXPECT_FALSE(is_reserved_device_name(safe)) << safe;
      EXPECT_TRUE(is_contained_component_path(dir.path(), dir.path() / safe, limit)) << safe;
    }
  }
}

TEST(PathSafety, ReservedDeviceNames) {
  struct Case {
    std::string name;
    bool reserved;
  };
  // The part before the first dot decides, without regard to case or trailing spaces, so "nul
  // .txt" is reserved. COM takes exactly one digit; superscript digits (C2 B9, C2 B3) count, while
  // C2 B4, an accent, does not.
  const Case cases[] = {
      {"CON", true},        {"Con", true},          {"cOn.anything", true}, {"nul .txt", true},
      {"NUL", true},        {"aux", true},          {"PRN.", true},         {"COM1", true},
      {"com0", true},       {"LPT9.log", true},     {"LPT\xC2\xB9", true},  {"COM\xC2\xB3.x", true},
      {"COM\xC2\xB4", false}, {"CONIN$", true},     {"clock$.txt", true},   {"CONOUT$", true},
      {"COM10", false},     {"CONX", false},        {"CON1", false},        {"", false},
      {"...", false},       {"COMA", false},        {"xCON", false},        {"CON..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reserved_device_name(c.name), c.reserved) << c.name;
}

class ContainmentTest : public ::testing::Test {
 protected:
  keldrin::test::TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  fs::path root_ = dir_ / "mail";
  void SetUp() override {
    fs::create_directories(root_ / "sub");
    fs::create_directories(dir_ / "other");
  }
};

TEST_F(ContainmentTest, Table) {
  struct Case {
    fs::path candidate;
    bool accepted;
  };
  // Dot segments are resolved before the depth is judged: sub/../letter.txt ends directly under
  // the root, sub/letter.txt one level too deep. Names the sanitizer would change are refused, and
  // 128 bytes pass where 129 do not.
  const Case cases[] = {
      {root_ / "letter.txt", true},
      {root_ / "." / "letter.txt", true},
      {root_ / "sub" / ".." / "letter.txt", true},
      {root_ / "sub" / "letter.txt", false},
      {root_ / ".." / "x.txt", false},
      {root_ / ".." / "mail" / ".." / "x.txt", false},
      {dir_ / "other" / "letter.txt", false},
      {root_, false},
      {root_ / "", false},
      {root_ / "CON.txt", false},
      {root_ / "nul", false},
      {root_ / "COM1", false},
      {root_ / ".hidden", false},
      {root_ / "trailing.", false},
      {root_ / "space ", false},
      {root_ / "a b.txt", false},
      {root_ / std::string("a\0b", 3), false},
      {root_ / "r\xC3\xA9sum\xC3\xA9", false},
      {root_ / std::string(128, 'n'), true},
      {root_ / std::string(129, 'n'), false},
      {fs::path("/etc/passwd"), false},
      {fs::path(""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_contained_component_path(root_, c.candidate, 128), c.accepted) << c.candidate;
  }
  EXPECT_TRUE(is_contained_component_path(root_ / "", root_ / "letter.txt", 128)) << "trailing separator";
  EXPECT_FALSE(is_contained_component_path("", root_ / "letter.txt", 128));
}

TEST_F(ContainmentTest, RelativePathsAreResolvedAgainstTheCurrentFolder) {
  // The current folder belongs to the whole process, so it is put back for later tests; EXPECT
  // lets the test reach that point after a failed check.
  const fs::path saved = fs::current_path();
  fs::current_path(dir_.path());
  EXPECT_TRUE(is_contained_component_path("mail", "mail/letter.txt", 128));
  EXPECT_TRUE(is_contained_component_path("mail", root_ / "letter.txt", 128));
  EXPECT_FALSE(is_contained_component_path("mail", "other/letter.txt", 128));
  fs::current_path(saved);
}

TEST_F(ContainmentTest, SymbolicLinksAreRefusedWhereverTheyPoint) {
  keldrin::test::write_file(dir_ / "other" / "secret.txt", "x");
  fs::create_symlink(dir_ / "other" / "secret.txt", root_ / "link.txt");
  // A check that follows links would find nothing here, so the link itself has to be noticed.
  fs::create_symlink(dir_ / "nowhere", root_ / "dangling.txt");
  fs::create_symlink(dir_ / "other", root_ / "escape");
  // The control: an existing regular file is accepted, so being present on disk is not what gets
  // the links refused.
  keldrin::test::write_file(root_ / "plain.txt", "x");
  EXPECT_FALSE(is_contained_component_path(root_, root_ / "link.txt", 128));
  EXPECT_FALSE(is_contained_component_path(root_, root_ / "dangling.txt", 128));
  EXPECT_FALSE(is_contained_component_path(root_, root_ / "escape", 128));
  EXPECT_FALSE(is_contained_component_path(root_, root_ / "escape" / "secret.txt", 128));
  EXPECT_TRUE(is_contained_component_path(root_, root_ / "plain.txt", 128));
}

}  // namespace
}  // namespace tandrel::transport
