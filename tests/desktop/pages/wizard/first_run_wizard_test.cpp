// The first-run wizard as a new operator sees it: typed and clicked through
// its widgets over a main window, with the profile's ini checked afterwards.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QCheckBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>
#include <vector>

#include "desktop/app/main_window.h"
#include "desktop/app/startup.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/map/map_page.h"
#include "desktop/pages/wizard/first_run_wizard.h"
#include "desktop/pages/wizard/first_run_wizard_pages.h"
#include "desktop/profile/onboarding_plan.h"
#include "desktop/profile/station_style.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"
#include "tests/desktop/pages/wizard/wizard_grab_support.h"
#include "tests/desktop/pulse_rig.h"
#include "tests/desktop/widgets/wheel_support.h"

namespace {

using namespace tandrel::desktop;
using Clock = std::chrono::steady_clock;

// Later checks compare two of these snapshots, one taken before the wizard acts and one after. The
// map is a copy, so a snapshot does not change when the wizard writes.
std::map<QString, QVariant> allIni() {
  AppSettings settings;
  std::map<QString, QVariant> keys;
  for (const QString& key : settings.allKeys()) keys[key] = settings.value(key);
  return keys;
}

// Keeps a grab of the page and checks it is not one flat colour.
void keepGrab(QWidget& wizard, int page) {
  keldrin::test::keepWizardGrab(wizard, QStringLiteral("first_run_wizard_page%1").arg(page));
}

// The tests address pages by id: 0 asks for the callsign, 1 for the connection, sound cards, PTT
// and band, 2 for the station style, 3 for update checks, and 4 is the review.
class FirstRunWizardWalk : public keldrin::test::RadioPageOnAir {
 protected:
  // Goes through the real button, and click() does nothing on a disabled button. A page that
  // refuses its answers therefore keeps the wizard where it is, and the currentId() check after it
  // fails.
  static void next(QWizard& w) { w.button(QWizard::NextButton)->click(); }
};

TEST_F(FirstRunWizardWalk, ANewStationIsSetUpAtItsFirstStart) {
  // The listening check hears a tone on a sound server of the test's own
  // (ALSA's null cards give whatever their buffer held, as fast as read).
  if (!keldrin::test::PulseRig::installed()) GTEST_SKIP() << keldrin::test::PulseRig::missingText();
  // Declared before the window and the wizard, so it is destroyed after them and the sound server
  // outlives whatever may still have its cards open.
  keldrin::test::PulseStation station;
  ASSERT_TRUE(station.ready()) << station.error().toStdString();
  const OnboardingPlan plan = planOnboardingAtStart();
  ASSERT_EQ(plan.need, OnboardingNeed::FullWizard);
  MainWindow window;
  window.show();
  // The window's own first-start keys are written by now.
  const std::map<QString, QVariant> before = allIni();
  // Returns null when the plan asks for nothing, as the last test shows, so the pointer is checked
  // before the reference is taken.
  std::unique_ptr<FirstRunWizard> wizard = firstRunWizardFor(window, plan);
  ASSERT_NE(wizard, nullptr);
  FirstRunWizard& w = *wizard;
  w.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(w.windowTitle(), "Welcome to Keldrin");
  EXPECT_EQ(named<QAbstractButton>(w, "wizardCancelSetup")->text(), "Cancel setup");
  EXPECT_EQ(w.currentId(), 0);
  // Without a callsign the first page cannot be left. The typed n0call enables Next and shows in
  // upper case in the preview, while the field itself keeps what was typed.
  EXPECT_FALSE(w.button(QWizard::NextButton)->isEnabled());
  EXPECT_FALSE(w.button(QWizard::CustomButton1)->isVisible());
  typeInto(named<QLineEdit>(w, "wizardCallsign"), "n0call");
  EXPECT_TRUE(w.button(QWizard::NextButton)->isEnabled());
  EXPECT_EQ(named<QLabel>(w, "wizardIdentityPreview")->text(),
            "FSQ / HX48 / AX1200: N0CALL — one name on every waveform");
  keepGrab(w, 0);
  next(w);

  ASSERT_EQ(w.currentId(), 1);
  EXPECT_TRUE(w.button(QWizard::CustomButton1)->isVisible());
  auto* connection = named<QComboBox>(w, "wizardConnection");
  choose(connection, 0);
  EXPECT_EQ(connection->currentText(), "FSQ using computer audio");
  EXPECT_TRUE(named<QWidget>(w, "wizardBandSection")->isVisible());
  pickCard(named<QComboBox>(w, "wizardAudioInput"), "keldrin_rig_in");
  pickCard(named<QComboBox>(w, "wizardAudioOutput"), "keldrin_rig_out");
  choose(named<QComboBox>(w, "wizardPttMode"), 0);
  // VOX: the test plays its tone on the output chosen above.
  auto* pttTest = named<QPushButton>(w, "wizardPttTestButton");
  auto* pttResult = named<QLabel>(w, "wizardPttTestResult");
  // The button doubles as the sign of a running test: disabled from the click until the tone has
  // ended. Waiting for it to be enabled again is what makes the result text below final.
  ASSERT_TRUE(pttTest->isEnabled());
  pttTest->click();
  EXPECT_FALSE(pttTest->isEnabled());
  EXPECT_EQ(pttResult->text(), "Sending a short tone to key the VOX…");
  ASSERT_TRUE(spinUntil([&] { return pttTest->isEnabled(); }));
  EXPECT_EQ(pttResult->text(), QStringLiteral("VOX: a short tone was sent. Keldrin cannot see the radio, so check "
                                              "that it transmitted. Played for 1.5 s on the output %1.")
                                   .arg(named<QComboBox>(w, "wizardAudioOutput")->currentText()));
  EXPECT_EQ(pttResult->styleSheet(), "color:#3fb96f");
  named<QRadioButton>(w, "wizardBandFm")->click();
  keepGrab(w, 1);
  next(w);

  ASSERT_EQ(w.currentId(), 2);
  // A new profile on the defaults: Community, with nothing of its own to keep.
  EXPECT_TRUE(named<QRadioButton>(w, "wizardStationStyle_community")->isChecked());
  EXPECT_TRUE(named<QRadioButton>(w, "wizardStationStyle_keep")->isHidden());
  named<QRadioButton>(w, "wizardStationStyle_community")->click();
  EXPECT_EQ(named<QLabel>(w, "wizardStationStyleState")->text(), "Station style: Community");
  keepGrab(w, 2);
  next(w);

  ASSERT_EQ(w.currentId(), 3);
  named<QRadioButton>(w, "wizardUpdateNo")->click();
  keepGrab(w, 3);
  next(w);

  ASSERT_EQ(w.currentId(), 4);
  EXPECT_FALSE(w.button(QWizard::CustomButton1)->isVisible());
  const QString review = named<QLabel>(w, "wizardReview")->text();
  EXPECT_TRUE(review.contains("<li>Callsign: <b>N0CALL</b></li>")) << review.toStdString();
  EXPECT_TRUE(review.contains("<li>Your radio is on: <b>An FM channel</b></li>")) << review.toStdString();
  EXPECT_TRUE(review.contains("This station will transmit on its own to:")) << review.toStdString();
  // The wizard has no engine of its own: its listening check starts the window's. That is why the
  // test watches this controller, and why Finish has to stop it again.
  EngineController* engine = window.engineController();
  named<QPushButton>(w, "wizardListenButton")->click();
  auto* status = named<QLabel>(w, "wizardListenStatus");
  EXPECT_TRUE(spinUntil([&] { return engine->running(); })) << status->text().toStdString();
  EXPECT_EQ(status->text(), "Listening. Nothing is transmitted.");
  EXPECT_EQ(named<QPushButton>(w, "wizardListenButton")->text(), "Listening…");
  // Six seconds of a 1 kHz tone at -12 dBFS into the sink the station hears.
  std::vector<float> tone(keldrin::test::PulseRig::kRate * 6);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    // An amplitude of 0.25 is 20·log10(0.25), about -12 dB below full scale, loud enough to move
    // the meter and well short of clipping.
    tone[i] = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) /
                                                  keldrin::test::PulseRig::kRate));
  }
  bool played = false;
  QString why;
  // Played from a second thread because spinUntil has to keep this one handling events, or the
  // status text would not change. Until the join the checks are EXPECT: an ASSERT that returned
  // early would destroy a joinable thread, which ends the program.
  std::thread player([&] { played = station.rig().play(tone, keldrin::test::PulseRig::sinkB(), &why); });
  // The status grows to two wrapped lines once the level moves, after the
  // page was laid out: it gets the height its text needs, not a squeezed one;
  // the meter shows the level the words give.
  EXPECT_TRUE(spinUntil([&] { return status->text().startsWith("Audio is reaching Keldrin: "); }))
      << status->text().toStdString();
  EXPECT_TRUE(status->text().contains("\nThat is the level and nothing more")) << status->text().toStdString();
  // The bar maps -60 to 0 dBFS onto 0 to 100, so 3 is a level of about -58 dBFS: enough to show
  // that it moved without depending on the exact level.
  EXPECT_GE(w.findChild<QProgressBar*>()->value(), 3);
  player.join();
  // The thread writes both played and why without a lock, so they may be read only after the join.
  EXPECT_TRUE(played) << why.toStdString();
  keepGrab(w, 4);
  EXPECT_EQ(w.seen(), (QSet<int>{SeenStation, SeenConnection, SeenSoundCard, SeenKeying, SeenBand, SeenBehaviour,
                                 SeenUpdate}));
  w.button(QWizard::FinishButton)->click();
  EXPECT_FALSE(engine->running()) << "Finish stops the radio the page started";
  EXPECT_EQ(w.result(), QDialog::Accepted);
  const std::map<QString, QVariant> after = allIni();
  // Gives a missing key its own marker, so that "not written" can be told from "written empty",
  // and looks it up without adding it to the map.
  const auto text = [&after](const char* key) {
    const auto at = after.find(QLatin1String(key));
    return at == after.end() ? QString("<absent>") : at->second.toString();
  };
  EXPECT_EQ(text("station/onboarding_version"), "4");
  EXPECT_EQ(text("station/mycall"), "N0CALL");
  EXPECT_EQ(text("station/base"), "N0CALL");
  EXPECT_EQ(text("radio/provider_id"), "native.fsq");
  EXPECT_TRUE(text("radio/input_name").contains("keldrin_rig_in")) << text("radio/input_name").toStdString();
  EXPECT_TRUE(text("radio/output_name").contains("keldrin_rig_out"));
  EXPECT_EQ(text("ptt/mode"), "0");
  // VOX needs no serial port, so none may be stored, not even an empty one.
  EXPECT_EQ(text("ptt/port"), "<absent>");
  EXPECT_EQ(text("multi_receive/fsq_radio_on_fm"), "true");
  EXPECT_EQ(text("multi_receive/radio_on_hf"), "false");
  EXPECT_EQ(text("updates/check_on_start"), "false");
  EXPECT_EQ(text("updates/question_answered"), "true");
  // Every key the wizard has no business with is as it was.
  QTemporaryDir styleDir;
  // Rather than listing the style's keys by hand, the test has the style written to a scratch ini
  // and reads the key names back, so a key added to a style is covered without a change here. The
  // directory is declared first because QSettings may still write its file when it is destroyed.
  QSettings styleKeys(styleDir.filePath("style.ini"), QSettings::IniFormat);
  writeStationStyleKeys(styleKeys, stationStyleKeys(StationStyle::Community), true);
  std::set<QString> written;
  for (const QString& key : styleKeys.allKeys()) written.insert(key);
  for (const char* key : {"station/onboarding_version", "station/mycall", "station/base", "station/suffix",
                          "ax1200/ssid", "station/fsq_name_uses_ssid", "ax1200/source", "radio/provider_id",
                          "radio/technology", "ax1200/link_kind", "radio/input", "radio/input_name", "radio/output",
                          "radio/output_name", "ptt/mode", "multi_receive/fsq_radio_on_fm",
                          "multi_receive/radio_on_hf", "updates/check_on_start", "updates/question_answered",
                          // the radio's own note at its first start, made when Start listening started it
                          "files/legacy_folder_notice"}) {
    written.insert(QLatin1String(key));
  }
  // This loop and the next work as a pair: the first finds a key that was lost or changed, the
  // second one that appeared. Together they confine the wizard to the keys in written. They do not
  // require each of those to be present.
  for (const auto& [key, value] : before) {
    if (written.count(key)) continue;
    const auto at = after.find(key);
    ASSERT_NE(at, after.end()) << key.toStdString();
    // Compared as text because QSettings may return the same setting as a bool or number in one
    // read and as a string from the ini in another.
    EXPECT_EQ(at->second.toString(), value.toString()) << key.toStdString();
  }
  for (const auto& [key, value] : after) {
    EXPECT_TRUE(before.count(key) || written.count(key)) << "unexpected key " << key.toStdString();
  }
  // The answers just saved must satisfy the planner, or the operator would be asked again at the
  // next start.
  EXPECT_EQ(plan_onboarding(AppSettings(), true).need, OnboardingNeed::None);
  // The step the program takes once the wizard has closed must leave the radio stopped, as Finish
  // did.
  afterFirstRunWizard(window, w);
  EXPECT_EQ(window.engineController()->running(), false);
  // A station just set up had no map to clear: its Network page still says
  // what it says on a first visit.
  auto* map = window.findChild<MapPage*>();
  ASSERT_NE(map, nullptr);
  QStringList hints;
  for (QLabel* l : map->findChildren<QLabel*>(QStringLiteral("hintLabel"))) hints << l->text();
  EXPECT_TRUE(hints.contains(MapPage::firstVisitText())) << hints.join(QLatin1Char('|')).toStdString();
}

