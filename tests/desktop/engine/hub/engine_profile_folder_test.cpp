// The profile's folder gone under the hub, with a chat filed before the
// watch looked: a turn of the watch's timer that comes before its look is
// due learns nothing, so the chat, written only into the files that went,
// is still among the unsaved rows the end counts.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/desktop/engine/engine_test_support.h"

namespace {

TEST(EngineProfileFolder, AChatFiledBeforeTheLookIsUnsavedWhateverTurnsOfTheTimerCameFirst) {
  keldrin::test::EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  auto line = std::make_shared<keldrin::test::FakePttController::State>();
  tandrel::desktop::EngineController hub(keldrin::test::loopbackSeams(pair, 0, clock, line));
  hub.start(keldrin::test::fsqConfig(QStringLiteral("AB1CD")));
  hub.stop();
  const QString folder = QFileInfo(keldrin::test::engineHistoryFile()).absolutePath();
  // Gone, and a file in its place: it cannot be made again.
  ASSERT_TRUE(QDir(folder).removeRecursively());
  {
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("not a folder");
  }
  tandrel::SlotMessage row;
  row.message.id = "after-the-folder-went";
  row.message.timestamp = tandrel::WallTime(std::chrono::milliseconds(1'780'000'000'000));
  row.message.source = "w1aw";
  row.message.dest = "ab1cd";
  row.message.body = "filed into the files that went";
  row.message.incoming = true;
  hub.upsertAxMessage(row, true);
  // The timer's turn, within the interval since the watch was armed.
  hub.profileFolderTurnForTest();
  hub.saveHistoryBeforeExit();
  const std::vector<const tandrel::SlotMessage*> unsaved = hub.unsavedMessages();
  EXPECT_TRUE(std::any_of(unsaved.begin(), unsaved.end(),
                          [](const tandrel::SlotMessage* r) { return r->message.id == "after-the-folder-went"; }))
      << unsaved.size() << " unsaved";
  QFile::remove(folder);
}

}  // namespace
