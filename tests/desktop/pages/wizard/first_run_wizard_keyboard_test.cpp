// The first-run wizard by keyboard: where Tab goes on each page, radio groups
// that take the focus on their choice, Return on a page that cannot go on yet,
// Escape over typed answers, and the pages as grabbed on two screen sizes.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <string>
#include <vector>

#include "desktop/pages/wizard/first_run_wizard.h"
#include "desktop/pages/wizard/first_run_wizard_pages.h"
#include "desktop/profile/onboarding_plan.h"
#include "desktop/profile/station_identity.h"
#include "desktop/profile/ui_text_size.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"
#include "tests/desktop/pages/wizard/wizard_grab_support.h"

namespace wizard_keyboard {

using namespace tandrel::desktop;

QWidget* focused() { return QApplication::focusWidget(); }

void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  ASSERT_NE(focused(), nullptr);
  QTest::keyClick(focused(), key, modifiers);
}

// Tab from the focus until it leaves the page: the object names on the way.
std::vector<std::string> tabStops(QWizard& w) {
  std::vector<std::string> names;
  for (int guard = 0; guard < 30 && focused() && w.currentPage()->isAncestorOf(focused()); ++guard) {
    names.push_back(focused()->objectName().toStdString());
    press(Qt::Key_Tab);
  }
  return names;
}

class FirstRunWizardKeyboard : public keldrin::test::RadioPageTest {
 protected:
  void open(FirstRunWizard& w) {
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  }
  // Opens the wizard at the size it takes on a screen of `screen`.
  void openOnScreen(FirstRunWizard& w, QSize screen) {
    w.restart();
    w.adjustSize();
    const QSize least = w.minimumSize().expandedTo(w.minimumSizeHint());
    w.resize(FirstRunWizard::openingSize(w.size(), least, QRect(QPoint(0, 0), screen)));
    open(w);
  }
  // Opens the wizard, types a callsign and goes on by Return.
  void openOnConnection(FirstRunWizard& w) {
    open(w);
    QTest::keyClicks(named<QLineEdit>(w, "wizardCallsign"), "n0call");
    press(Qt::Key_Return);
    ASSERT_EQ(w.currentId(), FirstRunWizard::ConnectionPageId);
  }
  static void nextAndFinish(FirstRunWizard& w) {
    for (int guard = 0; guard < 6 && w.currentId() != FirstRunWizard::FinishPageId; ++guard) {
      w.button(QWizard::NextButton)->click();
    }
    ASSERT_EQ(w.currentId(), FirstRunWizard::FinishPageId);
    w.button(QWizard::FinishButton)->click();
  }
  // The page just entered has the focus on a control that shows it, never on
  // the page's scroll area.
  static void expectFocusOnEntry(QWizard& w, const char* name) {
    QWidget* at = focused();
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(qobject_cast<QScrollArea*>(at), nullptr);
    EXPECT_TRUE(w.currentPage()->isAncestorOf(at)) << at->objectName().toStdString();
    EXPECT_EQ(at->objectName().toStdString(), name);
  }
  // Answers the box the wizard asks through with the button at `choice`.
  void answerBoxesWith(int choice) {
    setPromptHook([this, choice](const PromptRequest& r) {
      questions_.push_back(r.title + QStringLiteral(" | ") + r.text + QStringLiteral(" | ") + r.items.join('/'));
      PromptAnswer a;
      a.choice = choice;
      return a;
    });
  }
};