// By keyboard alone: typing at once fills the callsign, and Return moves
// forward on every page, even with the focus on Back or after the listening
// check failed.
TEST_F(FirstRunWizardWalk, TheKeyboardGoesForward) {
  MainWindow window;
  window.show();
  // The wizard has the window as parent but lives on the stack. Declared after the window, it is
  // destroyed first and leaves the parent's list of children. In the other order the window would
  // delete an object it does not own.
  FirstRunWizard w(window.engineController(), &window);
  // A card the system no longer has: the listening check cannot start.
  w.audio_scan_ = [] {
    return std::vector<tandrel::platform::AudioDeviceInfo>{keldrin::test::audioDevice(97, "Gone USB Codec", "ALSA", 1, 2)};
  };
  w.show();
  w.activateWindow();
  // Until the window is active the application may have no focus widget, and the key events below
  // would have no target.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  auto* callsign = named<QLineEdit>(w, "wizardCallsign");
  EXPECT_EQ(QApplication::focusWidget(), callsign);
  // The keys go to whatever has the focus, not to the callsign field by name. That is what proves
  // an operator can type at once.
  QTest::keyClicks(QApplication::focusWidget(), "n0call");
  EXPECT_EQ(callsign->text(), "n0call");
  const auto press = [](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };
  press(Qt::Key_Return);
  ASSERT_EQ(w.currentId(), 1);
  choose(named<QComboBox>(w, "wizardConnection"), 0);
  pickCard(named<QComboBox>(w, "wizardAudioInput"), "Gone USB Codec");
  for (const int page : {2, 3, 4}) {
    // A dialog normally lets Return press the push button that has the focus, which here would go
    // back a page. Each round expects the page to move forward instead: 1 to 2, 2 to 3, 3 to 4.
    w.button(QWizard::BackButton)->setFocus();
    press(Qt::Key_Return);
    ASSERT_EQ(w.currentId(), page);
  }
  auto* listen = named<QPushButton>(w, "wizardListenButton");
  listen->setFocus();
  // Space presses the button that has the focus, while Return, a few lines on, must finish the
  // wizard from the same button and not try to listen again.
  press(Qt::Key_Space);
  auto* status = named<QLabel>(w, "wizardListenStatus");
  // Read without waiting: a card that cannot be opened has to be reported before the key press
  // returns.
  EXPECT_TRUE(status->text().startsWith("The radio could not start: ")) << status->text().toStdString();
  EXPECT_FALSE(window.engineController()->running());
  EXPECT_EQ(QApplication::focusWidget(), listen);
  keepGrab(w, 5);
  press(Qt::Key_Return);
  EXPECT_EQ(w.result(), QDialog::Accepted);
  EXPECT_EQ(ini("station/mycall").toString(), "N0CALL");
}

