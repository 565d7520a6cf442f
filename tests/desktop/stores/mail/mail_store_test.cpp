/*
 * Drives MailStore through its public calls and checks both what it returns and the bytes it
 * leaves on disk. A test seeds the file by hand or through a store closed at the end of its block,
 * acts on a store opened on the same path, and often opens another to see what a restart would
 * find. The moment of closing matters: a change is appended to the file, while closing folds the
 * appended lines into one line per letter. Where a background writer is attached, the file is read
 * after a drain, and callbacks get their turn from the event loop. The switches that make saves
 * fail are static, so they act on whichever stores the process has open.
 */
#include "desktop/stores/mail/mail_store.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>

#include "desktop/stores/json_lines.h"
#include "desktop/stores/memory/background_writer.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using keldrin::test::read_file;
using keldrin::test::TempDir;
using keldrin::test::write_file;

// Milliseconds since the epoch, as the file's time fields hold them: mail_at(5000) is what
// "expires_at":5000 reads as.
QDateTime mail_at(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }

// A letter that k1abc wrote and still holds for w2xyz, so it counts as being in k1abc's custody
// until a test changes the custodian or the state. The body carries the id, which lets a check
// tell an untouched letter from an edited one. Folder, expiry and custody state are left unset.
MailMessage mail_letter(const std::string& id, qint64 received_ms = 1000) {
  MailMessage m;
  m.id = id;
  m.origin = "k1abc";
  m.final_recipient = "w2xyz";
  m.custodian = "k1abc";
  m.body = QString::fromStdString("text of " + id);
  m.received_at = mail_at(received_ms);
  m.source_transport = "fsq";
  m.origin_kind = "inbox";
  return m;
}

// Gives each test a folder of its own. The history folder inside it is not made here: tests that
// write the file by hand create it first, the others leave that to the store's first save.
class MailStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { keldrin::test::ensure_qt_app(); }
  // The two switches are static, so one left on would reach the next test. Clearing them here also
  // covers a test that an ASSERT ended before its own reset.
  void TearDown() override {
    MailStore::testFailCommits(false);
    MailStore::testFailFolderSync(false);
  }
  QString qpath() const { return QString::fromStdString(file_.string()); }
  // Must stay declared before the two paths, whose initialisers read it. Being first, it is also
  // destroyed last.
  TempDir dir_{"keldrin-mail"};
  std::filesystem::path file_ = dir_ / "history" / "zvk_mail_store.jsonl";
  // The store is given the path of the letters alone and finds this list of folder names beside
  // it.
  std::filesystem::path folders_ = dir_ / "history" / "zvk_mail_store_folders.txt";
};