TEST_F(FirstRunWizardKeyboard, TabFollowsEachPageAndARadioGroupIsOneStopOnItsChoice) {
  FirstRunWizard w(nullptr, nullptr);
  open(w);
  // Page 1: typing goes to the callsign; the text size list is reached after
  // the station's own answers, the folded-away ones included once shown.
  expectFocusOnEntry(w, "wizardCallsign");
  EXPECT_EQ(tabStops(w), (std::vector<std::string>{"wizardCallsign", "wizardAxSsid", "wizardFsqNameSameAsAx",
                                                   "wizardMoreAboutStation", "wizardTextSizeCombo"}));
  named<QRadioButton>(w, "wizardFsqNameSameAsAx")->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Down);
  EXPECT_TRUE(named<QRadioButton>(w, "wizardFsqNameWithSuffix")->isChecked());
  EXPECT_EQ(tabStops(w), (std::vector<std::string>{"wizardFsqNameWithSuffix", "wizardStationSuffix",
                                                   "wizardMoreAboutStation", "wizardTextSizeCombo"}));
  named<QAbstractButton>(w, "wizardMoreAboutStation")->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  EXPECT_EQ(tabStops(w), (std::vector<std::string>{"wizardMoreAboutStation", "wizardLocation",
                                                   "wizardStationMessage", "wizardTextSizeCombo"}));
  named<QComboBox>(w, "wizardTextSizeCombo")->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Backtab);
  EXPECT_EQ(focused()->objectName(), "wizardStationMessage");
  named<QLineEdit>(w, "wizardCallsign")->setFocus();
  QTest::keyClicks(focused(), "n0call");
  press(Qt::Key_Return);

  // Page 2: the band question's group is reached on "I'll say later", and the
  // arrows choose; the sentence about what holds until it is said goes with it.
  ASSERT_EQ(w.currentId(), FirstRunWizard::ConnectionPageId);
  expectFocusOnEntry(w, "wizardConnection");
  choose(named<QComboBox>(w, "wizardConnection"), 0);
  EXPECT_EQ(tabStops(w), (std::vector<std::string>{"wizardConnection", "wizardBandLater", "wizardAudioInput",
                                                   "wizardAudioOutput", "wizardPttMode", "wizardPttTestButton",
                                                   "wizardConnectionAbout"}));
  auto* note = named<QLabel>(w, "wizardBandNote");
  const QString until = "Until you say, AX1200 and HX48 only listen while FSQ is selected.";
  EXPECT_TRUE(note->text().contains(until));
  named<QRadioButton>(w, "wizardBandLater")->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Up);
  EXPECT_TRUE(named<QRadioButton>(w, "wizardBandHf")->isChecked());
  EXPECT_EQ(focused()->objectName(), "wizardBandHf");
  EXPECT_EQ(note->text(), "Keldrin cannot tell from the sound card which it is. You can change it later under "
                          "Radio › Setup › My radio is tuned to.");
  press(Qt::Key_Up);
  EXPECT_TRUE(named<QRadioButton>(w, "wizardBandFm")->isChecked());
  EXPECT_FALSE(note->text().contains(until));
  press(Qt::Key_Down);
  press(Qt::Key_Down);
  EXPECT_TRUE(named<QRadioButton>(w, "wizardBandLater")->isChecked());
  EXPECT_TRUE(note->text().contains(until));
  press(Qt::Key_Up);
  press(Qt::Key_Return);

  // Page 3: the style group is reached on the style chosen, not on Careful.
  ASSERT_EQ(w.currentId(), FirstRunWizard::BehaviourPageId);
  expectFocusOnEntry(w, "wizardStationStyle_community");
  EXPECT_EQ(tabStops(w), (std::vector<std::string>{"wizardStationStyle_community", "wizardService_station_autoreply",
                                                   "wizardService_relay", "wizardService_echo",
                                                   "wizardService_station_mailbox",
                                                   "wizardService_mail_accept_custody"}));
  named<QRadioButton>(w, "wizardStationStyle_community")->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Up);
  EXPECT_TRUE(named<QRadioButton>(w, "wizardStationStyle_careful")->isChecked());
  EXPECT_FALSE(named<QCheckBox>(w, "wizardService_relay")->isChecked());
  EXPECT_EQ(tabStops(w).front(), "wizardStationStyle_careful");
  press(Qt::Key_Return);

  // Page 4: the group is reached on the answer shown, and the arrows change it.
  ASSERT_EQ(w.currentId(), FirstRunWizard::UpdatesPageId);
  expectFocusOnEntry(w, "wizardUpdateYes");
  EXPECT_EQ(tabStops(w), std::vector<std::string>{"wizardUpdateYes"});
  named<QRadioButton>(w, "wizardUpdateYes")->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Down);
  EXPECT_EQ(focused()->objectName(), "wizardUpdateNo");
  EXPECT_TRUE(named<QRadioButton>(w, "wizardUpdateNo")->isChecked());
  EXPECT_EQ(tabStops(w), std::vector<std::string>{"wizardUpdateNo"});
  press(Qt::Key_Return);
  ASSERT_EQ(w.currentId(), FirstRunWizard::FinishPageId);
  EXPECT_EQ(qobject_cast<QScrollArea*>(focused()), nullptr);
}