TEST_F(FirstRunWizardWalk, TheWheelScrollsThePageNotTheChoicesUnderIt) {
  // No engine and no parent window: the questions can be walked without either.
  FirstRunWizard w(nullptr, nullptr);
  // Small enough that page 1 does not fit and its scroll area has somewhere to go. The check on
  // the scroll bar's maximum guards this.
  w.resize(760, 480);
  w.show();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  typeInto(named<QLineEdit>(w, "wizardCallsign"), "n0call");
  next(w);
  choose(named<QComboBox>(w, "wizardConnection"), 0);
  QCoreApplication::processEvents();
  auto* output = named<QComboBox>(w, "wizardAudioOutput");
  ASSERT_GT(output->count(), 1);
  // The first entry leaves room for the notch to move the choice on. The last step, with the focus
  // on the list, moves it to 1 and so proves that the same notch would have changed it here.
  output->setCurrentIndex(0);
  QScrollArea* scroll = nullptr;
  // Climbs the parents until one is a scroll area. The list may sit several containers deep, so
  // its direct parent is not enough.
  for (QWidget* up = output->parentWidget(); up && !scroll; up = up->parentWidget()) scroll = qobject_cast<QScrollArea*>(up);
  ASSERT_NE(scroll, nullptr);
  ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the page fits: nothing to scroll";
  scroll->verticalScrollBar()->setValue(0);
  keldrin::test::wheelNotchOver(output);
  EXPECT_EQ(output->currentIndex(), 0) << output->currentText().toStdString();
  EXPECT_FALSE(output->hasFocus());
  EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
  output->setFocus();
  keldrin::test::wheelNotchOver(output);
  EXPECT_EQ(output->currentIndex(), 1);
}