TEST_F(MailStoreTest, FileLinesLoadByTheReadingRules) {
  // One file's text, the ids that must load from it in sorted order, and an optional closer look
  // at the loaded letters.
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> ids;
    std::function<void(const MailStore&)> check;
  };
  const std::vector<Case> cases = {
      {"LF and CR LF, spaces around an object", "{\"id\":\"a\"}\n  {\"id\":\"b\"}  \r\n\r\n{\"id\":\"c\"}\r\n",
       {"a", "b", "c"}, nullptr},
      {"later duplicate wins whole",
       "{\"id\":\"a\",\"body\":\"first\",\"folder\":\"X\"}\n{\"id\":\"a\",\"body\":\"second\"}\n",
       {"a"},
       [](const MailStore& s) {
         // The later line replaces the earlier one rather than merging with it: it names no
         // folder, so the first line's "X" must be gone.
         EXPECT_EQ(s.find("a")->body, "second");
         EXPECT_TRUE(s.find("a")->folder.isEmpty());
       }},
      {"empty id, no id, array, not JSON are dropped",
       "{\"id\":\"\"}\n{\"body\":\"x\"}\n[1,2]\nnot json\n{\"id\":5}\n{\"id\":\"kept\"}\n", {"kept"}, nullptr},
      {"fractions and out-of-range numbers",
       "{\"id\":\"n\",\"object_id\":12.9,\"body_size\":4294967296,\"sent_at_min\":12.5,\"assurance\":2}\n"
       "{\"id\":\"u\",\"object_id\":18446744073709551615,\"sent_at_min\":3000000000,\"assurance\":-1}\n",
       {"n", "u"},
       [](const MailStore& s) {
         // The number fields do not share one rule for fractions: object_id 12.9 is cut to 12, but
         // sent_at_min 12.5 gives the default 0. Values past a field's range also give 0 instead
         // of the nearest limit: 4294967296 is one more than 32 unsigned bits hold, and 3000000000
         // is more than 32 signed bits hold. A negative assurance is kept as it stands.
         EXPECT_EQ(s.find("n")->object_id, 12u);
         EXPECT_EQ(s.find("n")->body_size, 0u);
         EXPECT_EQ(s.find("n")->sent_at_min, 0);
         EXPECT_EQ(s.find("n")->assurance, 2);
         EXPECT_EQ(s.find("u")->object_id, 0u);
         EXPECT_EQ(s.find("u")->sent_at_min, 0);
         EXPECT_EQ(s.find("u")->assurance, -1);
       }},
      {"wrong types give defaults",
       "{\"id\":\"w\",\"origin\":5,\"body_is_file\":1,\"received_at\":\"12\",\"expires_at\":true,\"folder\":[]}\n",
       {"w"},
       [](const MailStore& s) {
         // A value of the wrong type costs only its own field, and the letter still loads. The
         // string "12" is not read as a number, so received_at falls back to the epoch, while
         // expires_at falls back to not set.
         const MailMessage m = *s.find("w");
         EXPECT_TRUE(m.origin.isEmpty());
         EXPECT_FALSE(m.body_is_file);
         EXPECT_EQ(m.received_at.toMSecsSinceEpoch(), 0);
         EXPECT_FALSE(m.expires_at.isValid());
         EXPECT_TRUE(m.folder.isEmpty());
       }},
      {"times: missing received_at is the epoch, 0 is not set, truncation",
       "{\"id\":\"t\",\"expires_at\":0,\"deleted_at\":1500.7,\"last_announce_at\":-2.5}\n", {"t"},
       [](const MailStore& s) {
         // received_at is the one time here that is valid even when missing. For the others 0
         // means not set. Fractions are cut toward zero, so 1500.7 gives 1500 and -2.5 gives -2,
         // not -3.
         const MailMessage m = *s.find("t");
         EXPECT_TRUE(m.received_at.isValid());
         EXPECT_EQ(m.received_at.toMSecsSinceEpoch(), 0);
         EXPECT_FALSE(m.expires_at.isValid());
         EXPECT_EQ(m.deleted_at.toMSecsSinceEpoch(), 1500);
         EXPECT_EQ(m.last_announce_at.toMSecsSinceEpoch(), -2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(file_.parent_path());
    write_file(file_, c.file);
    // The folder list would outlive a case, so it is removed to let each store start without one.
    std::filesystem::remove(folders_);
    MailStore store(qpath());
    std::vector<std::string> ids;
    for (const MailMessage& m : store.inboxFor(QString())) ids.push_back(m.id);
    // A letter with a deletion time is left out of the inbox, so the "t" case is found only
    // through this second view. The two views are joined and then sorted, which keeps their own
    // orders out of the comparison.
    for (const MailMessage& m : store.deleted()) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
    // Cases with nullptr hold an empty std::function, and calling one would throw.
    if (c.check) c.check(store);
  }
}

// A kill can stop an append part way through a letter's line. The next
// append cuts that unended line away (opening kept it aside), so that it is
// not left among the letters as a line of its own; a last line whole but
// for its end is ended and stays a letter.
TEST_F(MailStoreTest, AnAppendAfterOneCutShortLeavesOnlyWholeLines) {
  std::filesystem::create_directories(file_.parent_path());
  {
    // The store is closed before the bytes are read, so the text taken below is the settled file
    // of two lines that both cases start from.
    MailStore seed(qpath());
    ASSERT_TRUE(seed.upsertDurably(mail_letter("a")));
    ASSERT_TRUE(seed.upsertDurably(mail_letter("b", 2000)));
  }
  const std::string whole = read_file(file_);
  ASSERT_EQ(std::count(whole.begin(), whole.end(), '\n'), 2);
  // Keeps its newline, which the two tails below must not have: one takes the first half of this
  // line, the other drops the last character.
  const std::string lineOfB = whole.substr(whole.find('\n') + 1);
  // A valid third letter made from b's line. The search for "b" with both quotes finds the id's
  // value; the body "text of b" has no quote before its b and stays as it is.
  const std::string lineOfC = [&] {
    std::string line = lineOfB.substr(0, lineOfB.size() - 1);
    line.replace(line.find("\"b\""), 3, "\"c\"");
    return line;
  }();
  ASSERT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(lineOfC)).isObject());
  // The text left after the two whole lines, the ids that must survive it, and whether that text
  // must turn up in the file for unreadable lines.
  struct Case {
    const char* name;
    std::string tail;
    std::vector<std::string> ids;
    bool keptAside;
  };
  const Case cases[] = {
      {"a line cut short", lineOfB.substr(0, lineOfB.size() / 2), {"a", "b"}, true},
      {"a line without its end", lineOfC, {"a", "b", "c"}, false},
  };
  const std::filesystem::path asideFile = jsonlines::unreadablePath(qpath()).toStdString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the tail set aside by the first case would still be there when the second one
    // looks.
    std::filesystem::remove(asideFile);
    write_file(file_, whole + c.tail);
    {
      MailStore store(qpath());
      MailMessage changed = *store.find("a");
      changed.body = QStringLiteral("changed");
      ASSERT_TRUE(store.upsertDurably(changed));
      const std::string text = read_file(file_);
      // The old bytes must still stand at the front, a's outdated line among them. A whole rewrite
      // would have changed that line, so this proves the save was an append.
      ASSERT_EQ(text.substr(0, whole.size()), whole) << "the change was appended";
      std::istringstream lines(text.substr(whole.size()));
      std::size_t count = 0;
      for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object().size(), 26) << line;
      }
      // Counts the lines after the first two. With the cut tail there is one, the changed a, for 2
      // ids; with the unended line there are two, c now ended and the changed a, for 3 ids.
      EXPECT_EQ(count, c.ids.size() - 1);
      EXPECT_EQ(text.back(), '\n');
    }
    // Opened after the first store has closed, so it reads the file as the closing left it.
    const MailStore reopened(qpath());
    std::vector<std::string> ids;
    for (const MailMessage& m : reopened.inboxFor(QString())) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(reopened.find("a")->body, QStringLiteral("changed"));
    const std::string aside = std::filesystem::exists(asideFile) ? read_file(asideFile) : std::string();
    // The cut half must be found in the aside file, since the append removed it from the letters.
    // The unended line became a letter again and must not be there too.
    EXPECT_EQ(aside.find(c.tail) != std::string::npos, c.keptAside) << aside;
  }
}