TEST_F(FirstRunWizardKeyboard, ReturnOnAnEmptyCallsignSaysWhy) {
  FirstRunWizard w(nullptr, nullptr);
  open(w);
  auto* problem = named<QLabel>(w, "wizardCallsignProblem");
  auto* callsign = named<QLineEdit>(w, "wizardCallsign");
  EXPECT_TRUE(problem->text().isEmpty()) << "no complaint before the operator tries";
  // From the text size list too: Return stays and the callsign box takes the focus.
  named<QComboBox>(w, "wizardTextSizeCombo")->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Return);
  EXPECT_EQ(w.currentId(), FirstRunWizard::StationPageId);
  EXPECT_EQ(problem->text(), describe_station_identity_problem(StationIdentityProblem::BaseEmpty));
  EXPECT_EQ(focused(), callsign);
  QTest::keyClicks(callsign, "n0");
  EXPECT_EQ(problem->text(), describe_station_identity_problem(StationIdentityProblem::BaseNotCallsign));
  press(Qt::Key_Backspace);
  press(Qt::Key_Backspace);
  EXPECT_TRUE(problem->text().isEmpty()) << "emptied again: no complaint until the next Return";
  QTest::keyClicks(callsign, "n0call");
  press(Qt::Key_Return);
  EXPECT_EQ(w.currentId(), FirstRunWizard::ConnectionPageId);
}

// Escape, the window's close button and Cancel setup end the wizard at once
// when nothing was answered; over typed answers they ask first, and keeping
// on keeps what was typed.
TEST_F(FirstRunWizardKeyboard, EndingOverTypedAnswersAsksFirst) {
  const struct {
    const char* name;
    bool typed;
    int choice;  // the button pressed in the question: 0 discard, 1 keep setting up
    void (*end)(FirstRunWizard&);
    bool ends;
  } rows[] = {
      {"Escape, nothing typed", false, 1, [](FirstRunWizard&) { press(Qt::Key_Escape); }, true},
      {"Escape, keep setting up", true, 1, [](FirstRunWizard&) { press(Qt::Key_Escape); }, false},
      {"Escape on the question itself", true, -1, [](FirstRunWizard&) { press(Qt::Key_Escape); }, false},
      {"Escape, discard", true, 0, [](FirstRunWizard&) { press(Qt::Key_Escape); }, true},
      {"close button, keep setting up", true, 1, [](FirstRunWizard& w) { w.close(); }, false},
      {"Cancel setup, discard", true, 0,
       [](FirstRunWizard& w) { named<QAbstractButton>(w, "wizardCancelSetup")->click(); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    questions_.clear();
    answerBoxesWith(row.choice);
    FirstRunWizard w(nullptr, nullptr);
    open(w);
    auto* callsign = named<QLineEdit>(w, "wizardCallsign");
    if (row.typed) QTest::keyClicks(callsign, "n0call");
    callsign->setFocus();
    row.end(w);
    EXPECT_EQ(questions_.size(), row.typed ? 1u : 0u);
    if (row.typed && !questions_.empty()) {
      EXPECT_EQ(questions_.front(), "Cancel the setup? | Nothing you answered here is saved if the setup ends now, "
                                    "and it opens again at the next start. | Discard answers/Keep setting up");
    }
    EXPECT_EQ(w.isVisible(), !row.ends);
    if (row.ends) {
      EXPECT_EQ(w.result(), QDialog::Rejected);
    } else {
      EXPECT_EQ(callsign->text(), "n0call") << "what was typed is kept";
    }
  }
  EXPECT_FALSE(AppSettings().contains(QStringLiteral("station/mycall")));
}

// The update question starts from the check-on-start setting (on unless it
// was turned off), and a later entry keeps what the operator chose.
TEST_F(FirstRunWizardKeyboard, TheUpdateQuestionStartsFromTheSettingAndKeepsTheAnswer) {
  const struct {
    const char* name;
    QVariant answered;
    QVariant checkOnStart;
    bool yes;
  } rows[] = {
      {"a fresh profile", {}, {}, true},
      {"the check turned off, never answered", {}, false, false},
      {"answered no", true, false, false},
      {"answered yes", true, true, true},
  };
  setCallsign("N0CALL");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [key, value] : {std::pair{"updates/question_answered", row.answered},
                                     std::pair{"updates/check_on_start", row.checkOnStart}}) {
      if (value.isValid()) {
        setIni(key, value);
      } else {
        AppSettings().remove(QLatin1String(key));
      }
    }
    FirstRunWizard w(nullptr, nullptr);
    auto* yes = named<QRadioButton>(w, "wizardUpdateYes");
    auto* no = named<QRadioButton>(w, "wizardUpdateNo");
    EXPECT_TRUE(yes->isChecked()) << "before the page is entered";
    w.setFollowUp(QStringLiteral("N0CALL"), UpdateQuestion);
    open(w);
    ASSERT_EQ(w.currentId(), FirstRunWizard::UpdatesPageId);
    EXPECT_EQ(yes->isChecked(), row.yes);
    EXPECT_EQ(no->isChecked(), !row.yes);
    expectFocusOnEntry(w, row.yes ? "wizardUpdateYes" : "wizardUpdateNo");
    press(Qt::Key_Return);
    EXPECT_EQ(w.currentId(), FirstRunWizard::FinishPageId) << "Return goes on with the answer shown";
  }

  // The setting on: "No" chosen, Back, and the page entered again keeps "No".
  AppSettings().remove(QStringLiteral("updates/question_answered"));
  setIni("updates/check_on_start", true);
  FirstRunWizard w(nullptr, nullptr);
  open(w);
  QTest::keyClicks(named<QLineEdit>(w, "wizardCallsign"), "n0call");
  for (int page = 0; page < FirstRunWizard::UpdatesPageId; ++page) {
    ASSERT_EQ(w.currentId(), page);
    if (page == FirstRunWizard::ConnectionPageId) choose(named<QComboBox>(w, "wizardConnection"), 0);
    w.button(QWizard::NextButton)->click();
  }
  ASSERT_EQ(w.currentId(), FirstRunWizard::UpdatesPageId);
  auto* no = named<QRadioButton>(w, "wizardUpdateNo");
  named<QRadioButton>(w, "wizardUpdateYes")->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Down);
  ASSERT_TRUE(no->isChecked());
  w.back();
  ASSERT_EQ(w.currentId(), FirstRunWizard::BehaviourPageId);
  w.button(QWizard::NextButton)->click();
  ASSERT_EQ(w.currentId(), FirstRunWizard::UpdatesPageId);
  EXPECT_TRUE(no->isChecked()) << "the operator's answer, not the setting";
  EXPECT_FALSE(named<QRadioButton>(w, "wizardUpdateYes")->isChecked());
}