// The indicator of a choice as drawn: the box or circle beside its text.
QImage indicatorOf(QAbstractButton* button) {
  QStyleOptionButton option;
  option.initFrom(button);
  const bool radio = qobject_cast<QRadioButton*>(button) != nullptr;
  const QRect box = button->style()->subElementRect(
      radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &option, button);
  return button->grab(box).toImage();
}

// An image without pixels skips both loops and counts as flat, so an indicator with no size fails
// the check as well as one drawn in a single colour.
bool isFlat(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != image.pixel(0, 0)) return false;
    }
  }
  return true;
}

// In the program's theme, light or dark, a choice that is not chosen still
// draws its box or circle, and choosing it changes the drawing.
TEST_F(FirstRunWizardWalk, ChoicesShowTheirStateInBothThemes) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // The style sheet belongs to the whole application and outlives the test, so the earlier one is
  // put back at the end.
  const QString sheetBefore = app->styleSheet();
  for (const Theme theme : {Theme::Dark, Theme::Light}) {
    SCOPED_TRACE(themeLabel(theme).toStdString());
    app->setStyleSheet(styleSheetFor(theme, UiTextSize::Normal));
    FirstRunWizard w(nullptr, nullptr);
    w.show();
    typeInto(named<QLineEdit>(w, "wizardCallsign"), "n0call");
    for (const int page : {0, 1, 2, 3}) {
      if (page == 1) choose(named<QComboBox>(w, "wizardConnection"), 0);
      QCoreApplication::processEvents();
      int seen = 0;
      for (QAbstractButton* choice : w.currentPage()->findChildren<QAbstractButton*>()) {
        // Page 1 keeps widgets of other connections hidden, and push buttons have no indicator.
        // Only visible radio buttons and check boxes count.
        if (!choice->isVisible() || (!qobject_cast<QRadioButton*>(choice) && !qobject_cast<QCheckBox*>(choice))) continue;
        ++seen;
        const QImage drawn = indicatorOf(choice);
        EXPECT_FALSE(isFlat(drawn)) << choice->objectName().toStdString() << " draws no indicator";
        // A radio button that is already chosen stays chosen when clicked, so its drawing would
        // not change. Check boxes are tested only for drawing something.
        if (!choice->isChecked() && choice->isEnabled() && qobject_cast<QRadioButton*>(choice)) {
          choice->click();
          EXPECT_NE(indicatorOf(choice), drawn) << choice->objectName().toStdString();
        }
      }
      // Without this a page on which no choice was found would pass with nothing checked.
      EXPECT_GT(seen, 0) << "page " << page;
      // Numbers from 10 up keep these grabs apart from those of the other tests, which use 0 to 5.
      // Each theme gets its own block of ten, with the page as last digit.
      keepGrab(w, 10 + 10 * static_cast<int>(theme) + page);
      if (page < 3) next(w);
    }
  }
  app->setStyleSheet(sheetBefore);
}

