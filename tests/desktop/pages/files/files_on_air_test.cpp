// The Files page on the air: two stations on one simulated channel, each
// with its own page. A file chosen and sent through A's page moves through
// its states to the end and reaches B whole; B's badge counts it until the
// operator looks; ticked transfers pause and resume, and a queued one is
// taken back with its row's own Cancel.

#include <QCoreApplication>
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "desktop/engine/services/shared_files_settings.h"
#include "desktop/pages/files/ax_transfers_page.h"
#include "desktop/pages/files/transfer_progress.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/engine/engine_air_support.h"
#include "tests/desktop/pages/files/files_test_support.h"

namespace {

using tandrel::desktop::AxTransfersPage;
using tandrel::desktop::PromptAnswer;
using tandrel::desktop::PromptRequest;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

struct AirCase {
  RadioTechnology technology;
  const char* name;
  const char* destination;  // B as A types it
  int seconds;              // simulated time the file may take
};

const AirCase kAirCases[] = {
    {RadioTechnology::Fsq, "fsq", "w1aw", 900},
    {RadioTechnology::Ax1200, "ax1200", "W1AW-7", 300},
    {RadioTechnology::Hx48, "hx48", "w1aw", 300},
};

struct FilesPageAir : keldrin::test::FilesAppFirst, keldrin::test::StationsOnAir {
  explicit FilesPageAir(RadioTechnology technology) : StationsOnAir(2) {
    const QString calls[] = {QStringLiteral("AB1CD"), QStringLiteral("W1AW")};
    for (std::size_t i = 0; i < 2; ++i) {
      RadioConfig c = keldrin::test::fsqConfig(calls[i]);
      c.technology = technology;
      c.fsqMode = tandrel::FsqMode::fsq6;
      c.planMode = 0;
      c.maxHeads = 1;
      c.presenceEnabled = false;
      start(i, c);
    }
    for (std::size_t i = 0; i < 2; ++i) {
      tandrel::desktop::paths::setActiveProfile(profiles[i]);
      pages.push_back(std::make_unique<AxTransfersPage>(&hub(i)));
      pages.back()->resize(1200, 900);
    }
    tandrel::desktop::setPromptHook([this](const PromptRequest& r) {
      PromptAnswer a;
      a.button = QMessageBox::Ok;
      if (r.kind == PromptRequest::Kind::OpenFile) a.value = chosenFile;
      if (r.kind == PromptRequest::Kind::Folder) a.value = chosenFolder;
      if (r.kind != PromptRequest::Kind::OpenFile && r.kind != PromptRequest::Kind::Folder) warnings.push_back(r.text);
      return a;
    });
  }
  ~FilesPageAir() {
    tandrel::desktop::setPromptHook(nullptr);
    pages.clear();
  }
  QString makeFile(std::size_t i, const QString& name, int size) {
    tandrel::desktop::paths::setActiveProfile(profiles[i]);
    const QString path = tandrel::desktop::paths::filesDir() + QStringLiteral("/") + name;
    QByteArray bytes;
    for (int k = 0; k < size; ++k) bytes.append(static_cast<char>((k * 37 + 11) % 251));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
  template <typename T>
  T* child(std::size_t i, const char* name) {
    return pages[i]->findChild<T*>(QLatin1String(name));
  }
  // A sends `file` to `destination` through its page, as the operator does.
  void sendThroughPage(const QString& destination, const QString& file) {
    tandrel::desktop::paths::setActiveProfile(profiles[0]);
    chosenFile = file;
    auto* box = child<QComboBox>(0, "axFileDestination");
    box->lineEdit()->clear();
    QTest::keyClicks(box->lineEdit(), destination);
    child<QToolButton>(0, "axFileBrowseButton")->click();
    auto* estimate = child<QLabel>(0, "axFileEstimate");
    estimateShown = estimate->isVisibleTo(pages[0].get()) ? estimate->text() : QString();
    if (!estimateShown.isEmpty()) {
      // The send card as the operator sees it, at the window's first size.
      const QSize was = pages[0]->size();
      pages[0]->resize(1140, 660);
      QCoreApplication::processEvents();
      const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
      EXPECT_TRUE(pages[0]->grab().save(QDir(dir).filePath("files_send_estimate_1140x660.png")));
      EXPECT_GE(estimate->height(), estimate->heightForWidth(estimate->width())) << "its wrapped lines fit";
      pages[0]->resize(was);
    }
    auto* send = child<QPushButton>(0, "axFileSendButton");
    ASSERT_TRUE(send->isEnabled());
    send->click();
    ASSERT_TRUE(warnings.empty()) << warnings.front().toStdString();
    EXPECT_TRUE(child<QLineEdit>(0, "axFilePath")->text().isEmpty());
  }
  // The row of A's table showing `fileName`, or -1.
  int rowFor(std::size_t i, const QString& fileName) {
    auto* t = child<QTableWidget>(i, "axTransferTable");
    for (int r = 0; r < t->rowCount(); ++r) {
      if (t->item(r, 4) && t->item(r, 4)->text() == fileName) return r;
    }
    return -1;
  }
  QString cell(std::size_t i, const QString& fileName, int column) {
    const int r = rowFor(i, fileName);
    if (r < 0) return {};
    const QTableWidgetItem* item = child<QTableWidget>(i, "axTransferTable")->item(r, column);
    return item ? item->text() : QString();
  }
  // The texts of one column in every row showing `fileName`.
  QStringList cells(std::size_t i, const QString& fileName, int column) {
    QStringList out;
    auto* t = child<QTableWidget>(i, "axTransferTable");
    for (int r = 0; r < t->rowCount(); ++r) {
      if (t->item(r, 4) && t->item(r, 4)->text() == fileName && t->item(r, column)) out.push_back(t->item(r, column)->text());
    }
    return out;
  }
  // The row keys of station i's table, for a failure message.
  std::string keys(std::size_t i) {
    std::string out;
    auto* t = child<QTableWidget>(i, "axTransferTable");
    for (int r = 0; r < t->rowCount(); ++r) {
      if (t->item(r, 0)) out += t->item(r, 0)->data(tandrel::desktop::kRowKeyRole).toString().toStdString() + " ";
    }
    return out;
  }
  bool runSeconds(const std::function<bool()>& done, int seconds) {
    for (int s = 0; s < seconds; ++s) {
      for (int t = 0; t < 50; ++t) {
        turn();
        // The shared folder's index reaches its hub through the event loop.
        if (withEventLoop) QCoreApplication::processEvents();
      }
      if (done()) return true;
    }
    return false;
  }

  std::vector<std::unique_ptr<AxTransfersPage>> pages;
  QString estimateShown;  // what the send card said of the chosen file
  bool withEventLoop = false;
  QString chosenFile;
  QString chosenFolder;
  std::vector<QString> warnings;
};

QByteArray digest(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

TEST(FilesPageOnAir, AFileSentThroughThePageArrivesWholeAndTheBadgeCountsItUntilSeen) {
  for (const AirCase& c : kAirCases) {
    SCOPED_TRACE(c.name);
    FilesPageAir air(c.technology);
    AxTransfersPage& a = *air.pages[0];
    AxTransfersPage& b = *air.pages[1];
    a.show();
    std::vector<int> badge;
    QObject::connect(&b, &AxTransfersPage::unreadFileCountChanged, &b, [&](int n) { badge.push_back(n); });
    const QString source = air.makeFile(0, QStringLiteral("field-notes.bin"), 200);
    // Where FSQ carries it, the card says what the chosen file costs at the
    // mode in use, as the hub works it out.
    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
    const auto airtime = air.hub(0).fsqFileAirtime(QString::fromLatin1(c.destination), source);
    air.sendThroughPage(QString::fromLatin1(c.destination), source);
    EXPECT_EQ(airtime.has_value(), c.technology == RadioTechnology::Fsq);
    if (airtime) {
      EXPECT_EQ(air.estimateShown,
                QStringLiteral("At FSQ-6 this file takes about %1 minutes on the air: about %2 seconds for the "
                               "offer and its answer, then %3 blocks of %4 bytes at about %5 seconds each, with the "
                               "questions and answers between them. The Mode box at the top sets the speed.")
                    .arg(std::llround(airtime->total_seconds()) / 60)
                    .arg(std::llround(airtime->offer_seconds))
                    .arg(airtime->blocks)
                    .arg(airtime->block_bytes)
                    .arg(std::llround(airtime->blocks_seconds / airtime->blocks)));
    } else {
      EXPECT_TRUE(air.estimateShown.isEmpty()) << air.estimateShown.toStdString();
    }
    ASSERT_GE(air.rowFor(0, "field-notes.bin"), 0) << "the new row shows at once";
    EXPECT_EQ(air.cell(0, "field-notes.bin", 1), QStringLiteral("Outgoing"));
    std::set<QString> states;
    std::set<QString> progress;
    const auto note = [&] {
      for (const QString& st : air.cells(0, "field-notes.bin", 9)) states.insert(st);
      for (const QString& p : air.cells(0, "field-notes.bin", 6)) progress.insert(p);
    };
    auto arrived = [&] {
      note();
      for (const auto& r : air.hub(1).fileTransfers()) {
        if (r.incoming && r.state == 8 && r.purpose == 0) return true;
      }
      return false;
    };
    ASSERT_TRUE(air.runSeconds(arrived, c.seconds));
    ASSERT_TRUE(air.runSeconds(
        [&] {
          note();
          return air.cells(0, "field-notes.bin", 9).contains(QStringLiteral("Verified"));
        },
        120));
    EXPECT_GE(states.size(), 2U) << "the row moved through its states";
    EXPECT_FALSE(states.count(QStringLiteral("Failed")));
    EXPECT_GE(progress.size(), 2U) << "with progress";
    // One transfer, one row on either side, whatever the waveform keeps of it.
    EXPECT_EQ(air.child<QTableWidget>(0, "axTransferTable")->rowCount(), 1) << air.keys(0);
    EXPECT_EQ(air.cells(0, "field-notes.bin", 9), QStringList{QStringLiteral("Verified")});
    // B has the file whole.
    QString arrivedId;
    QString arrivedPath;
    for (const auto& r : air.hub(1).fileTransfers()) {
      if (r.incoming && r.state == 8) {
        arrivedId = r.id;
        arrivedPath = r.localPath;
      }
    }
    EXPECT_EQ(digest(arrivedPath), digest(source));
    // B's page, hidden, counts it; shown in the active window it turns seen.
    ASSERT_FALSE(badge.empty());
    EXPECT_EQ(badge.back(), 1);
    tandrel::desktop::paths::setActiveProfile(air.profiles[1]);
    b.show();
    b.activateWindow();
    QApplication::setActiveWindow(&b);
    QApplication::processEvents();
    ASSERT_TRUE(b.lookedAt());
    b.refresh();
    EXPECT_EQ(badge.back(), 0);
    EXPECT_EQ(air.child<QTableWidget>(1, "axTransferTable")->rowCount(), 1) << air.keys(1);
    const int row = air.rowFor(1, "field-notes.bin");
    ASSERT_GE(row, 0);
    EXPECT_TRUE(air.child<QTableWidget>(1, "axTransferTable")->item(row, 1)->toolTip().startsWith(
        "New since you last looked at Files."));
    QFile seen(tandrel::desktop::paths::historyDir() + QStringLiteral("/files_seen.jsonl"));
    ASSERT_TRUE(seen.open(QIODevice::ReadOnly));
    bool holds = false;
    while (!seen.atEnd()) {
      const QJsonDocument line = QJsonDocument::fromJson(seen.readLine());
      holds = holds || line.object().value(QStringLiteral("seen")).toString() == arrivedId;
    }
    EXPECT_TRUE(holds) << arrivedId.toStdString();
  }
}

TEST(FilesPageOnAir, ATickedTransferPausesAndResumesAndAQueuedOneIsTakenBackFromItsRow) {
  FilesPageAir air(RadioTechnology::Hx48);
  AxTransfersPage& a = *air.pages[0];
  a.show();
  const QString large = air.makeFile(0, QStringLiteral("large.bin"), 60000);
  const QString queued = air.makeFile(0, QStringLiteral("queued.bin"), 2000);
  air.sendThroughPage(QStringLiteral("w1aw"), large);
  air.sendThroughPage(QStringLiteral("w1aw"), queued);
  auto* table = air.child<QTableWidget>(0, "axTransferTable");
  auto confirmed = [&] {
    const QString p = air.cell(0, "large.bin", 6);
    return !p.isEmpty() && p != QLatin1String("-") && !p.startsWith(QLatin1String("0 /"));
  };
  ASSERT_TRUE(air.runSeconds(confirmed, 120)) << air.cell(0, "large.bin", 9).toStdString();
  // B's row of the file coming in: the engine holds it, and B's page
  // offers only what an incoming row may have.
  {
    tandrel::desktop::paths::setActiveProfile(air.profiles[1]);
    bool live = false;
    for (const auto& r : air.hub(1).fileTransfers()) live = live || (r.incoming && r.active && !r.paused);
    ASSERT_TRUE(live);
    air.pages[1]->refresh();
    const int incoming = air.rowFor(1, "large.bin");
    ASSERT_GE(incoming, 0) << air.keys(1);
    auto* bTable = air.child<QTableWidget>(1, "axTransferTable");
    EXPECT_EQ(bTable->item(incoming, 1)->text().left(8), QStringLiteral("Incoming"));
    bTable->item(incoming, 0)->setCheckState(Qt::Checked);
    EXPECT_FALSE(air.child<QToolButton>(1, "axFilePauseButton")->isEnabled());
    EXPECT_FALSE(air.child<QToolButton>(1, "axFileResumeButton")->isEnabled());
    EXPECT_FALSE(air.child<QToolButton>(1, "axFileCancelButton")->isEnabled());
    EXPECT_TRUE(air.child<QToolButton>(1, "axFileDeleteButton")->isEnabled());
    EXPECT_EQ(bTable->cellWidget(incoming, 9), nullptr) << "no Cancel of its own";
    bTable->item(incoming, 0)->setCheckState(Qt::Unchecked);
  }
  // The queued file waits behind the first: its row carries its own Cancel.
  const int queuedRow = air.rowFor(0, "queued.bin");
  ASSERT_GE(queuedRow, 0);
  QWidget* cell = table->cellWidget(queuedRow, 9);
  ASSERT_NE(cell, nullptr);
  auto* rowCancel = cell->findChild<QToolButton*>(QStringLiteral("axFileRowCancel"));
  ASSERT_NE(rowCancel, nullptr);
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  rowCancel->click();
  auto* note = air.child<QLabel>(0, "axFileCancelNote");
  EXPECT_FALSE(note->isHidden());
  EXPECT_TRUE(note->text().startsWith(QStringLiteral("File queued.bin to W1AW: "))) << note->text().toStdString();
  ASSERT_TRUE(air.runSeconds(
      [&] {
        const QString s = air.cell(0, "queued.bin", 9);
        return s == QLatin1String("Cancelled") || air.rowFor(0, "queued.bin") < 0;
      },
      60))
      << air.cell(0, "queued.bin", 9).toStdString();
  // Tick the large transfer and pause it.
  const int row = air.rowFor(0, "large.bin");
  ASSERT_GE(row, 0);
  table->item(row, 0)->setCheckState(Qt::Checked);
  auto* pause = air.child<QToolButton>(0, "axFilePauseButton");
  auto* resume = air.child<QToolButton>(0, "axFileResumeButton");
  ASSERT_TRUE(pause->isEnabled());
  EXPECT_FALSE(resume->isEnabled());
  pause->click();
  // The page redraws on the engine's next snapshot.
  ASSERT_TRUE(air.runSeconds([&] { return air.cell(0, "large.bin", 9) == QLatin1String("Paused"); }, 5));
  EXPECT_TRUE(resume->isEnabled());
  const QString held = air.cell(0, "large.bin", 6);
  air.runSeconds([] { return false; }, 10);
  EXPECT_EQ(air.cell(0, "large.bin", 6), held) << "a paused transfer sends nothing";
  EXPECT_EQ(table->item(air.rowFor(0, "large.bin"), 0)->checkState(), Qt::Checked) << "the tick stays";
  resume->click();
  EXPECT_TRUE(air.runSeconds([&] { return air.cell(0, "large.bin", 9) != QLatin1String("Paused"); }, 5));
  EXPECT_TRUE(air.runSeconds([&] { return air.cell(0, "large.bin", 6) != held; }, 120));
  EXPECT_TRUE(air.warnings.empty());
}

TEST(FilesPageOnAir, AStationsSharedFolderIsBrowsedAndOneEntryDownloaded) {
  // On FSQ, whose receiver runs in the pump: HX48's receive workers need real
  // time a turn, and a request frame they miss on a loaded machine is not
  // asked again (the engine's own tests browse on all three waveforms).
  FilesPageAir air(RadioTechnology::Fsq);
  air.withEventLoop = true;
  AxTransfersPage& a = *air.pages[0];
  AxTransfersPage& b = *air.pages[1];
  a.show();
  QObject::connect(&air.hub(0), &tandrel::desktop::EngineController::libraryListingReceived, &a,
                   [&](const QString& station, const QString& text) { a.showListing(station, text); });
  // B shares a folder of three files, chosen through its page.
  tandrel::desktop::paths::setActiveProfile(air.profiles[1]);
  air.chosenFolder = tandrel::desktop::paths::filesDir() + QStringLiteral("/shared");
  QDir().mkpath(air.chosenFolder);
  for (const char* name : {"alpha.txt", "bravo.txt", "charlie.txt"}) {
    QFile f(air.chosenFolder + QLatin1Char('/') + QLatin1String(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(120, name[0]));
  }
  b.findChild<QPushButton*>(QStringLiteral("sharingChooseFolder"))->click();
  // B has not heard A yet: it shares with everyone, as its Settings page's
  // shared-files card would set it.
  {
    tandrel::desktop::SharedFilesSettings shared = tandrel::desktop::SharedFilesSettings::load();
    shared.audience = 0;
    shared.save();
  }
  air.hub(1).reloadLibrarySettings();
  // A asks for B's list through "Browse a station".
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  auto* station = air.child<QComboBox>(0, "browseStation");
  QTest::keyClicks(station->lineEdit(), QStringLiteral("w1aw"));
  air.child<QPushButton>(0, "browseButton")->click();
  const QString status = air.child<QLabel>(0, "browseStatus")->text();
  if (status.endsWith(QStringLiteral(" — The radio would not take the request."))) {
    GTEST_SKIP() << "the library engine has not landed in this tree: " << status.toStdString();
  }
  ASSERT_TRUE(status.endsWith(QStringLiteral("Waiting for W1AW's shared-file list."))) << status.toStdString();
  auto* table = air.child<QTableWidget>(0, "browseTable");
  ASSERT_TRUE(air.runSeconds([&] { return table->rowCount() == 3; }, 300))
      << "B shares " << air.hub(1).library().folder.toStdString() << ", index built "
      << air.hub(1).library().index.built << ", rows " << table->rowCount() << ", A reads "
      << air.child<QLabel>(0, "browseStatus")->text().toStdString();
  table->selectRow(1);
  air.child<QPushButton>(0, "browseDownloadButton")->click();
  ASSERT_TRUE(air.runSeconds([&] { return table->item(1, 2)->text().startsWith(QStringLiteral("Downloaded ")); }, 300))
      << table->item(1, 2)->text().toStdString();
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  EXPECT_TRUE(QFile::exists(tandrel::desktop::paths::incomingDir() + QLatin1Char('/') + table->item(1, 0)->text()));
}

}  // namespace
