// The marker of messages the history could not save: made with its room
// while there is some, it takes every later count and its lines where the
// disk lets no file grow past that room (a file-size limit, in a child
// process); with no room at all it cannot be made, and says so. A shorter
// word overwrites a longer one whole, and a run that saved everything
// leaves no marker.

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "desktop/stores/history/unsaved_messages_marker.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/qstring_print.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using keldrin::test::TempDir;

TEST(UnsavedMessagesMarker, MadeWithItsRoomItTakesEveryCountWhereNoFileMayGrow) {
  keldrin::test::ensure_qt_app();
  TempDir dir("keldrin-marker");
  const QString path = UnsavedMessagesMarker::pathBeside(QString::fromStdString((dir / "history.sqlite").string()));
  EXPECT_EQ(QFileInfo(path).fileName(), "unsaved-messages.marker");
  QStringList lines;
  for (int i = 0; i < 2000; ++i) lines << QStringLiteral("2026-01-02 03:04, from N0SND: message number %1").arg(i);

  const int failed = keldrin::test::inFileSizeLimitedChild(UnsavedMessagesMarker::kReservedBytes, [&] {
    UnsavedMessagesMarker marker;
    if (!marker.open(path)) return 1;
    if (UnsavedMessagesMarker::read(path).count != 0) return 2;
    // More lines than the room holds: the count whole, the lines cut.
    if (!marker.write(2000, lines)) return 3;
    // Fewer words over more: nothing of the longer text is left behind.
    if (!marker.write(3, lines.mid(0, 3))) return 4;
    const UnsavedMessagesMarker::Said said = UnsavedMessagesMarker::read(path);
    if (said.count != 3 || said.lines != lines.mid(0, 3)) return 5;
    if (!marker.write(2000, lines)) return 6;
    // Kept: it says what was not saved.
    marker.close();
    return 0;
  });
  EXPECT_EQ(failed, 0);
  const UnsavedMessagesMarker::Said said = UnsavedMessagesMarker::read(path);
  EXPECT_EQ(said.count, 2000u);
  ASSERT_GT(said.lines.size(), 10);
  EXPECT_LT(said.lines.size(), 2000);
  EXPECT_EQ(said.lines, lines.mid(0, said.lines.size()));
  EXPECT_EQ(QFileInfo(path).size(), UnsavedMessagesMarker::kReservedBytes);

  // With no room at all it cannot be made, and says so.
  const QString none = QString::fromStdString((dir / "none.marker").string());
  EXPECT_EQ(keldrin::test::inFileSizeLimitedChild(0, [&] { return UnsavedMessagesMarker().open(none) ? 1 : 0; }), 0);
  EXPECT_EQ(UnsavedMessagesMarker::read(none).count, 0u);

  // A run that saved everything in the end leaves none.
  {
    UnsavedMessagesMarker marker;
    ASSERT_TRUE(marker.open(path));
    ASSERT_TRUE(marker.write(2, lines.mid(0, 2)));
    ASSERT_TRUE(marker.write(0, {}));
    marker.close();
  }
  EXPECT_FALSE(QFileInfo::exists(path));
  // What is not a marker's says nothing.
  for (const QByteArray& junk : {QByteArray("garbage\n3\n"), QByteArray(""), QByteArray("-4\nfrom x")}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(junk);
    file.close();
    EXPECT_EQ(UnsavedMessagesMarker::read(path).count, 0u) << junk.toStdString();
  }
}

}  // namespace
}  // namespace tandrel::desktop