// Whatever the keyboard reaches on a page, the buttons included, looks
// different while it has the focus.
TEST_F(FirstRunWizardWalk, TheFocusIsSeenOnEveryWidgetTheKeyboardReaches) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  const QString sheetBefore = app->styleSheet();
  app->setStyleSheet(styleSheetFor(Theme::Dark, UiTextSize::Normal));
  {
    // The inner block destroys the wizard before the application's style sheet is put back.
    FirstRunWizard w(nullptr, nullptr);
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    typeInto(named<QLineEdit>(w, "wizardCallsign"), "n0call");
    // An ASSERT in this lambda leaves only the lambda. The failure is recorded, but the test goes
    // on to the next page.
    const auto everyStopShowsItsFocus = [&](int page) {
      int seen = 0;
      for (QWidget* widget : w.findChildren<QWidget*>()) {
        // Tab stops, and the choices of a radio group the arrow keys reach.
        const bool reached = (widget->focusPolicy() & Qt::TabFocus) ||
                             (qobject_cast<QRadioButton*>(widget) && widget->focusPolicy() != Qt::NoFocus);
        // A widget with a focus proxy passes the focus on to another, so it would never report
        // having it, and one outside the active window cannot take it.
        if (!widget->isVisible() || !widget->isEnabled() || !reached || widget->focusProxy() ||
            !widget->isActiveWindow()) {
          continue;
        }
        // Every Tab stop is a control whose focus look is checked below (the
        // page's scroll area is none).
        ASSERT_TRUE(qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                    qobject_cast<QComboBox*>(widget))
            << "page " << page << ": a Tab stop on " << widget->metaObject()->className() << " "
            << widget->objectName().toStdString();
        // Away from the widget, then on it.
        QWidget* elsewhere = w.button(QWizard::CancelButton);
        // Cancel cannot be its own "elsewhere". Page 0 has no page to go back to, so Next stands
        // in there, enabled by the callsign typed above. Later pages use Back.
        if (widget == elsewhere) elsewhere = w.button(w.currentId() == 0 ? QWizard::NextButton : QWizard::BackButton);
        elsewhere->setFocus();
        QCoreApplication::processEvents();
        ASSERT_TRUE(elsewhere->hasFocus()) << elsewhere->objectName().toStdString();
        // Both pictures are of the same widget with only the focus moved between them, so a
        // difference can be put down to the focus.
        const QImage away = widget->grab().toImage();
        widget->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        ASSERT_TRUE(widget->hasFocus()) << widget->objectName().toStdString();
        EXPECT_NE(widget->grab().toImage(), away)
            << "page " << page << ": no focus seen on " << widget->metaObject()->className() << " "
            << widget->objectName().toStdString();
        ++seen;
      }
      EXPECT_GT(seen, 3) << "page " << page;
    };
    for (const int page : {0, 1, 2, 3}) {
      if (page == 1) {
        // The KISS TNC path's questions, on each of its links, then FSQ.
        choose(named<QComboBox>(w, "wizardConnection"), 2);
        // Each link brings its own questions, so the whole check is repeated after every choice.
        for (const int link : {3, 2}) {
          choose(named<QComboBox>(w, "wizardTncLink"), link);
          everyStopShowsItsFocus(page);
        }
        choose(named<QComboBox>(w, "wizardConnection"), 0);
      }
      everyStopShowsItsFocus(page);
      if (page < 3) next(w);
    }
  }
  app->setStyleSheet(sheetBefore);
}