// Lines of an older build (keys missing, one this build does not know) are
// left as they are by opening and by a change appended; the whole write at
// closing, after a change on the calling thread or through the writer,
// writes every letter in this build's form, a letter changed since opening
// as it now is.
TEST_F(MailStoreTest, LinesReadAtOpeningAreWrittenInThisBuildsFormBySaves) {
  const std::string older =
      "{\"id\":\"old1\",\"origin\":\"k1abc\",\"final_recipient\":\"w2xyz\",\"body\":\"first\","
      "\"received_at\":1000,\"later_key\":7}\n"
      "{\"body\":\"second\",\"id\":\"old2\",\"received_at\":2000,\"final_recipient\":\"w2xyz\"}\n";
  for (const bool throughWriter : {false, true}) {
    SCOPED_TRACE(throughWriter);
    std::filesystem::create_directories(file_.parent_path());
    write_file(file_, older);
    QObject context;
    // Declared outside the store's block, so the writer and its context are still there when the
    // store closes and when the event loop runs afterwards.
    BackgroundWriter writer(&context);
    {
      MailStore store(qpath());
      // Opening alone must not touch the file, even though both lines lack keys that a save would
      // write.
      EXPECT_EQ(read_file(file_), older);
      ASSERT_TRUE(store.find("old1") && store.find("old2"));
      // Taken before the change, to show that a letter nobody edited reads back equal in every
      // compared field after the other one is saved.
      const MailMessage before = *store.find("old1");
      if (throughWriter) store.setBackgroundWriter(&writer);
      MailMessage changed = *store.find("old2");
      changed.body = QStringLiteral("second, corrected");
      ASSERT_TRUE(store.upsert(changed));
      // With the writer attached, upsert returns before the line need be on disk. Without the
      // drain, the store opened next could read the file too early. In the pass without the writer
      // nothing is queued.
      writer.drain();
      MailStore reopened(qpath());
      EXPECT_EQ(*reopened.find("old1"), before);
      EXPECT_EQ(reopened.find("old2")->body, QStringLiteral("second, corrected"));
      // Success must be reported whichever thread wrote; a callback still queued when the block
      // ends gets its turn from processEvents below.
      store.whenSaved([](bool ok) { EXPECT_TRUE(ok); });
    }
    QCoreApplication::processEvents();
    // The change was appended; the store closing wrote the file whole.
    const std::string text = read_file(file_);
    // The append had made three lines, two of them for old2. Two lines mean the closing folded
    // them into one per letter.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.find("later_key"), std::string::npos);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
      EXPECT_EQ(object.size(), 26) << line;
    }
    EXPECT_EQ(MailStore(qpath()).find("old2")->body, QStringLiteral("second, corrected"));
  }
}

// Enough older lines that the store's own rewriting is still under way when
// a change comes at once after opening: the change, on the calling thread or
// through the writer, is appended alone, the file written whole at closing
// holds every letter in this build's form, and a close at once after
// opening leaves the file as it was.
TEST_F(MailStoreTest, ASaveAtOnceAfterOpeningWritesEveryOlderLineInThisBuildsForm) {
  // The ids run from old10000 to old11499, all of one length, so their order as text is their
  // order as numbers. The last loop relies on this to match line i with letter i.
  constexpr int kOlder = 1500;
  std::string older;
  for (int i = 0; i < kOlder; ++i) {
    older += "{\"id\":\"old" + std::to_string(10000 + i) + "\",\"origin\":\"k1abc\",\"body\":\"letter " +
             std::to_string(i) + "\",\"received_at\":" + std::to_string(1000 + i) + "}\n";
  }
  std::filesystem::create_directories(file_.parent_path());
  write_file(file_, older);
  { MailStore closedAtOnce(qpath()); }
  EXPECT_EQ(read_file(file_), older);
  for (const bool throughWriter : {false, true}) {
    SCOPED_TRACE(throughWriter);
    write_file(file_, older);
    QObject context;
    BackgroundWriter writer(&context);
    {
      MailStore store(qpath());
      if (throughWriter) store.setBackgroundWriter(&writer);
      MailMessage changed = *store.find("old10005");
      changed.body = QStringLiteral("corrected");
      // Both calls return true for an accepted change, at different moments: upsert with a writer
      // may return while the line is queued, which the drain below settles, and upsertDurably
      // returns once it is written.
      ASSERT_TRUE(throughWriter ? store.upsert(changed) : store.upsertDurably(changed));
      writer.drain();
      // The change alone was appended.
      EXPECT_EQ(read_file(file_).substr(0, older.size()), older);
      MailStore reopened(qpath());
      for (int k = 0; k < kOlder; ++k) ASSERT_TRUE(reopened.contains("old" + std::to_string(10000 + k))) << k;
      EXPECT_EQ(reopened.find("old10005")->body, QStringLiteral("corrected"));
    }
    QCoreApplication::processEvents();
    const std::string text = read_file(file_);
    // The appended line made 1501, and folding old10005 to a single line brings the file back to
    // 1500.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kOlder);
    std::istringstream lines(text);
    int i = 0;
    for (std::string line; std::getline(lines, line); ++i) {
      const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
      ASSERT_EQ(object.size(), 26) << line;
      EXPECT_EQ(object.value(QStringLiteral("body")).toString(),
                i == 5 ? QStringLiteral("corrected") : QStringLiteral("letter %1").arg(i));
    }
  }
}

