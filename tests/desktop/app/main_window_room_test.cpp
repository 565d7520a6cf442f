// The pages as the operator meets them in the window, at its first size
// (1140 x 660) and a larger one (1400 x 900), in both themes: texts whole,
// parts of a row apart, the room used, every Tab stop showing its focus.
// Each picture is kept beside the tests' build.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QKeyEvent>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/app/main_window.h"
#include "desktop/app/main_window_widgets.h"
#include "desktop/engine/words/service_notice_brief.h"
#include "desktop/pages/map/map_page.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/station_identity.h"
#include "desktop/widgets/placeholder_width.h"
#include "desktop/widgets/status_line.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/widgets/sheet_support.h"
#include "tests/desktop/widgets/wheel_support.h"

namespace {

using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;

using LookOf = keldrin::test::SheetOf;

void settleRoom() {
  for (int turn = 0; turn < 6; ++turn) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

class PagesRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("TZ", "UTC");
    ASSERT_TRUE(profiles::initialize({}));
    AppSettings settings;
    save_station_identity(settings, {"Q9ABC", "", 0, false});
  }
  QString folder() const { return qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()); }
  static QRect in(const QWidget* widget, const QWidget* page) {
    return QRect(widget->mapTo(page, QPoint(0, 0)), widget->size());
  }
  // The window at its first size in the program's dark look, shown.
  MainWindow& windowAtFirstSize() {
    look_.emplace(Theme::Dark);
    window_ = std::make_unique<MainWindow>();
    // Resized once shown: the first show picks the window's own first width.
    window_->show();
    window_->resize(1140, 660);
    settleRoom();
    EXPECT_EQ(window_->size(), QSize(1140, 660));
    return *window_;
  }
  ScratchRoot scratch_;
  std::optional<LookOf> look_;
  std::unique_ptr<MainWindow> window_;
};

// Buttons side by side in one row of a page stand apart; only the waveform
// choice is one joined group of three.
std::string touchingButtons(const QWidget* page) {
  std::vector<const QAbstractButton*> shown;
  for (const QAbstractButton* b : page->findChildren<QAbstractButton*>()) {
    if (!b->isVisible() || b->objectName().endsWith(QLatin1String("TechnologyButton"))) continue;
    if (qobject_cast<const QPushButton*>(b)) shown.push_back(b);
  }
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    for (std::size_t j = i + 1; j < shown.size(); ++j) {
      const QRect a = QRect(shown[i]->mapTo(page, QPoint(0, 0)), shown[i]->size());
      const QRect b = QRect(shown[j]->mapTo(page, QPoint(0, 0)), shown[j]->size());
      if (shown[i]->parentWidget() != shown[j]->parentWidget() || a.bottom() < b.top() || b.bottom() < a.top())
        continue;
      const int gap = a.left() < b.left() ? b.left() - a.right() - 1 : a.left() - b.right() - 1;
      if (gap < 4) out += " [" + shown[i]->text().toStdString() + " | " + shown[j]->text().toStdString() + "]";
    }
  }
  return out;
}

// A word-wrapped label shown shorter than its text needs at its width is
// cut; a note of a card shown two lines taller stands in an empty band.
std::string cutLabels(const QWidget* page) {
  std::string out;
  for (const QLabel* label : page->findChildren<QLabel*>()) {
    if (!label->isVisible() || !label->wordWrap() || label->text().isEmpty() || label->width() < 8) continue;
    const int needed = label->heightForWidth(label->width());
    if (label->height() + 2 < needed) out += " [cut: " + label->text().left(40).toStdString() + "]";
    bool cardNote = false;
    for (const QWidget* up = label->parentWidget(); up && up != page && !cardNote; up = up->parentWidget())
      cardNote = up->property("settingsCard").toBool();
    if (cardNote && label->height() > needed + 2 * label->fontMetrics().lineSpacing())
      out += " [band: " + label->text().left(40).toStdString() + "]";
  }
  return out;
}