TEST_F(FirstRunWizardWalk, CancelWritesNothingAndPutsTheTextSizeBack) {
  const std::map<QString, QVariant> before = allIni();
  const QVariant storedSize = storedTextSizeValue();
  // A callsign typed: Cancel asks first, and is told to discard.
  int asked = 0;
  // Stands in for the operator at the prompt: choice 0 is the answer that discards. The count
  // shows that Cancel asks exactly once.
  setPromptHook([&asked](const PromptRequest&) {
    ++asked;
    PromptAnswer a;
    a.choice = 0;
    return a;
  });
  FirstRunWizard w(nullptr, nullptr);
  w.show();
  typeInto(named<QLineEdit>(w, "wizardCallsign"), "n0call");
  choose(named<QComboBox>(w, "wizardTextSizeCombo"), 1);
  // The text size takes effect as soon as it is chosen, before Finish. Cancel therefore has
  // something to undo, unlike the other answers, which wait in the wizard.
  EXPECT_EQ(savedTextSize(), UiTextSize::Large);
  named<QAbstractButton>(w, "wizardCancelSetup")->click();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(w.result(), QDialog::Rejected);
  EXPECT_EQ(storedTextSizeValue(), storedSize);
  const std::map<QString, QVariant> after = allIni();
  // Equal counts, and every earlier key found again with its value, mean that no key was added
  // either. A key that had gone would make at() throw.
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [key, value] : before) EXPECT_EQ(after.at(key).toString(), value.toString()) << key.toStdString();
}

TEST_F(FirstRunWizardWalk, TheReviewShowsStoredTextAsText) {
  FirstRunWizard w(nullptr, nullptr);
  // The follow-up form opens on the update question alone, at page 3, with the callsign given to
  // it. The value here is markup on purpose.
  w.setFollowUp(QStringLiteral("<img src=x>"), UpdateQuestion);
  w.show();
  EXPECT_EQ(w.windowTitle(), "A few new questions");
  ASSERT_EQ(w.currentId(), 3);
  next(w);
  ASSERT_EQ(w.currentId(), 4);
  const QString review = named<QLabel>(w, "wizardReview")->text();
  // The callsign is put in upper case first and escaped afterwards: the tag is in capitals while
  // &lt; stays in small letters. The review is rich text, so an unescaped tag would be taken as
  // markup.
  EXPECT_TRUE(review.contains("Callsign: <b>&lt;IMG SRC=X&gt;</b>")) << review.toStdString();
  EXPECT_FALSE(review.contains("<IMG")) << review.toStdString();
}

// The PTT test on a recorded line: who set which level when.
struct RecordedLine {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, bool>> levels;
  SerialPttFactory factory() {
    return [this](const tandrel::SerialPttController::Options& options) {
      return std::make_unique<tandrel::SerialPttController>(options, [this](bool level) {
        std::lock_guard lock(mutex);
        levels.emplace_back(Clock::now(), level);
        // True tells the controller that the level was set, so no port is needed.
        return true;
      });
    };
  }
  // How long the line was last held high, and whether it is low now.
  std::pair<std::chrono::milliseconds, bool> lastHold() {
    std::lock_guard lock(mutex);
    Clock::time_point up{};
    Clock::time_point down{};
    // up stays at the first high and down moves on to each later low, so for a single keying the
    // difference is the hold: high at 100 ms and low at 1600 ms give 1500 ms. After several
    // keyings it spans them all, gaps included.
    for (const auto& [at, level] : levels) {
      if (level && up == Clock::time_point{}) up = at;
      if (!level && up != Clock::time_point{}) down = at;
    }
    // A line that was never driven does not count as low, so a test that keyed nothing cannot pass
    // as a release.
    const bool low = !levels.empty() && !levels.back().second;
    return {std::chrono::duration_cast<std::chrono::milliseconds>(down - up), low};
  }
};