// A save keeps a line read at opening only where it already holds every
// key with the value a save would write; one a value of which the reader
// reads otherwise (cut, out of range, of another type) or with a key this
// build does not know is written anew, as the letter reads.
TEST_F(MailStoreTest, ASaveKeepsOnlyLinesThatHoldWhatItWouldWrite) {
  {
    // Letter a gets an expiry so that one of the cases can alter a time that is set, not only
    // times that are 0.
    MailStore seed(qpath());
    MailMessage a = mail_letter("a");
    a.expires_at = mail_at(5000);
    ASSERT_TRUE(seed.upsert(a));
    ASSERT_TRUE(seed.upsert(mail_letter("b")));
  }
  const std::string written = read_file(file_);
  const std::string line = written.substr(0, written.find('\n'));
  // This is b's line with its newline, as the one extra character skipped is the newline that ends
  // a's.
  const std::string other = written.substr(line.size() + 1);
  // Guards the replacements below, which look for this exact text. The closing comma keeps the key
  // and its whole value together.
  ASSERT_EQ(line.rfind("{\"assurance\":0,", 0), 0u) << line;
  struct Case {
    const char* written;
    const char* read;
  };
  // Each altered value reads back as what a's line already says: 0.5 is cut to 0, 4294967296 is
  // out of range and gives 0, 5000.5 is cut to 5000, and a "via" of 7 gives an empty text. A save
  // must therefore restore a's line byte for byte. Swapping "via" for "later_key" leaves the count
  // of keys at 26, so counting keys would not be enough to spot it.
  const std::vector<Case> cases = {
      {"", ""},  // as a save writes it
      {"\"assurance\":0,", "\"assurance\":0.5,"},
      {"\"sent_at_min\":0,", "\"sent_at_min\":4294967296,"},
      {"\"object_id\":0,", "\"object_id\":4294967296,"},
      {"\"body_size\":0,", "\"body_size\":-4294967296,"},
      {"\"body_is_file\":false,", "\"body_is_file\":0,"},
      {"\"via\":\"\"", "\"via\":7"},
      {"\"via\":\"\"", "\"later_key\":\"\""},
      {"\"deleted_at\":0,", "\"deleted_at\":0.25,"},
      {"\"expires_at\":5000,", "\"expires_at\":5000.5,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    std::string older = line;
    if (*c.written != '\0') {
      const std::size_t at = older.find(c.written);
      ASSERT_NE(at, std::string::npos);
      older.replace(at, std::strlen(c.written), c.read);
    }
    write_file(file_, older + "\n" + other);
    {
      MailStore store(qpath());
      MailMessage b = *store.find("b");
      b.body = QStringLiteral("edited");
      // The edit is to b on purpose. Letter a stays untouched, so the line it ends up with depends
      // only on how the store treats a line it read at opening.
      ASSERT_TRUE(store.upsertDurably(b));
    }
    const std::string text = read_file(file_);
    EXPECT_EQ(text.substr(0, text.find('\n')), line);
  }
  // An id read twice keeps its later line, whichever of the two needs
  // writing anew; a third line of the id after both changes nothing.
  const auto with_body = [&line](const std::string& body, bool older) {
    // Builds a line for a with another body. The older form has an assurance of 0.5, which reads
    // as 0: the letter is the same, but its line has to be written anew.
    std::string out = line;
    const std::string from = "\"body\":\"text of a\"";
    const std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) out.replace(at, from.size(), "\"body\":\"" + body + "\"");
    if (older) out.replace(out.find("\"assurance\":0,"), std::strlen("\"assurance\":0,"), "\"assurance\":0.5,");
    return out;
  };
  struct Twice {
    std::vector<std::pair<std::string, bool>> lines;  // body, older layout
  };
  // The last line of every row has the body "later", so one expectation serves them all. The rows
  // vary which of the repeated lines is in the older form, and two of them repeat the id three
  // times.
  const std::vector<Twice> twice = {
      {{{"first", false}, {"later", true}}},
      {{{"first", true}, {"later", false}}},
      {{{"first", true}, {"later", true}}},
      {{{"first", true}, {"second", false}, {"later", true}}},
      {{{"first", false}, {"second", true}, {"later", false}}},
  };
  for (const Twice& c : twice) {
    std::string file;
    for (const auto& [body, older] : c.lines) file += with_body(body, older) + "\n";
    SCOPED_TRACE(file);
    write_file(file_, file + other);
    {
      MailStore store(qpath());
      EXPECT_EQ(store.find("a")->body, QStringLiteral("later"));
      MailMessage b = *store.find("b");
      b.body = QStringLiteral("edited");
      ASSERT_TRUE(store.upsertDurably(b));
    }
    const std::string text = read_file(file_);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // Whatever form the winning line was read in, it must come out in the current one, hence the
    // false here.
    EXPECT_EQ(text.substr(0, text.find('\n')), with_body("later", false));
  }
}

// Letter b is saved before a, so finding a on the first line shows that the file is ordered by id
// and not by arrival.
TEST_F(MailStoreTest, SavedFileHasAllKeysSortedOneLinePerLetterInIdOrder) {
  {
    MailStore store(qpath());
    EXPECT_TRUE(store.upsert(mail_letter("b")));
    MailMessage a = mail_letter("a");
    // The largest value of 32 unsigned bits. Handled as a signed 32-bit number it would turn into
    // -1, so the check on the saved object reads it as a 64-bit integer.
    a.object_id = 4294967295u;
    a.expires_at = mail_at(5000);
    EXPECT_TRUE(store.upsert(a));
  }
  const std::string text = read_file(file_);
  const auto first_newline = text.find('\n');
  ASSERT_NE(first_newline, std::string::npos);
  const std::string first = text.substr(0, first_newline);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(first.rfind("{\"assurance\":0,\"attachment_path\":\"\",\"body\":\"text of a\"", 0), 0u) << first;
  const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(first)).object();
  EXPECT_EQ(object.size(), 26);
  EXPECT_EQ(object.value("id").toString(), "a");
  EXPECT_EQ(object.value("object_id").toInteger(), 4294967295LL);
  // A time that is not set is still written, as 0. The fallback of -1 tells a missing key from a
  // key holding 0.
  for (const char* key : {"last_announce_at", "custody_changed_at", "deleted_at"}) {
    EXPECT_EQ(object.value(key).toInteger(-1), 0) << key;
  }
  MailStore again(qpath());
  // The expected letter is built afresh, so a field changed on the way to disk and back shows up
  // as a difference.
  EXPECT_EQ(again.find("a"), [] {
    MailMessage a = mail_letter("a");
    a.object_id = 4294967295u;
    a.expires_at = mail_at(5000);
    return a;
  }());
}