// Each page as the operator sees it on a 1140 x 660 and a 1400 x 900 screen:
// the dialog fits, no wrapped text is squeezed, and the grabs are kept.
TEST_F(FirstRunWizardKeyboard, ThePagesOnTwoScreenSizes) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  const QString sheetBefore = app->styleSheet();
  app->setStyleSheet(styleSheetFor(savedTheme(), savedTextSize()));
  for (const QSize screen : {QSize(1140, 660), QSize(1400, 900)}) {
    SCOPED_TRACE(screen.width());
    FirstRunWizard w(nullptr, nullptr);
    openOnScreen(w, screen);
    EXPECT_LE(w.width(), screen.width());
    EXPECT_LE(w.height(), screen.height());
    QTest::keyClicks(named<QLineEdit>(w, "wizardCallsign"), "n0call");
    for (int page = 0; page <= FirstRunWizard::FinishPageId; ++page) {
      ASSERT_EQ(w.currentId(), page);
      if (page == FirstRunWizard::ConnectionPageId) choose(named<QComboBox>(w, "wizardConnection"), 0);
      keldrin::test::keepWizardGrab(
          w, QStringLiteral("first_run_wizard_%1x%2_page%3").arg(screen.width()).arg(screen.height()).arg(page));
      if (page < FirstRunWizard::FinishPageId) w.button(QWizard::NextButton)->click();
    }
  }
  app->setStyleSheet(sheetBefore);
}

// On the KISS TNC path the last page has nothing to start: the focus is on
// Finish, shown, rather than on nothing.
TEST_F(FirstRunWizardKeyboard, TheLastPageOfTheKissPathFocusesFinish) {
  FirstRunWizard w(nullptr, nullptr);
  openOnConnection(w);
  auto* connection = named<QComboBox>(w, "wizardConnection");
  choose(connection, connection->findData(2));
  while (w.currentId() != FirstRunWizard::FinishPageId) {
    const int before = w.currentId();
    w.button(QWizard::NextButton)->click();
    ASSERT_NE(w.currentId(), before);
  }
  QCoreApplication::processEvents();
  ASSERT_NE(focused(), nullptr);
  EXPECT_EQ(focused(), w.button(QWizard::FinishButton)) << focused()->objectName().toStdString();
  EXPECT_TRUE(focused()->isVisible());
}