class FirstRunWizardPtt : public FirstRunWizardWalk {
 protected:
  void SetUp() override {
    FirstRunWizardWalk::SetUp();
    // Stored before the wizard is made, so that the port page finds it. No such device is listed,
    // which is why the first test sees it shown as not connected.
    setIni("ptt/port", "/dev/ttyKELDRINTEST");
    wizard_ = std::make_unique<FirstRunWizard>(nullptr, nullptr);
    wizard_->serial_ptt_ = line_.factory();
    wizard_->show();
    typeInto(named<QLineEdit>(*wizard_, "wizardCallsign"), "n0call");
    next(*wizard_);
    choose(named<QComboBox>(*wizard_, "wizardConnection"), 0);
    choose(named<QComboBox>(*wizard_, "wizardPttMode"), 1);
    result_ = named<QLabel>(*wizard_, "wizardPttTestResult");
    button_ = named<QPushButton>(*wizard_, "wizardPttTestButton");
  }
  void TearDown() override {
    // line_ is declared after wizard_ and would be destroyed before it. Resetting the wizard here
    // ends its use of the recorded line first. result_ and button_ belong to the wizard and must
    // not be used after this.
    wizard_.reset();
    FirstRunWizardWalk::TearDown();
  }
  std::unique_ptr<FirstRunWizard> wizard_;
  RecordedLine line_;
  QLabel* result_ = nullptr;
  QPushButton* button_ = nullptr;
};

TEST_F(FirstRunWizardPtt, KeysForTheHoldThenReleasesInGreen) {
  EXPECT_EQ(named<QComboBox>(*wizard_, "wizardPttPort")->currentText(), "/dev/ttyKELDRINTEST — not connected");
  ASSERT_TRUE(button_->isEnabled());
  button_->click();
  EXPECT_EQ(result_->text(), "Testing PTT…");
  EXPECT_FALSE(button_->isEnabled());
  ASSERT_TRUE(spinUntil([&] { return result_->text().startsWith("PTT keyed and released"); }))
      << result_->text().toStdString();
  EXPECT_EQ(result_->styleSheet(), "color:#3fb96f");
  const auto [held, low] = line_.lastHold();
  // The hold is 1.5 s, measured on the line itself and not from the texts on the page.
  EXPECT_GE(held.count(), 1500);
  EXPECT_TRUE(low);
  EXPECT_TRUE(button_->isEnabled());
}

TEST_F(FirstRunWizardPtt, AStalledWindowDoesNotHoldTheLine) {
  button_->click();
  ASSERT_EQ(result_->text(), "Testing PTT…");
  const Clock::time_point keyed = Clock::now();
  // Sleeping in the test's own thread stops the event loop, so a release that waited for a window
  // timer would not come. Eight seconds is far beyond the 2.5 s allowed, and the line is read
  // before events run again.
  std::this_thread::sleep_for(std::chrono::seconds(8));  // the window does nothing meanwhile
  const auto [held, low] = line_.lastHold();
  EXPECT_TRUE(low) << "still keyed after the window stalled";
  EXPECT_GE(held.count(), 1500);
  EXPECT_LT(held.count(), 2500) << "released late";
  (void)keyed;
  // The result on the page, unlike the release, does need the event loop, so it appears only now.
  ASSERT_TRUE(spinUntil([&] { return !result_->text().startsWith("Testing"); }));
  EXPECT_TRUE(result_->text().startsWith("PTT keyed and released")) << result_->text().toStdString();
}

TEST_F(FirstRunWizardPtt, LeavingTheSectionStopsTheTest) {
  // Four ways to leave a running test: going back, choosing a connection with other questions,
  // going on, and cancelling.
  const std::function<void(FirstRunWizard&)> ways[] = {
      [](FirstRunWizard& w) { w.button(QWizard::BackButton)->click(); },
      [](FirstRunWizard& w) { choose(named<QComboBox>(w, "wizardConnection"), 2); },
      [](FirstRunWizard& w) { next(w); },
      [](FirstRunWizard& w) { w.button(QWizard::CancelButton)->click(); },
  };
  int way = 0;
  for (const auto& leave : ways) {
    SCOPED_TRACE(way++);
    // Each round starts from the first page again, wherever the last one left the wizard. The
    // widgets found in SetUp are used again, since restarting does not rebuild the pages.
    wizard_->restart();
    typeInto(named<QLineEdit>(*wizard_, "wizardCallsign"), "n0call");
    next(*wizard_);
    choose(named<QComboBox>(*wizard_, "wizardConnection"), 0);
    choose(named<QComboBox>(*wizard_, "wizardPttMode"), 1);
    button_->click();
    ASSERT_EQ(result_->text(), "Testing PTT…");
    leave(*wizard_);
    // Checked with no wait: the test has to be stopped and the line low by the time the click or
    // choice returns. Only the low flag is used, because the recording runs on over all four
    // rounds.
    EXPECT_EQ(result_->text(), "Test PTT stopped.");
    EXPECT_TRUE(line_.lastHold().second) << "the line was left keyed";
    // Cancel closes the wizard, so it is shown again for whatever follows.
    wizard_->show();
  }
}

TEST_F(FirstRunWizardPtt, APortThatDoesNotOpenGivesItsReason) {
  // Without a level function of the test's own, the controller works on the real port, which does
  // not exist here.
  wizard_->serial_ptt_ = [](const tandrel::SerialPttController::Options& options) {
    return std::make_unique<tandrel::SerialPttController>(options);
  };
  button_->click();
  EXPECT_TRUE(result_->text().startsWith("PTT unavailable: ")) << result_->text().toStdString();
  EXPECT_EQ(result_->styleSheet(), "color:#e05c5c");
}