TEST_F(MailStoreTest, UpsertMergesAndSavesOnlyOnChange) {
  MailStore store(qpath());
  MailMessage letter = mail_letter("x");
  letter.deleted_at = mail_at(7000);  // an upsert never bins
  ASSERT_TRUE(store.upsert(letter));
  EXPECT_FALSE(store.find("x")->deleted_at.isValid());
  EXPECT_TRUE(std::filesystem::exists(file_));

  // The counter is shared by the process and grows by one with a save. Comparing it before and
  // after shows that nothing was written, which the file's content alone could not show.
  const auto generation = MailStore::writeGeneration();
  EXPECT_FALSE(store.upsert(*store.find("x")));
  EXPECT_EQ(MailStore::writeGeneration(), generation);
  // A letter without an id is refused, in line with the loading rule that drops such lines.
  EXPECT_FALSE(store.upsert(MailMessage{}));

  ASSERT_TRUE(store.setCustodyState("x", "cancelled"));
  const QDateTime changed = store.find("x")->custody_changed_at;
  ASSERT_TRUE(changed.isValid());
  MailMessage edit = *store.find("x");
  // The edit comes without the time of the custody change, as one from a caller that does not know
  // it would. The upsert must keep the stored time instead of clearing it.
  edit.custody_changed_at = QDateTime();
  edit.body = "edited";
  ASSERT_TRUE(store.upsert(edit));
  EXPECT_EQ(store.find("x")->custody_changed_at, changed);

  // Deferred: no save until asked, and none when nothing changed.
  const auto before_deferred = MailStore::writeGeneration();
  EXPECT_FALSE(store.upsertDeferred(*store.find("x")));
  store.saveDeferred();
  EXPECT_EQ(MailStore::writeGeneration(), before_deferred);
  // The letter is in memory at once and the file waits for saveDeferred. That call makes one save
  // for whatever has gathered, and a second call right after it finds nothing to write.
  EXPECT_TRUE(store.upsertDeferred(mail_letter("y")));
  EXPECT_EQ(MailStore::writeGeneration(), before_deferred);
  store.saveDeferred();
  EXPECT_EQ(MailStore::writeGeneration(), before_deferred + 1);
  store.saveDeferred();
  EXPECT_EQ(MailStore::writeGeneration(), before_deferred + 1);
  EXPECT_TRUE(MailStore(qpath()).contains("y"));
}