// Before a callsign is typed the two name choices say what each will be,
// with no empty name shown as a dash.
TEST_F(FirstRunWizardKeyboard, TheNameChoicesSayWhatTheyWillBeBeforeACallsign) {
  FirstRunWizard w(nullptr, nullptr);
  open(w);
  auto* same = named<QRadioButton>(w, "wizardFsqNameSameAsAx");
  auto* suffixed = named<QRadioButton>(w, "wizardFsqNameWithSuffix");
  EXPECT_EQ(same->text(), "Same as AX1200 — your callsign and SSID");
  EXPECT_EQ(suffixed->text(), "Callsign with suffix — your callsign, then a suffix such as /P");
  QTest::keyClicks(named<QLineEdit>(w, "wizardCallsign"), "n0call");
  EXPECT_EQ(same->text(), "Same as AX1200 — N0CALL");
  EXPECT_EQ(suffixed->text(), "Callsign with suffix — N0CALL");
  for (int i = 0; i < 6; ++i) press(Qt::Key_Backspace);
  EXPECT_EQ(same->text(), "Same as AX1200 — your callsign and SSID");
}

// The KISS TNC path asks where the TNC is: over TCP by default, at the port
// TNC programs listen on, or on a serial port at its speed. Bad answers stay
// on the page with the reason; Finish writes the Radio page's keys.
TEST_F(FirstRunWizardKeyboard, TheKissPathAsksWhereTheTncIs) {
  FirstRunWizard w(nullptr, nullptr);
  openOnConnection(w);
  auto* connection = named<QComboBox>(w, "wizardConnection");
  ASSERT_EQ(focused(), connection);
  connection->setCurrentIndex(0);
  press(Qt::Key_Down);
  press(Qt::Key_Down);
  ASSERT_EQ(connection->currentData().toInt(), 2);
  EXPECT_FALSE(named<QWidget>(w, "wizardTncSection")->isHidden());
  auto* host = named<QLineEdit>(w, "wizardTncHost");
  auto* port = named<QLineEdit>(w, "wizardTncPort");
  auto* problem = named<QLabel>(w, "wizardTncProblem");
  EXPECT_EQ(named<QComboBox>(w, "wizardTncLink")->currentData().toInt(), 3);
  EXPECT_EQ(host->text(), "127.0.0.1");
  EXPECT_EQ(port->text(), "8001");
  EXPECT_FALSE(named<QWidget>(w, "wizardTncSerialPort")->isVisible());
  EXPECT_EQ(tabStops(w), (std::vector<std::string>{"wizardConnection", "wizardTncLink", "wizardTncHost",
                                                   "wizardTncPort", "wizardConnectionAbout"}));

  // Tab into a box selects its text, so typing replaces it; each stop has
  // the focus and is in view.
  const auto tabTo = [&](QWidget* box) {
    connection->setFocus(Qt::TabFocusReason);
    for (int guard = 0; guard < 20 && focused() != box; ++guard) press(Qt::Key_Tab);
    ASSERT_TRUE(box->hasFocus()) << "Tab does not reach " << box->objectName().toStdString();
    EXPECT_TRUE(box->isVisible());
  };
  const struct {
    const char* host;
    const char* port;
    const char* problem;  // empty: Return goes on
  } rows[] = {
      {"", "8001", "Enter the computer your TNC runs on: 127.0.0.1 when it is this one."},
      {"my tnc", "8001",
       "“my tnc” is not a host name or an address. Use a name such as tnc.local or an address such as 192.168.1.20."},
      {"tnc.local", "70000", "The TNC port “70000” is not valid: a TCP port is a number from 1 to 65535."},
      {"tnc.local", "x", "The TNC port “x” is not valid: a TCP port is a number from 1 to 65535."},
      {"tnc.local", "8101", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host + std::string(":") + row.port);
    tabTo(host);
    ASSERT_EQ(w.currentId(), FirstRunWizard::ConnectionPageId);
    if (*row.host) {
      QTest::keyClicks(host, row.host);
    } else {
      press(Qt::Key_Delete);
    }
    tabTo(port);
    QTest::keyClicks(port, row.port);
    press(Qt::Key_Return);
    if (*row.problem) {
      EXPECT_EQ(w.currentId(), FirstRunWizard::ConnectionPageId);
      EXPECT_TRUE(problem->isVisible());
      EXPECT_EQ(problem->text(), row.problem);
      EXPECT_EQ(problem->styleSheet(), "color:#e05c5c");
    } else {
      EXPECT_EQ(w.currentId(), FirstRunWizard::BehaviourPageId);
    }
  }
  nextAndFinish(w);
  EXPECT_EQ(AppSettings().value("radio/provider_id").toString(), "external.kiss.tcp");
  EXPECT_EQ(AppSettings().value("ax1200/link_kind").toInt(), 3);
  EXPECT_EQ(AppSettings().value("ax1200/tcp/host").toString(), "tnc.local");
  EXPECT_EQ(AppSettings().value("ax1200/tcp/port").toInt(), 8101);
  EXPECT_FALSE(AppSettings().contains("ax1200/serial/port"));
}