TEST(FirstRunWizardParts, OpeningSize) {
  // With room to spare both sides grow by 1.18: 800 to 944 and 600 to 708. On a screen 600 high
  // the height is cut to 552, which leaves a margin. The last row shows that the minimum size
  // wins, even at 700 on that same screen.
  EXPECT_EQ(FirstRunWizard::openingSize({800, 600}, {400, 300}, {0, 0, 1920, 1040}), QSize(944, 708));
  EXPECT_EQ(FirstRunWizard::openingSize({800, 600}, {400, 300}, {0, 0, 1024, 600}), QSize(944, 552));
  EXPECT_EQ(FirstRunWizard::openingSize({800, 600}, {1000, 700}, {0, 0, 1024, 600}), QSize(1000, 700));
}

TEST(FirstRunWizardParts, LevelVerdicts) {
  const struct {
    double dbfs;
    int bar;
    const char* verdict;
  } rows[] = {{-50.0, 16, "Too quiet — turn the radio up"}, {-6.0, 90, "Usable"},
              {-5.9, 90, "Clipping — turn the radio down"}, {-59.0, 1, "Too quiet — turn the radio up"},
              {-40.0, 33, "Usable"}, {-90.0, 0, "Too quiet — turn the radio up"}, {3.0, 100, "Clipping — turn the radio down"}};
  for (const auto& row : rows) {
    EXPECT_EQ(listenLevelBar(row.dbfs), row.bar) << row.dbfs;
    EXPECT_EQ(listenVerdict(row.dbfs), row.verdict) << row.dbfs;
  }
}

TEST(FirstRunWizardParts, RadioInterfaceNames) {
  // The lower-case entry shows that case does not matter.
  for (const char* name : {"USB Audio CODEC", "Digirig Mobile", "SignaLink USB", "CABLE Output", "VB-Audio Point",
                           "Tigertronics", "RigBlaster", "ICOM IC-7300", "Yaesu FT-991", "KENWOOD TS-590",
                           "usb codec"}) {
    EXPECT_TRUE(looksLikeRadioInterface(QLatin1String(name))) << name;
  }
  // "USB-Audio" is the near miss: USB and audio in a name are not enough to take a card for a
  // radio interface.
  for (const char* name : {"HDA Intel PCH", "Speakers", "USB-Audio", "default"}) {
    EXPECT_FALSE(looksLikeRadioInterface(QLatin1String(name))) << name;
  }
}

}  // namespace

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// A pseudo-terminal opens but has no modem lines to key.
TEST_F(FirstRunWizardPtt, APseudoTerminalHasNoLinesToKey) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  // The slave side cannot be opened until it has been granted and unlocked, and the controller
  // would then fail for the wrong reason.
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
  const QString slave = QString::fromLocal8Bit(ptsname(master));
  setIni("ptt/port", slave);
  wizard_->serial_ptt_ = [](const tandrel::SerialPttController::Options& options) {
    return std::make_unique<tandrel::SerialPttController>(options);
  };
  // The wizard was built with the port from SetUp. Leaving the page and entering it again makes it
  // take up the new one, which the check on the port list confirms.
  wizard_->back();
  next(*wizard_);
  choose(named<QComboBox>(*wizard_, "wizardConnection"), 0);
  choose(named<QComboBox>(*wizard_, "wizardPttMode"), 1);
  EXPECT_EQ(named<QComboBox>(*wizard_, "wizardPttPort")->currentData().toString(), slave);
  button_->click();
  EXPECT_TRUE(result_->text().startsWith("PTT unavailable: ")) << result_->text().toStdString();
  // Something has to follow the prefix: the operator is given a reason, not just the failure.
  EXPECT_GT(result_->text().size(), QString("PTT unavailable: ").size());
  EXPECT_EQ(result_->styleSheet(), "color:#e05c5c");
  // Closed last, because the slave stops working once its master is gone.
  close(master);
}

TEST_F(FirstRunWizardWalk, StartUpRecordsTheVersionWhenNothingIsOwed) {
  setCallsign("N0CALL");
  setIni("station/onboarding_version", 3);
  setIni("rig/backend", 1);
  setIni("updates/question_answered", true);
  const OnboardingPlan plan = planOnboardingAtStart();
  EXPECT_EQ(plan.need, OnboardingNeed::None);
  // The stored version moves from 3 to 4 although no wizard is shown, so planning at the start
  // writes to the profile as well as reading it.
  EXPECT_EQ(ini("station/onboarding_version").toInt(), 4);
  MainWindow window;
  EXPECT_EQ(firstRunWizardFor(window, plan), nullptr);
}

}  // namespace