// The changes after a mark, each id once by its latest change, for bursts
// of any size up to the most letters the store held; a change forgotten
// after the mark, or another store's mark, gives none.
TEST_F(MailStoreTest, ChangesSinceAMarkFollowBurstsUpToTheLettersHeld) {
  QObject context;
  BackgroundWriter writer(&context);  // the erasures' saves off this thread
  MailStore store(qpath());
  store.setBackgroundWriter(&writer);
  const MailStore::ChangeMark start = store.changeMark();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(store.upsertDeferred(mail_letter("b" + std::to_string(i), 1000 + i)));
  const MailStore::ChangeMark afterBurst = store.changeMark();
  MailMessage edit = *store.find("b5");
  edit.body = "edited";
  ASSERT_TRUE(store.upsertDeferred(edit));
  // An erasure counts as a change too: b9 is listed below although its letter is gone.
  ASSERT_TRUE(store.erase("b9"));
  std::optional<std::vector<std::string>> all = store.changedSince(start);
  ASSERT_TRUE(all.has_value());
  // There were 302 changes but 300 ids. The later changes to b5 and b9 moved those ids to the end
  // instead of adding them a second time.
  ASSERT_EQ(all->size(), 300u);
  EXPECT_EQ(all->at(all->size() - 2), "b5");
  EXPECT_EQ(all->back(), "b9");
  EXPECT_EQ(std::set<std::string>(all->begin(), all->end()).size(), 300u);
  EXPECT_EQ(store.changedSince(afterBurst), (std::vector<std::string>{"b5", "b9"}));
  // A mark with nothing after it gives an empty list, which is not the same answer as the missing
  // value for a mark that can no longer be followed.
  EXPECT_EQ(store.changedSince(store.changeMark()), std::vector<std::string>{});
  EXPECT_FALSE(MailStore(qpath()).changedSince(afterBurst).has_value());
  // Past the most letters held, the oldest changes are forgotten: a mark
  // before them gives none, a mark after them still the changes since.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(store.erase("b" + std::to_string(i)) || i == 9);
  const MailStore::ChangeMark halfErased = store.changeMark();
  for (int i = 150; i < 300; ++i) ASSERT_TRUE(store.erase("b" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.upsertDeferred(mail_letter("c" + std::to_string(i))));
  EXPECT_FALSE(store.changedSince(start).has_value());
  EXPECT_FALSE(store.changedSince(afterBurst).has_value());
  // After this mark come 150 erasures and 5 new letters, 155 ids, within the 300 letters once
  // held. After the first mark 305 different ids have changed, more than that, so the oldest are
  // forgotten and the marks before them give no answer.
  const std::optional<std::vector<std::string>> since = store.changedSince(halfErased);
  ASSERT_TRUE(since.has_value());
  EXPECT_EQ(since->size(), 150u + 5u);
  EXPECT_EQ(since->front(), "b150");
}

// A save the file did not take leaves memory as the file is, and says so.
TEST_F(MailStoreTest, FailedSavesChangeNothingAndReportFailure) {
  MailStore store(qpath());
  ASSERT_TRUE(store.upsert(mail_letter("held")));
  ASSERT_TRUE(store.upsert(mail_letter("binned")));
  // The deletion at 1 ms and the expiry at 10 ms lie far in the past. The purge and expiry calls
  // below would have work to do, so their empty results come from the failed save.
  ASSERT_TRUE(store.bin("binned", mail_at(1)));
  MailMessage expiring = mail_letter("expiring");
  expiring.expires_at = mail_at(10);
  ASSERT_TRUE(store.upsert(expiring));
  const std::string file_before = read_file(file_);

  MailStore::testFailCommits(true);
  MailMessage changed = mail_letter("held");
  changed.body = "new body";
  EXPECT_FALSE(store.upsert(changed));
  // upsert also returns false when nothing changed; lastSaveOk is what tells a failed save from
  // that.
  EXPECT_FALSE(store.lastSaveOk());
  EXPECT_EQ(store.find("held")->body, "text of held");
  EXPECT_FALSE(store.upsert(mail_letter("new")));
  EXPECT_FALSE(store.contains("new"));
  EXPECT_FALSE(store.erase("held"));
  EXPECT_TRUE(store.contains("held"));
  EXPECT_FALSE(store.bin("held", mail_at(5)));
  EXPECT_FALSE(store.find("held")->deleted_at.isValid());
  EXPECT_FALSE(store.restore("binned"));
  EXPECT_TRUE(store.find("binned")->deleted_at.isValid());
  EXPECT_FALSE(store.purge("binned"));
  EXPECT_TRUE(store.purgeAllDeleted().empty());
  EXPECT_TRUE(store.purgeExpiredDeleted(1, QDateTime::currentDateTime()).empty());
  EXPECT_TRUE(store.contains("binned"));
  EXPECT_FALSE(store.setCustodyState("held", "delivered"));
  EXPECT_TRUE(store.find("held")->custody_state.isEmpty());
  EXPECT_TRUE(store.expireCustody(mail_at(100)).empty());
  EXPECT_TRUE(store.find("expiring")->custody_state.isEmpty());
  EXPECT_FALSE(store.setFolder("held", "Work"));
  EXPECT_TRUE(store.find("held")->folder.isEmpty());
  // The calls above must have left the file byte for byte as it was, not merely with the same
  // letters in it.
  EXPECT_EQ(read_file(file_), file_before);

  // The file matches what a restart finds.
  MailStore::testFailCommits(false);
  MailStore reopened(qpath());
  for (const std::string id : {"held", "binned", "expiring"}) EXPECT_EQ(reopened.find(id), store.find(id)) << id;
  EXPECT_FALSE(reopened.contains("new"));
}

// The opposite of a failed commit. Here the new content is already in the file and only the flush
// of its folder fails, so memory must keep the change even though the call returns false. Undoing
// it would leave memory behind the file.
TEST_F(MailStoreTest, CommittedSaveWithAFailedFolderFlushKeepsTheChange) {
  MailStore store(qpath());
  ASSERT_TRUE(store.upsert(mail_letter("a")));
  ASSERT_TRUE(store.bin("a", mail_at(1)));
  MailStore::testFailFolderSync(true);
  MailMessage edit = *store.find("a");
  edit.body = "kept";
  EXPECT_FALSE(store.upsert(edit));
  EXPECT_FALSE(store.lastSaveOk());
  EXPECT_EQ(store.find("a")->body, "kept");
  // The purge went into the file: its letters are handed back for their files.
  const auto purged = store.purgeAllDeleted();
  ASSERT_EQ(purged.size(), 1u);
  EXPECT_FALSE(store.contains("a"));
  MailStore::testFailFolderSync(false);
  EXPECT_FALSE(MailStore(qpath()).contains("a"));
}

TEST_F(MailStoreTest, StoreUnderARegularFileCannotSave) {
  // A regular file stands where the store's folder would have to be, so the folder cannot be made.
  // Unlike a folder without write permission, this also fails for a user with full rights.
  write_file(dir_ / "plain", "x");
  MailStore store(QString::fromStdString((dir_ / "plain" / "zvk_mail_store.jsonl").string()));
  EXPECT_FALSE(store.upsert(mail_letter("a")));
  EXPECT_FALSE(store.lastSaveOk());
  EXPECT_FALSE(store.contains("a"));
  QString error;
  EXPECT_FALSE(store.createFolder("Work", &error));
  EXPECT_EQ(error, "The folder could not be saved to disk.");
}

TEST_F(MailStoreTest, ViewsByStationCaseInsensitiveAndBinAware) {
  MailStore store(qpath());
  // The times set the expected order, newest first: held 3000, mine 2000, done 1000. At 4000 the
  // binned letter would come first if the views did not leave it out.
  MailMessage held = mail_letter("held", 3000);  // k1abc holds it for w2xyz
  MailMessage delivered_here = mail_letter("mine", 2000);
  delivered_here.custodian = "w2xyz";  // delivered to its holder
  MailMessage binned = mail_letter("binned", 4000);
  MailMessage done = mail_letter("done", 1000);
  for (const auto& m : {held, delivered_here, binned, done}) ASSERT_TRUE(store.upsert(m));
  ASSERT_TRUE(store.bin("binned", mail_at(9)));
  ASSERT_TRUE(store.setCustodyState("done", "delivered"));

  const auto ids = [](const std::vector<MailMessage>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.id);
    return out;
  };
  EXPECT_EQ(ids(store.inboxFor("W2XYZ")), (std::vector<std::string>{"held", "mine", "done"}));
  EXPECT_EQ(ids(store.inboxFor("")), (std::vector<std::string>{"held", "mine", "done"}));
  // An empty station means everybody for the inbox but nobody for the sent view.
  EXPECT_TRUE(store.sentBy("").empty());
  EXPECT_EQ(ids(store.sentBy("K1ABC")), (std::vector<std::string>{"held", "mine", "done"}));
  EXPECT_EQ(ids(store.custodyFor("k1abc")), (std::vector<std::string>{"held"}));
  EXPECT_EQ(ids(store.custodyHistoryFor("k1abc")), (std::vector<std::string>{"done"}));
  // w2xyz holds "mine" but is also its final recipient, so the letter has arrived and is not in
  // custody. That is also why its state cannot be set below, along with a letter already settled,
  // an empty state and an unknown id.
  EXPECT_TRUE(store.custodyFor("w2xyz").empty());
  EXPECT_TRUE(store.custodyHistoryFor("w2xyz").empty());
  EXPECT_FALSE(store.setCustodyState("mine", "delivered"));
  EXPECT_FALSE(store.setCustodyState("done", "cancelled"));
  EXPECT_FALSE(store.setCustodyState("held", ""));
  EXPECT_FALSE(store.setCustodyState("nobody", "delivered"));
}