TEST_F(FirstRunWizardKeyboard, TheKissPathOnASerialPort) {
  // A TNC's port saved before and unplugged now is still the one chosen.
  setIni("ax1200/serial/port", QStringLiteral("/dev/ttyTNC9"));
  setIni("ax1200/tcp/host", QStringLiteral("kept.local"));
  FirstRunWizard w(nullptr, nullptr);
  openOnConnection(w);
  choose(named<QComboBox>(w, "wizardConnection"), 2);
  auto* link = named<QComboBox>(w, "wizardTncLink");
  link->setFocus(Qt::TabFocusReason);
  choose(link, 2);
  auto* serial = named<QComboBox>(w, "wizardTncSerialPort");
  EXPECT_TRUE(serial->isVisible());
  EXPECT_FALSE(named<QWidget>(w, "wizardTncHost")->isVisible());
  EXPECT_EQ(serial->currentText(), "/dev/ttyTNC9 — not connected");
  auto* baud = named<QComboBox>(w, "wizardTncBaud");
  EXPECT_EQ(baud->currentData().toInt(), 9600);
  EXPECT_EQ(tabStops(w), (std::vector<std::string>{"wizardTncLink", "wizardTncSerialPort", "wizardTncBaud",
                                                   "wizardConnectionAbout"}));
  baud->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Down);
  EXPECT_EQ(baud->currentData().toInt(), 19200);
  press(Qt::Key_Return);
  ASSERT_EQ(w.currentId(), FirstRunWizard::BehaviourPageId);
  nextAndFinish(w);
  EXPECT_EQ(ini("radio/provider_id").toString(), "external.kiss.serial");
  EXPECT_EQ(ini("ax1200/link_kind").toInt(), 2);
  EXPECT_EQ(ini("ax1200/serial/port").toString(), "/dev/ttyTNC9");
  EXPECT_EQ(ini("ax1200/serial/baud").toInt(), 19200);
  EXPECT_EQ(ini("ax1200/tcp/host").toString(), "kept.local") << "the other link's answers are left alone";
  EXPECT_FALSE(AppSettings().contains("ax1200/tcp/port"));
}

TEST_F(FirstRunWizardKeyboard, TheKissPathWithNoSerialPortSaysSo) {
  FirstRunWizard w(nullptr, nullptr);
  openOnConnection(w);
  choose(named<QComboBox>(w, "wizardConnection"), 2);
  choose(named<QComboBox>(w, "wizardTncLink"), 2);
  auto* serial = named<QComboBox>(w, "wizardTncSerialPort");
  if (!serial->currentData().toString().isEmpty()) {
    // A machine with a port of its own offers it first; the test takes the
    // empty item a machine without one shows.
    serial->addItem(QStringLiteral("No serial ports found"), QString());
    serial->setCurrentIndex(serial->count() - 1);
  }
  EXPECT_EQ(serial->currentText(), "No serial ports found");
  w.button(QWizard::NextButton)->click();
  EXPECT_EQ(w.currentId(), FirstRunWizard::ConnectionPageId);
  EXPECT_EQ(named<QLabel>(w, "wizardTncProblem")->text(),
            "Choose the serial port your TNC is on. None was found: plug the TNC in and come back to this page, or "
            "reach it over the network.");
  // Skip the rest is no way round it into a wrong profile: nothing of the
  // TNC is written.
  w.button(QWizard::CustomButton1)->click();
  ASSERT_EQ(w.currentId(), FirstRunWizard::FinishPageId);
  w.button(QWizard::FinishButton)->click();
  EXPECT_FALSE(AppSettings().contains("ax1200/serial/port"));
  EXPECT_FALSE(AppSettings().contains("ax1200/serial/baud"));
}