// Every page in both themes at both sizes, the Radio page on each of its
// tabs: no text cut, no buttons run together, the transfer table's columns
// all in view and its examples whole, and on the larger size the Radio
// page's notes and Start row using the room.
TEST_F(PagesRoomTest, EveryPageInBothThemesUsesItsRoomAndCutsNoText) {
  for (const Theme theme : {Theme::Dark, Theme::Light}) {
    const LookOf look(theme);
    MainWindow window;
    for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
      window.show();
      window.resize(size);
      settleRoom();
      for (const MainWindow::PageInfo& info : window.pages()) {
        auto* tabs = info.page->findChild<QTabWidget*>(QStringLiteral("radioTabs"));
        for (int tab = 0; tab < (tabs ? tabs->count() : 1); ++tab) {
          SCOPED_TRACE(info.key.toStdString() + " tab " + std::to_string(tab) + " at " +
                       std::to_string(size.width()) + (theme == Theme::Light ? " light" : " dark"));
          window.showPage(info.page, true);
          if (tabs) tabs->setCurrentIndex(tab);
          settleRoom();
          const QImage shot = window.grab().toImage();
          EXPECT_TRUE(shot.save(folder() + QStringLiteral("/room_%1_%2%3_%4x%5.png")
                                               .arg(theme == Theme::Light ? "light" : "dark", info.key,
                                                    tabs ? QStringLiteral("_tab%1").arg(tab) : QString())
                                               .arg(size.width())
                                               .arg(size.height())));
          EXPECT_EQ(touchingButtons(info.page), "");
          EXPECT_EQ(cutLabels(info.page), "");
          if (info.key == QLatin1String("files")) {
            auto* table = info.page->findChild<QTableWidget*>(QStringLiteral("axTransferTable"));
            ASSERT_NE(table, nullptr);
            const QHeaderView* header = table->horizontalHeader();
            EXPECT_LE(header->length(), header->width()) << "a column runs past the edge";
            for (int c = 0; c < header->count(); ++c) {
              const QString text = header->model()->headerData(c, Qt::Horizontal).toString();
              EXPECT_GE(header->sectionSize(c), header->fontMetrics().horizontalAdvance(text) + 16)
                  << text.toStdString();
            }
            for (const char* name : {"axFileDestination", "browseStation"}) {
              auto* combo = info.page->findChild<QComboBox*>(QLatin1String(name));
              ASSERT_NE(combo, nullptr);
              EXPECT_GE(combo->width(), placeholderWidth(combo)) << name;
            }
          }
          if (info.key == QLatin1String("radio") && size.height() == 900) {
            // The Start row right under the open tab's content, not at the
            // foot of an empty band.
            auto* start = info.page->findChild<QPushButton*>(QStringLiteral("startButton"));
            ASSERT_NE(start, nullptr);
            auto* scroll = qobject_cast<QScrollArea*>(tabs->currentWidget());
            ASSERT_NE(scroll, nullptr);
            const QWidget* content = scroll->widget();
            const int used = content->mapTo(info.page, content->childrenRect().bottomLeft()).y();
            EXPECT_LE(in(start, info.page).top() - used, 60) << "an empty band above Start radio";
            if (tab == 0) {
              auto* helper = info.page->findChild<QLabel*>(QStringLiteral("radioBandClaimHelper"));
              ASSERT_NE(helper, nullptr);
              EXPECT_GT(helper->width(), 600) << "a note in a narrow column";
            }
          }
          if (info.key == QLatin1String("radio") && size.height() == 660 && tab == 0) {
            // Short of room the tabs take it all and scroll; Start stays in view.
            auto* start = info.page->findChild<QPushButton*>(QStringLiteral("startButton"));
            EXPECT_GE(in(start, info.page).bottom(), info.page->height() - 80);
          }
        }
      }
    }
  }
}

// The status line at the first size: a failed start's whole sentence, clear
// of "RX"; on the Radio page it does not send the operator to the Radio page.
TEST_F(PagesRoomTest, AFailedStartIsSaidWholeAndFromTheRadioPageWithoutAWayThere) {
  MainWindow& window = windowAtFirstSize();
  auto* radio = window.findChild<RadioPage*>();
  ASSERT_NE(radio, nullptr);
  auto* line = dynamic_cast<StatusLine*>(window.statusBar());
  ASSERT_NE(line, nullptr);
  auto* rx = window.findChild<QLabel*>(QStringLiteral("txIndicator"));
  ASSERT_NE(rx, nullptr);
  struct Case {
    bool onRadio;
    const char* says;
    const char* never;
  };
  const Case cases[] = {{false, "on the Radio page (Ctrl+6), then press Start radio again.", "Setup tab"},
                        {true, "on the Setup tab, then press Start radio again.", "Ctrl+6"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.onRadio ? "on the Radio page" : "elsewhere");
    window.showPage(c.onRadio ? static_cast<QWidget*>(radio) : window.pages()[0].page, true);
    settleRoom();
    window.findChild<QAbstractButton*>(QStringLiteral("powerButton"))->click();
    settleRoom();
    const QString message = window.statusBar()->currentMessage();
    EXPECT_TRUE(message.startsWith(QStringLiteral("The radio did not start"))) << message.toStdString();
    EXPECT_TRUE(message.endsWith(QLatin1String(c.says))) << message.toStdString();
    EXPECT_FALSE(message.contains(QLatin1String(c.never))) << message.toStdString();
    EXPECT_EQ(line->shownLines().join(QLatin1Char(' ')), message) << "cut";
    EXPECT_LE(line->messageArea().right() + StatusLine::kGap, rx->geometry().left());
    EXPECT_TRUE(window.grab().save(folder() + QStringLiteral("/room_failed_start_%1.png")
                                                  .arg(c.onRadio ? "radio" : "chats")));
  }
}