TEST_F(MailStoreTest, CustodyExpiryAndConfirmations) {
  MailStore store(qpath());
  const QDateTime now = mail_at(1'000'000);
  MailMessage due = mail_letter("due");
  // An expiry equal to now is already due; one second later is not.
  due.expires_at = now;
  MailMessage later = mail_letter("later");
  later.expires_at = now.addSecs(1);
  MailMessage own = mail_letter("own");
  // Differs from the final recipient only in case, so the letter counts as delivered to its holder
  // and is not expired, though its time passed five seconds ago.
  own.custodian = "W2XYZ";
  own.expires_at = now.addSecs(-5);
  MailMessage handed = mail_letter("handed");
  handed.via = "n0via";
  for (const auto& m : {due, later, own, handed}) ASSERT_TRUE(store.upsert(m));
  EXPECT_EQ(store.expireCustody(now), std::vector<std::string>{"due"});
  EXPECT_EQ(store.find("due")->custody_state, "expired");
  EXPECT_EQ(store.find("due")->custody_changed_at, now);
  EXPECT_TRUE(store.find("own")->custody_state.isEmpty());
  EXPECT_TRUE(store.expireCustody(now).empty());

  // A confirmation needs the state "transferred" first, and works once: after it the state is
  // "delivered" and a second one is refused.
  EXPECT_FALSE(store.confirmTransferred("handed"));
  ASSERT_TRUE(store.setCustodyState("handed", "transferred"));
  EXPECT_FALSE(store.confirmTransferredBy("handed", "k9other"));
  EXPECT_EQ(store.find("handed")->custody_state, "transferred");
  EXPECT_FALSE(store.confirmTransferredBy("handed", "   "));
  // The station confirming must be the one the letter was handed to. Spaces around the name and
  // its case are ignored, so this matches "n0via", while a blank name matches nobody.
  EXPECT_TRUE(store.confirmTransferredBy("handed", "  N0VIA "));
  EXPECT_EQ(store.find("handed")->custody_state, "delivered");
  EXPECT_FALSE(store.confirmTransferred("handed"));
}