// The KISS TNC path's page on both screen sizes, each link shown.
TEST_F(FirstRunWizardKeyboard, TheKissPathOnTwoScreenSizes) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  const QString sheetBefore = app->styleSheet();
  app->setStyleSheet(styleSheetFor(savedTheme(), savedTextSize()));
  for (const QSize screen : {QSize(1140, 660), QSize(1400, 900)}) {
    for (const int link : {3, 2}) {
      SCOPED_TRACE(screen.width() * 10 + link);
      FirstRunWizard w(nullptr, nullptr);
      openOnScreen(w, screen);
      QTest::keyClicks(named<QLineEdit>(w, "wizardCallsign"), "n0call");
      w.button(QWizard::NextButton)->click();
      choose(named<QComboBox>(w, "wizardConnection"), 2);
      choose(named<QComboBox>(w, "wizardTncLink"), link);
      keldrin::test::keepWizardGrab(w, QStringLiteral("first_run_wizard_%1x%2_kiss_%3")
                                           .arg(screen.width())
                                           .arg(screen.height())
                                           .arg(link == 3 ? "tcp" : "serial"));
    }
  }
  app->setStyleSheet(sheetBefore);
}

// Tab from the wizard's own buttons into a page taller than the dialog, or
// back out of it, lands on a control the page has scrolled into view, at
// the first screen size and on every page it scrolls.
TEST_F(FirstRunWizardKeyboard, TabIntoAScrolledPageShowsTheControlItFocuses) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  const QString sheetBefore = app->styleSheet();
  app->setStyleSheet(styleSheetFor(savedTheme(), savedTextSize()));
  FirstRunWizard w(nullptr, nullptr);
  w.restart();
  w.resize(1140 * 2 / 3, 660 * 2 / 3);
  open(w);
  QTest::keyClicks(named<QLineEdit>(w, "wizardCallsign"), "n0call");
  int scrolledPages = 0;
  for (int page = 0; page < FirstRunWizard::FinishPageId; ++page) {
    SCOPED_TRACE(page);
    ASSERT_EQ(w.currentId(), page);
    if (page == FirstRunWizard::ConnectionPageId) choose(named<QComboBox>(w, "wizardConnection"), 0);
    auto* scroll = w.currentPage()->findChild<QScrollArea*>("wizardPageScroll");
    ASSERT_NE(scroll, nullptr);
    QCoreApplication::processEvents();
    if (scroll->widget()->height() > scroll->viewport()->height()) {
      ++scrolledPages;
      for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        for (const QWizard::WizardButton from : {QWizard::CustomButton1, QWizard::NextButton, QWizard::BackButton,
                                                 QWizard::CancelButton}) {
          QAbstractButton* button = w.button(from);
          if (!button || !button->isVisible() || !button->isEnabled()) continue;
          button->setFocus(Qt::TabFocusReason);
          press(key);
          QWidget* at = focused();
          if (!at || !scroll->widget()->isAncestorOf(at)) continue;
          const QRect shown(at->mapTo(scroll->viewport(), QPoint(0, 0)), at->size());
          EXPECT_TRUE(scroll->viewport()->rect().intersects(shown))
              << at->objectName().toStdString() << " from " << button->text().toStdString();
        }
      }
      // Walking the page by Tab keeps each control in view.
      scroll->verticalScrollBar()->setValue(0);
      w.button(QWizard::CancelButton)->setFocus(Qt::TabFocusReason);
      for (int stop = 0; stop < 20; ++stop) {
        press(Qt::Key_Tab);
        QWidget* at = focused();
        if (!at || !scroll->widget()->isAncestorOf(at)) continue;
        const QRect shown(at->mapTo(scroll->viewport(), QPoint(0, 0)), at->size());
        EXPECT_TRUE(scroll->viewport()->rect().intersects(shown)) << at->objectName().toStdString();
      }
    }
    w.button(QWizard::NextButton)->click();
  }
  EXPECT_GT(scrolledPages, 0) << "no page was taller than the dialog";
  app->setStyleSheet(sheetBefore);
}

}  // namespace wizard_keyboard