// A mail notice at the first size reads whole: the bar gives it the room of
// its optional parts first; one that still does not fit shows a short form
// whole rather than an elided sentence.
TEST_F(PagesRoomTest, AMailNoticeReadsWholeInTheTopBar) {
  MainWindow& window = windowAtFirstSize();
  auto* pill = window.findChild<ElidedLabel*>(QStringLiteral("mailPill"));
  ASSERT_NE(pill, nullptr);
  struct Case {
    QString text;
    ServiceNoticeBrief brief;
    QString shown;
  };
  const Case cases[] = {
      {QStringLiteral("Holding mail from AB1CD-7 for W1AW-7."),
       {},
       QStringLiteral("✉ Holding mail from AB1CD-7 for W1AW-7.")},
      {QStringLiteral("Mail for W1AW-7 left with K1ABC-7 to carry — asking them now, and again when it is heard."),
       {1, QStringLiteral("W1AW-7")},
       QStringLiteral("✉ Mail → W1AW-7")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    window.showMailActivity(c.text, c.brief);
    settleRoom();
    (void)window.grab();
    EXPECT_EQ(pill->property("shownText").toString(), c.shown);
    EXPECT_FALSE(pill->property("shownText").toString().contains(QChar(0x2026)));
  }
  EXPECT_TRUE(window.grab().save(folder() + QStringLiteral("/room_mail_notice_1140x660.png")));
}

// Each Tab stop of every page (the Radio page on its Setup tab) shows that it
// has the focus: the widget drawn with the focus differs from the same widget
// drawn without it.
TEST_F(PagesRoomTest, EveryTabStopShowsItsFocus) {
  for (const Theme theme : {Theme::Dark, Theme::Light}) {
    SCOPED_TRACE(theme == Theme::Light ? "light" : "dark");
    const LookOf look(theme);
    MainWindow window;
    window.show();
    window.resize(1400, 900);
    ASSERT_TRUE(keldrin::test::becameActive(&window));
    for (const MainWindow::PageInfo& info : window.pages()) {
      SCOPED_TRACE(info.key.toStdString());
      window.showPage(info.page, true);
      settleRoom();
      info.page->setFocus(Qt::OtherFocusReason);
      {
        QKeyEvent first(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(info.page, &first);
        QCoreApplication::processEvents();
      }
      std::set<QWidget*> seen;
      std::string unmarked;
      for (int stop = 0; stop < 120; ++stop) {
        QWidget* focused = QApplication::focusWidget();
        if (!focused || !info.page->isAncestorOf(focused) || !seen.insert(focused).second) break;
        if (focused->isVisible() && focused->width() > 0) {
          const QImage with = focused->grab().toImage();
          focused->clearFocus();
          QCoreApplication::processEvents();
          const QImage without = focused->grab().toImage();
          focused->setFocus(Qt::TabFocusReason);
          QCoreApplication::processEvents();
          if (with == without) {
            unmarked += " [" + std::string(focused->metaObject()->className()) + " " +
                        focused->objectName().toStdString() + " " + focused->accessibleName().toStdString() + "]";
          }
        }
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(focused, &tab);
        QCoreApplication::processEvents();
      }
      EXPECT_GE(seen.size(), 2u) << "the walk reached the page";
      EXPECT_EQ(unmarked, "");
    }
  }
}

// The Network page says what it says on a first visit until its map is
// cleared: by a profile loaded (as after the first-run wizard), whose map
// starts afresh, or by the operator's Reset.
TEST_F(PagesRoomTest, TheNetworkPageSaysMapClearedOnceItWasCleared) {
  MainWindow window;
  window.show();
  auto* map = window.findChild<MapPage*>();
  ASSERT_NE(map, nullptr);
  const auto status = [&] {
    for (QLabel* l : map->findChildren<QLabel*>(QStringLiteral("hintLabel")))
      if (l->accessibleName() != QLatin1String("Stations heard earlier")) return l->text();
    return QString();
  };
  const QString cleared =
      QStringLiteral("Map cleared — press “Map network” for a fresh sweep, or let overheard traffic redraw it.");
  EXPECT_EQ(status(), MapPage::firstVisitText());
  window.reloadAfterProfileSwitch();
  EXPECT_EQ(status(), cleared);
  for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
    window.resize(size);
    window.showPage(map, true);
    settleRoom();
    EXPECT_TRUE(window.grab().save(
        folder() + QStringLiteral("/room_network_after_reload_%1x%2.png").arg(size.width()).arg(size.height())));
    EXPECT_EQ(cutLabels(map), "");
  }
  auto* reset = map->findChild<QPushButton*>(QStringLiteral("mapResetButton"));
  ASSERT_NE(reset, nullptr);
  reset->click();
  EXPECT_EQ(status(), cleared);
}

}  // namespace