TEST_F(MailStoreTest, RecordsOwningObjectsByCustodyState) {
  MailStore store(qpath());
  const QDateTime now = mail_at(10'000'000'000);
  // One letter's state and times relative to now, and whether it must be listed. An empty optional
  // leaves that time unset.
  struct Case {
    const char* id;
    const char* state;
    std::optional<qint64> changed_secs_ago;
    std::optional<qint64> expires_in_secs;
    std::uint32_t object;
    bool listed;
  };
  // A delivered letter is listed for less than a day: at 86399 seconds it is, at 86400 it is not,
  // nor with no time of change. A transferred one is listed until its expiry, which 0 seconds has
  // reached, or without end if it has none. Expired and cancelled letters are not listed, and
  // object 0 means there is none. States are compared without regard to case or outer spaces.
  const std::vector<Case> cases = {
      {"d-fresh", "delivered", 86399, {}, 1, true},   {"d-day", "delivered", 86400, {}, 1, false},
      {"d-never", "delivered", {}, {}, 1, false},     {"t-open", "transferred", {}, {}, 1, true},
      {"t-live", "transferred", {}, 10, 1, true},     {"t-over", "transferred", {}, 0, 1, false},
      {"expired", "expired", {}, {}, 1, false},       {"cancelled", " Cancelled ", {}, {}, 1, false},
      {"held", "", {}, {}, 1, true},                  {"no-object", "", {}, {}, 0, false},
      {"D-case", " DELIVERED", 10, {}, 1, true},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    MailMessage m = mail_letter(c.id);
    m.custody_state = c.state;
    m.object_id = c.object;
    if (c.changed_secs_ago) m.custody_changed_at = now.addSecs(-*c.changed_secs_ago);
    if (c.expires_in_secs) m.expires_at = now.addSecs(*c.expires_in_secs);
    ASSERT_TRUE(store.upsert(m));
    if (c.listed) want.push_back(c.id);
  }
  ASSERT_TRUE(store.bin("held", mail_at(1)));  // the bin keeps its objects too
  std::vector<std::string> got;
  for (const auto& m : store.recordsOwningObjectsAt(now)) got.push_back(m.id);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(MailStoreTest, AttachmentNamedByOther) {
  MailStore store(qpath());
  MailMessage a = mail_letter("a");
  a.body_is_file = true;
  // Paths are compared trimmed, without regard to case and with "..", and doubled slashes
  // resolved, so this equals "/data/x/../files//report.txt". The id passed with the path is the
  // letter to leave out, which is why asking on behalf of a finds nothing.
  a.attachment_path = "  /data/Files/Report.TXT ";
  MailMessage b = mail_letter("b");
  b.attachment_path = "/data/other.txt";  // not a file letter
  ASSERT_TRUE(store.upsert(a));
  ASSERT_TRUE(store.upsert(b));
  EXPECT_TRUE(store.attachmentNamedByOther("/data/x/../files//report.txt", "b"));
  EXPECT_FALSE(store.attachmentNamedByOther("/data/files/report.txt", "a"));
  EXPECT_FALSE(store.attachmentNamedByOther("/data/other.txt", "a"));
  EXPECT_FALSE(store.attachmentNamedByOther("   ", "b"));
}

TEST_F(MailStoreTest, BinRestorePurgeAndCalendarDayExpiry) {
  MailStore store(qpath());
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(store.upsert(mail_letter(id)));
  const QDateTime now = QDateTime(QDate(2026, 3, 31), QTime(0, 30));
  // Age in the bin is counted in midnights passed, not in spans of 24 hours. From 1 March 23:59 to
  // 31 March 00:30 is only 29 days and 31 minutes, but 30 midnights, so a is purged. Letter b,
  // binned one minute later, has seen 29 and stays.
  ASSERT_TRUE(store.bin("a", QDateTime(QDate(2026, 3, 1), QTime(23, 59))));  // 30 midnights
  ASSERT_TRUE(store.bin("b", QDateTime(QDate(2026, 3, 2), QTime(0, 0))));    // 29
  // Binning again is refused and keeps the first time; otherwise a repeated call would put off the
  // purge.
  EXPECT_FALSE(store.bin("a", now));
  EXPECT_EQ(store.find("a")->deleted_at, QDateTime(QDate(2026, 3, 1), QTime(23, 59)));
  EXPECT_FALSE(store.restore("c"));
  ASSERT_TRUE(store.bin("c", now));
  EXPECT_EQ(store.deleted().front().id, "c");
  const auto purged = store.purgeExpiredDeleted(30, now);
  ASSERT_EQ(purged.size(), 1u);
  EXPECT_EQ(purged[0].id, "a");
  ASSERT_TRUE(store.restore("c"));
  // purge takes a letter from the bin and refuses one outside it, while erase removes it from
  // either place.
  EXPECT_FALSE(store.purge("c"));
  EXPECT_FALSE(store.purge("nobody"));
  EXPECT_TRUE(store.erase("c"));
  const auto all = store.purgeAllDeleted();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "b");
  MailStore reopened(qpath());
  // Of the four letters, a and b were purged and c was erased, so d is left.
  EXPECT_EQ(reopened.inboxFor("").size(), 1u);
  EXPECT_TRUE(reopened.deleted().empty());
}

TEST_F(MailStoreTest, FoldersFileAdoptionAndFolderActions) {
  std::filesystem::create_directories(file_.parent_path());
  write_file(folders_, "Work\nwork\n\n  Club  \n");
  MailMessage filed = mail_letter("filed");
  filed.folder = "Projects";
  MailMessage binned = mail_letter("binned");
  binned.folder = "Hidden";
  binned.deleted_at = mail_at(5);
  {
    MailStore writer(qpath());
    ASSERT_TRUE(writer.upsert(filed));
    ASSERT_TRUE(writer.upsert(binned));
    // The deletion time set on the letter is ignored by upsert, so binning takes a call of its
    // own.
    ASSERT_TRUE(writer.bin("binned", mail_at(5)));
  }
  // Opening a store tidies this list, so the untidy text is written again for the store under
  // test.
  write_file(folders_, "Work\nwork\n\n  Club  \n");
  MailStore store(qpath());
  // Names are trimmed, blank lines dropped, and a repeat that differs only in case gives way to
  // the first spelling. "Projects" is adopted from a letter's folder, but "Hidden" is not, as the
  // letter naming it is in the bin. This list keeps the order of creation, while folders() below
  // is sorted.
  EXPECT_EQ(store.createdFolders(), (QStringList{"Work", "Club", "Projects"}));
  EXPECT_EQ(read_file(folders_), "Work\nClub\nProjects\n");
  EXPECT_EQ(store.folders(), (QStringList{"Club", "Projects", "Work"}));

  QString error;
  // Names are trimmed and compared without regard to case before being refused, and the message
  // quotes the folder's existing spelling: asking for "work" is answered with "Work".
  const std::vector<std::pair<QString, QString>> refusals = {
      {"  inbox ", "Inbox and Sent are already there \u2014 choose another name."},
      {"work", "There is already a folder called \u201cWork\u201d."},
      {"   ", "A folder needs a name."},
      {"", "A folder needs a name."},
  };
  for (const auto& [name, text] : refusals) {
    error.clear();
    EXPECT_FALSE(store.createFolder(name, &error)) << name.toStdString();
    EXPECT_EQ(error, text);
  }
  // The pointer for the message may be null, and the refusal is still returned.
  EXPECT_FALSE(store.createFolder("work", nullptr));
  EXPECT_TRUE(store.createFolder(" Radio ", &error));
  EXPECT_TRUE(store.folders().contains("Radio"));

  ASSERT_TRUE(store.setFolder("binned", " Radio "));
  EXPECT_EQ(store.find("binned")->folder, "Radio");
  // Filing under a name not yet known creates that folder, trimmed. Filing there again succeeds
  // without adding it twice.
  ASSERT_TRUE(store.setFolder("filed", "  Late  "));
  ASSERT_TRUE(store.setFolder("filed", "Late"));
  EXPECT_EQ(store.createdFolders().count("Late"), 1);

  for (const QString& reserved : {QString("Sent"), QString("inbox")}) {
    EXPECT_FALSE(store.deleteFolder(reserved, &error));
    EXPECT_EQ(error, "Inbox and Sent are not folders of your own and cannot be deleted.");
  }
  EXPECT_FALSE(store.deleteFolder("  Nowhere ", &error));
  EXPECT_EQ(error, "There is no folder called \u201cNowhere\u201d.");
  // Found without regard to case. Deleting a folder clears it from its letters, those in the bin
  // included, and keeps the letters themselves.
  ASSERT_TRUE(store.deleteFolder("radio", &error));
  EXPECT_TRUE(store.find("binned")->folder.isEmpty());
  EXPECT_FALSE(store.folders().contains("Radio"));
  EXPECT_EQ(read_file(folders_).find("Radio"), std::string::npos);
}

}  // namespace
}  // namespace tandrel::desktop
