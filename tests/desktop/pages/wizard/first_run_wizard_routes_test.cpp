// The first-run wizard's routes: which pages each mode visits, what Finish
// writes for the sections the operator went through, the device guess, the
// behaviour page's style line and a radio already keying through rigctld.

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <set>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/wizard/first_run_wizard.h"
#include "desktop/pages/wizard/first_run_wizard_pages.h"
#include "desktop/profile/relay_settings.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::audioDevice;
using keldrin::test::fakeAudioDevices;

// Reads every saved setting as text, so a snapshot taken before the wizard runs can be compared
// with one taken after Finish. Text puts all value types on one footing: a saved bool false and
// the string "false" come out the same.
std::map<QString, QString> iniText() {
  AppSettings settings;
  std::map<QString, QString> keys;
  for (const QString& key : settings.allKeys()) keys[key] = settings.value(key).toString();
  return keys;
}

// Compares two iniText() snapshots and names the keys that were added, altered or removed. A key
// rewritten with the value it already had is not in the result, so a test that needs to see a
// write must start from a different value or from none.
std::set<std::string> changedKeys(const std::map<QString, QString>& before, const std::map<QString, QString>& after) {
  std::set<std::string> changed;
  for (const auto& [key, value] : after) {
    const auto at = before.find(key);
    if (at == before.end() || at->second != value) changed.insert(key.toStdString());
  }
  // The loop above walks `after` and so cannot meet a key that is gone; this second pass finds
  // keys that were in `before` and were removed.
  for (const auto& [key, value] : before) {
    if (!after.count(key)) changed.insert(key.toStdString());
  }
  return changed;
}

// Drives the wizard through its real buttons, so page order, the enabled state of Next and the
// record of seen sections take part in each test. A click on a disabled button does nothing in Qt,
// which means a refused step shows up as an unchanged page id and not as an error.
class FirstRunWizardRoutes : public keldrin::test::RadioPageTest {
 protected:
  static void next(QWizard& w) { w.button(QWizard::NextButton)->click(); }
  static void back(QWizard& w) { w.button(QWizard::BackButton)->click(); }
  static void finish(QWizard& w) { w.button(QWizard::FinishButton)->click(); }
  // Opens a whole wizard with a callsign typed, on the connection page.
  std::unique_ptr<FirstRunWizard> openOnConnection(int choice) {
    // `choice` picks the kind of connection. In the tests below 0 is the one with sound card and
    // keying sections, 2 is saved as external.kiss.tcp and hides both sections, and 4 leads to the
    // advanced set-up.
    auto w = std::make_unique<FirstRunWizard>(nullptr, nullptr);
    w->show();
    // The callsign has to be in before Next: with an empty box Next is disabled and the wizard
    // would stay on the station page.
    typeInto(named<QLineEdit>(*w, "wizardCallsign"), "n0call");
    next(*w);
    choose(named<QComboBox>(*w, "wizardConnection"), choice);
    return w;
  }
  static void nextToFinish(FirstRunWizard& w) {
    // The guard ends the loop after six clicks, so a page that refuses Next makes the test fail at
    // a later check instead of hanging it.
    for (int guard = 0; guard < 6 && w.currentId() != FirstRunWizard::FinishPageId; ++guard) next(w);
  }
};

TEST_F(FirstRunWizardRoutes, SkipTheRestSavesOnlyWhatWasSeen) {
  const auto before = iniText();
  auto w = openOnConnection(0);
  // Skip is pressed while still on the connection page. That page also carries the sound card
  // section, so the test shows where the line is drawn between what counts as seen and what
  // doesn't.
  w->button(QWizard::CustomButton1)->click();
  ASSERT_EQ(w->currentId(), FirstRunWizard::FinishPageId);
  // Leaving by Skip marks the connection as seen but not the sound card, whereas Next on the same
  // page marks the sound card too, as the following test checks. Finish writes by this set, hence
  // radio/provider_id is saved and radio/input is not.
  EXPECT_EQ(w->seen(), (QSet<int>{SeenStation, SeenConnection}));
  const QString review = named<QLabel>(*w, "wizardReview")->text();
  EXPECT_TRUE(review.contains("Sound card — not chosen")) << review.toStdString();
  EXPECT_TRUE(review.contains("How the transmitter is keyed — not chosen.")) << review.toStdString();
  finish(*w);
  const std::set<std::string> changed = changedKeys(before, iniText());
  for (const char* key : {"station/mycall", "station/onboarding_version", "radio/provider_id"}) {
    EXPECT_TRUE(changed.count(key)) << key;
  }
  // These belong to sections that were skipped. Saving the wizard's preselected values here would
  // turn defaults into answers the operator never gave.
  for (const char* key : {"radio/input", "radio/output", "ptt/mode", "multi_receive/radio_on_hf",
                          "updates/question_answered", "station/autoreply", "station/mailbox"}) {
    EXPECT_FALSE(changed.count(key)) << key;
  }
}

TEST_F(FirstRunWizardRoutes, AConnectionWithoutSoundCardWritesNoSoundCardKeys) {
  const auto before = iniText();
  auto w = openOnConnection(0);
  // Going forward once puts the sound card in the seen set. The test then goes back and picks a
  // connection without one, so Finish must go by the final connection and not by the seen set
  // alone.
  next(*w);
  EXPECT_TRUE(w->seen().contains(SeenSoundCard));
  back(*w);
  choose(named<QComboBox>(*w, "wizardConnection"), 2);
  EXPECT_TRUE(named<QWidget>(*w, "wizardAudioSection")->isHidden());
  EXPECT_TRUE(named<QWidget>(*w, "wizardKeyingSection")->isHidden());
  nextToFinish(*w);
  // With no sound card in this connection there is nothing to listen to, so the check on the
  // finish page is not offered.
  EXPECT_FALSE(named<QPushButton>(*w, "wizardListenButton")->isEnabled());
  finish(*w);
  const std::set<std::string> changed = changedKeys(before, iniText());
  // Values are compared as text, so the port is "8001". If the key were missing, operator[] on the
  // temporary map would give an empty string and the check would fail plainly.
  EXPECT_EQ(iniText()["radio/provider_id"], "external.kiss.tcp");
  EXPECT_EQ(iniText()["ax1200/tcp/port"], "8001");
  for (const char* key : {"radio/input", "radio/input_name", "radio/output", "ptt/mode", "multi_receive/radio_on_hf",
                          "multi_receive/fsq_radio_on_fm"}) {
    EXPECT_FALSE(changed.count(key)) << key;
  }
}

TEST_F(FirstRunWizardRoutes, AdvancedSavesNoRadioKeysAndAsksForTheRadioPage) {
  const auto before = iniText();
  auto w = openOnConnection(4);
  // The spy must be connected before Finish is clicked, because the request is sent during that
  // click and a later spy would count 0.
  QSignalSpy asked(w.get(), &FirstRunWizard::advancedSetupRequested);
  nextToFinish(*w);
  finish(*w);
  EXPECT_EQ(asked.count(), 1);
  EXPECT_TRUE(w->advancedSetupChosen());
  // Choosing the advanced route still accepts the dialog. The caller tells it from a normal finish
  // by the signal or by advancedSetupChosen(), not by the result code.
  EXPECT_EQ(w->result(), QDialog::Accepted);
  const std::set<std::string> changed = changedKeys(before, iniText());
  for (const char* key : {"radio/provider_id", "radio/technology", "radio/input", "ptt/mode",
                          "multi_receive/radio_on_hf"}) {
    EXPECT_FALSE(changed.count(key)) << key;
  }
}

TEST_F(FirstRunWizardRoutes, SerialKeyingWithoutAPortWritesTheModeOnly) {
  auto w = openOnConnection(0);
  choose(named<QComboBox>(*w, "wizardPttMode"), 1);
  auto* port = named<QComboBox>(*w, "wizardPttPort");
  // The outcome depends on the machine. Without serial ports the combo holds a placeholder with
  // empty data and the PTT test must be refused; with ports present the button is left alone, so
  // the test keys no real device.
  if (port->currentData().toString().isEmpty()) {
    EXPECT_EQ(port->currentText(), "No serial ports found");
    named<QPushButton>(*w, "wizardPttTestButton")->click();
    EXPECT_EQ(named<QLabel>(*w, "wizardPttTestResult")->text(), "No working PTT: choose a serial port");
  }
  nextToFinish(*w);
  finish(*w);
  EXPECT_EQ(ini("ptt/mode").toInt(), 1);
  // Compared with the combo's own data, so the check holds both with and without serial ports on
  // the machine.
  EXPECT_EQ(ini("ptt/port").toString(), port->currentData().toString());
}

TEST_F(FirstRunWizardRoutes, KeptValuesFromTheRadioPage) {
  // A keying mode the wizard has no text of its own for, and a card that is no longer there. Both
  // must survive a pass through the wizard, since the operator set them on the Radio page and
  // changed nothing here.
  setIni("ptt/mode", 7);
  setIni("radio/input", -3);
  setIni("radio/input_name", "Gone Card (ALSA)");
  auto w = openOnConnection(0);
  auto* mode = named<QComboBox>(*w, "wizardPttMode");
  EXPECT_EQ(mode->currentText(), "As set on the Radio page");
  EXPECT_EQ(mode->currentData().toInt(), 7);
  auto* input = named<QComboBox>(*w, "wizardAudioInput");
  // The entry with data -3 stands for a saved device that isn't connected. It keeps the saved name
  // on show, and Finish can write it back without replacing it by another card.
  EXPECT_EQ(input->currentData().toInt(), -3);
  EXPECT_EQ(input->currentText(), "Gone Card (ALSA) — not connected");
  EXPECT_TRUE(named<QLabel>(*w, "wizardAudioGuess")->text().startsWith(
      "Audio from radio: “Gone Card” is saved but isn't connected."))
      << named<QLabel>(*w, "wizardAudioGuess")->text().toStdString();
  nextToFinish(*w);
  // Listening is tried with the missing card on purpose: the attempt must not alter the saved
  // device or its name before Finish.
  named<QPushButton>(*w, "wizardListenButton")->click();
  finish(*w);
  EXPECT_EQ(ini("radio/input").toInt(), -3);
  EXPECT_EQ(ini("radio/input_name").toString(), "Gone Card (ALSA)");
  EXPECT_EQ(ini("ptt/mode").toInt(), 7);
}

// Each row gives the connected devices and saved keys, then the combo data expected for input and
// output and a part of the guess text. Data 1 is the matching device's number, -1 means nothing
// was picked, and -3 is a saved device that isn't there: a saved output of 7 with just device 0
// connected gives -3.
TEST_F(FirstRunWizardRoutes, TheDeviceGuess) {
  const struct {
    const char* name;
    std::vector<tandrel::platform::AudioDeviceInfo> devices;
    std::map<const char*, QVariant> saved;
    int input;
    int output;
    const char* guess;
  } rows[] = {
      {"a radio interface by name",
       {audioDevice(0, "HDA Intel PCH", "ALSA", 2, 2), audioDevice(1, "USB Audio CODEC", "ALSA", 1, 2)},
       {},
       1,
       1,
       "A device whose NAME looks like a radio interface was pre-selected."},
      {"nothing like one", {audioDevice(0, "HDA Intel PCH", "ALSA", 2, 2)}, {}, -1, -1, "No obvious radio interface"},
      {"DirectSound only",
       {audioDevice(0, "CABLE Output", "MME", 2, 0), audioDevice(1, "Speakers", "Windows DirectSound", 0, 2)},
       {},
       -1,
       -1,
       "No obvious radio interface"},
      {"saved by number",
       {audioDevice(0, "HDA Intel PCH", "ALSA", 2, 2)},
       {{"radio/output", 7}},
       -1,
       -3,
       "Audio to radio: device 7, saved by number, isn't connected."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Devices and saved keys are set before the wizard is opened, so its page is filled from this
    // row and not from the previous one.
    fakeAudioDevices() = row.devices;
    for (const auto& [key, value] : row.saved) setIni(key, value);
    auto w = openOnConnection(0);
    auto* input = named<QComboBox>(*w, "wizardAudioInput");
    auto* output = named<QComboBox>(*w, "wizardAudioOutput");
    EXPECT_EQ(input->currentData().toInt(), row.input);
    EXPECT_EQ(output->currentData().toInt(), row.output);
    EXPECT_TRUE(named<QLabel>(*w, "wizardAudioGuess")->text().contains(QString::fromUtf8(row.guess)))
        << named<QLabel>(*w, "wizardAudioGuess")->text().toStdString();
    if (QString::fromLatin1(row.name) == "DirectSound only") {
      // The MME card is dropped and the DirectSound one has no inputs, which leaves the single
      // entry with data -1.
      EXPECT_EQ(input->count(), 1) << "MME is filtered out";
    }
    // The fixture lives through the whole loop, so a key left behind would count as saved for any
    // row added after this one.
    for (const auto& [key, value] : row.saved) AppSettings().remove(QLatin1String(key));
  }
}

// Checks that a follow-up run visits just the pages its question bits ask for: band is page 1,
// behaviour page 2, updates page 3, and the finish page 4 closes every route. Band with updates,
// for example, gives 1, 3, 4 and passes over page 2.
TEST_F(FirstRunWizardRoutes, FollowUpRoutesAndTitles) {
  setCallsign("N0CALL");
  const struct {
    unsigned questions;
    std::vector<int> route;
  } rows[] = {
      {UpdateQuestion, {3, 4}},
      {BandQuestion, {1, 4}},
      {BandQuestion | UpdateQuestion, {1, 3, 4}},
      {BehaviourQuestion, {2, 4}},
      {BehaviourQuestion | BandQuestion, {1, 2, 4}},
      {BehaviourQuestion | BandQuestion | UpdateQuestion, {1, 2, 3, 4}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.questions);
    FirstRunWizard w(nullptr, nullptr);
    // The questions must be set before show(), because showing a QWizard starts it and fixes its
    // first page.
    w.setFollowUp("N0CALL", row.questions);
    w.show();
    EXPECT_EQ(w.windowTitle(), "A few new questions");
    std::vector<int> route{w.currentId()};
    if (w.currentId() == 1) {
      EXPECT_EQ(w.currentPage()->title(), "A new question");
      // The band question shares the connection page. In a follow-up the connection choice is
      // hidden, so the operator isn't asked again about a radio that is already set up.
      EXPECT_TRUE(named<QComboBox>(w, "wizardConnection")->isHidden());
      EXPECT_FALSE(named<QWidget>(w, "wizardBandSection")->isHidden());
    }
    if (w.currentId() == 2 || (row.questions & BehaviourQuestion)) {
      // "Keep" is preselected when behaviour is asked, so clicking through leaves the station's
      // present behaviour alone.
      EXPECT_TRUE(named<QRadioButton>(w, "wizardStationStyle_keep")->isChecked());
    }
    // The size limit stops a wizard that never reaches page 4; the route comparison then fails and
    // prints the pages it went through.
    while (w.currentId() != 4 && route.size() < 6) {
      w.button(QWizard::NextButton)->click();
      route.push_back(w.currentId());
    }
    EXPECT_EQ(route, row.route);
    EXPECT_FALSE(w.seen().contains(SeenStation));
  }
}

TEST_F(FirstRunWizardRoutes, BandOnlyFollowUpWritesTheBandAndTheVersion) {
  // Saved before the snapshot, so the callsign is not part of the difference checked at the end.
  setCallsign("N0CALL");
  const auto before = iniText();
  FirstRunWizard w(nullptr, nullptr);
  w.setFollowUp("N0CALL", BandQuestion);
  w.show();
  named<QRadioButton>(w, "wizardBandHf")->click();
  next(w);
  finish(w);
  // The whole set is compared, so one extra key fails the test. A single HF answer writes two band
  // keys, and the version is written with them to record that the question was put.
  EXPECT_EQ(changedKeys(before, iniText()),
            (std::set<std::string>{"multi_receive/fsq_radio_on_fm", "multi_receive/radio_on_hf",
                                   "station/onboarding_version"}));
}

TEST_F(FirstRunWizardRoutes, ThePartialCarryBox) {
  AppSettings settings;
  RelaySettings relay = loadRelaySettings(settings);
  // One of the three forwarding flags on and two off is the mixed state that a single tick box can
  // show only as partially checked.
  relay.forwardFsq = true;
  relay.forwardAx1200 = false;
  relay.forwardHx48 = false;
  saveRelaySettings(settings, relay);
  FirstRunWizard w(nullptr, nullptr);
  auto* carry = named<QCheckBox>(w, "wizardService_relay");
  auto* state = named<QLabel>(w, "wizardStationStyleState");
  EXPECT_EQ(carry->checkState(), Qt::PartiallyChecked);
  named<QRadioButton>(w, "wizardStationStyle_careful")->click();
  EXPECT_EQ(carry->checkState(), Qt::Unchecked);
  EXPECT_EQ(state->text(), "Station style: Careful");
  // A box changed by hand after a style was picked makes the style custom but keeps its origin in
  // the text. Picking another style then sets the boxes afresh.
  named<QCheckBox>(w, "wizardService_station_autoreply")->click();
  EXPECT_EQ(state->text(), "Station style: Custom (based on Careful)");
  named<QRadioButton>(w, "wizardStationStyle_community")->click();
  EXPECT_EQ(carry->checkState(), Qt::Checked);
  named<QRadioButton>(w, "wizardStationStyle_keep")->click();
  // Going back to "keep" must bring back the mixed state from the saved flags, not the full tick
  // that the community style left on the box.
  EXPECT_EQ(carry->checkState(), Qt::PartiallyChecked);
  EXPECT_TRUE(state->isHidden());
}

TEST_F(FirstRunWizardRoutes, KeepMySettingsWritesOnlyTheTickedBox) {
  setCallsign("N0CALL");
  // Saved as false so that the click below ticks the box and the write shows up as a changed
  // value.
  AppSettings().setValue("station/mailbox", false);
  const auto before = iniText();
  auto w = openOnConnection(2);
  next(*w);
  ASSERT_EQ(w->currentId(), 2);
  EXPECT_TRUE(named<QRadioButton>(*w, "wizardStationStyle_keep")->isChecked());
  named<QCheckBox>(*w, "wizardService_station_mailbox")->click();
  nextToFinish(*w);
  finish(*w);
  const std::set<std::string> changed = changedKeys(before, iniText());
  EXPECT_TRUE(changed.count("station/mailbox"));
  // With "keep" selected the boxes that weren't touched must not be written, even with the values
  // they display.
  for (const char* key : {"station/autoreply", "relay/echo_for", "mail/accept_custody", "relay/forward_fsq"}) {
    EXPECT_FALSE(changed.count(key)) << key;
  }
}

// A radio already running CAT keying on a real rigctld owns the PTT: the
// wizard's serial test is refused and the rig is never keyed.
using FirstRunWizardRig = keldrin::test::RadioPageRigctld;

TEST_F(FirstRunWizardRig, TheRunningRadioKeepsThePtt) {
  setCallsign("Q9ABC");
  setIni("ptt/mode", 2);
  setIni("rig/backend", 2);
  setIni("rig/port", port_);
  // Gives serial keying a saved port name, so that a refusal further down is about the running
  // radio and not about a port that was not chosen.
  setIni("ptt/port", "/dev/ttyKELDRINTEST");
  EngineController engine;
  RadioPage page(&engine);
  pickCardsAndStart(page);
  ASSERT_TRUE(engine.running());
  FirstRunWizard w(&engine, nullptr);
  // Replaces the serial controller with one whose key function reports success without touching a
  // device. It has to be in place before the PTT test is clicked.
  w.serial_ptt_ = [](const tandrel::SerialPttController::Options& options) {
    return std::make_unique<tandrel::SerialPttController>(options, [](bool) { return true; });
  };
  w.show();
  typeInto(named<QLineEdit>(w, "wizardCallsign"), "q9abc");
  w.button(QWizard::NextButton)->click();
  choose(named<QComboBox>(w, "wizardConnection"), 0);
  auto* mode = named<QComboBox>(w, "wizardPttMode");
  EXPECT_EQ(mode->currentText(), "CAT — as set on the Radio page");
  EXPECT_EQ(named<QLabel>(w, "wizardPttTestResult")->text(),
            "Test PTT keys through the rig control set on the Radio page.");
  named<QPushButton>(w, "wizardPttTestButton")->click();
  EXPECT_EQ(named<QLabel>(w, "wizardPttTestResult")->text(), "Stop the radio first: it is using the PTT.");
  // The refusal must not depend on the method selected in the wizard: serial keying is turned down
  // too, although the running radio keys by CAT.
  choose(mode, 1);
  named<QPushButton>(w, "wizardPttTestButton")->click();
  EXPECT_EQ(named<QLabel>(w, "wizardPttTestResult")->text(), "Stop the radio first: it is using the PTT.");
  for (int i = 0; i < 5; ++i) {
    // The condition is never true, so this just runs the event loop for 100 ms. Five rounds watch
    // the rig for about half a second, enough to catch a key-down that was queued and not sent
    // during the click.
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(tandrel::test::dummy_rig_ptt(port_), false);
  }
  // Back to CAT before finishing, since Finish saves the selected mode and the check below expects
  // ptt/mode to be 2 as before.
  choose(mode, 2);
  for (int guard = 0; guard < 6 && w.currentId() != 4; ++guard) w.button(QWizard::NextButton)->click();
  w.button(QWizard::FinishButton)->click();
  EXPECT_TRUE(engine.running()) << "a radio the wizard did not start is left running";
  EXPECT_EQ(ini("ptt/mode").toInt(), 2);
  EXPECT_EQ(tandrel::test::dummy_rig_ptt(port_), false);
}

// CAT keying saved on the Radio page, the radio stopped: the wizard keys the
// rig through rigctld and reads it back; closed mid-test, it releases it.
TEST_F(FirstRunWizardRig, CatKeyingIsTestedWithTheRadioStopped) {
  setIni("ptt/mode", 2);
  setIni("rig/backend", 2);
  setIni("rig/port", port_);
  EngineController engine;
  QElapsedTimer closing;
  // Out of the wizard's scope: its end is not timed as the wizard's close.
  tandrel::test::DummyRigPttWatch watch(port_);
  {
    FirstRunWizard w(&engine, nullptr);
    w.show();
    typeInto(named<QLineEdit>(w, "wizardCallsign"), "q9abc");
    w.button(QWizard::NextButton)->click();
    choose(named<QComboBox>(w, "wizardConnection"), 0);
    auto* button = named<QPushButton>(w, "wizardPttTestButton");
    auto* result = named<QLabel>(w, "wizardPttTestResult");
    ASSERT_TRUE(button->isEnabled());
    button->click();
    // The text is read straight after the click: the test runs on in the background while the
    // event loop turns, and the button is enabled again when it is over.
    EXPECT_EQ(result->text(), "Testing PTT…");
    EXPECT_TRUE(spinUntil([&] { return watch.keyed_seen(); })) << "the rig was never keyed";
    ASSERT_TRUE(spinUntil([&] { return button->isEnabled(); }));
    EXPECT_EQ(result->text(), QStringLiteral("PTT keyed and released. The radio confirmed both. Keyed for 1.5 s on "
                                             "CAT through rigctld at 127.0.0.1:%1.")
                                  .arg(port_));
    EXPECT_EQ(tandrel::test::dummy_rig_ptt(port_), false);
    // The watch follows the rig on its own and may lag behind the button. Without this wait,
    // keyed_now() could still be true from the first test, and the wait after the second click
    // would pass before the rig was keyed again.
    ASSERT_TRUE(spinUntil([&] { return !watch.keyed_now(); }));
    button->click();
    ASSERT_TRUE(spinUntil([&] { return watch.keyed_now(); }));
    // Started once the rig is known to be keyed and as the last step in the scope, so it times the
    // wizard's destruction alone.
    closing.start();
  }
  // The hold is 1.5 s, so a close that takes under 1000 ms must have cut it short.
  EXPECT_LT(closing.elapsed(), 1000) << "the close waited out the hold";
  EXPECT_EQ(tandrel::test::dummy_rig_ptt(port_), false) << "the wizard went with the rig keyed";
}

}  // namespace

namespace {

// Types each identity into a new wizard and checks the preview, the problem text and whether Next
// is offered. An empty callsign blocks Next without a problem text, as nothing wrong has been
// typed yet. "N0CALL/P" in the callsign box is refused, while the same name made with the suffix
// choice is accepted: FSQ and HX48 then use N0CALL/P and AX1200 uses N0CALL.
TEST_F(FirstRunWizardRoutes, TheStationPageChecksTheIdentity) {
  const struct {
    const char* callsign;
    int ssid;
    bool withSuffix;
    const char* suffix;
    bool next;
    const char* preview;
    bool problem;
  } rows[] = {
      {"", 0, false, "", false, "", false},
      {"n0call", 0, false, "", true, "FSQ / HX48 / AX1200: N0CALL — one name on every waveform", false},
      {"N0CALL/P", 0, false, "", false, "FSQ / HX48 / AX1200: — — one name on every waveform", true},
      {"N0CALL", 7, false, "", true, "FSQ / HX48 / AX1200: N0CALL-7 — one name on every waveform", false},
      {"N0CALL", 0, true, "P", true, "FSQ / HX48: N0CALL/P        AX1200: N0CALL", false},
      {"N0CALL", 0, true, "P!", false, "FSQ / HX48: N0CALL/P!        AX1200: —", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.callsign);
    FirstRunWizard w(nullptr, nullptr);
    w.show();
    auto* callsign = named<QLineEdit>(w, "wizardCallsign");
    typeInto(callsign, QString::fromLatin1(row.callsign));
    choose(named<QComboBox>(w, "wizardAxSsid"), row.ssid);
    // The choice comes before the typing because it is what enables the suffix box; rows without
    // it have an empty suffix to type.
    if (row.withSuffix) named<QRadioButton>(w, "wizardFsqNameWithSuffix")->click();
    EXPECT_EQ(named<QLineEdit>(w, "wizardStationSuffix")->isEnabled(), row.withSuffix);
    typeInto(named<QLineEdit>(w, "wizardStationSuffix"), QString::fromLatin1(row.suffix));
    EXPECT_EQ(w.button(QWizard::NextButton)->isEnabled(), row.next);
    EXPECT_EQ(named<QLabel>(w, "wizardIdentityPreview")->text(), QString::fromUtf8(row.preview));
    EXPECT_EQ(!named<QLabel>(w, "wizardCallsignProblem")->text().isEmpty(), row.problem);
    // The preview shows n0call in capitals, but the box itself must not be rewritten under the
    // operator's cursor.
    EXPECT_EQ(callsign->text(), QString::fromLatin1(row.callsign)) << "the box keeps what was typed";
  }
}

// Covers the small building blocks shared by the pages. The heading and the button have no parent
// here, so the test deletes them; what is built under the stack page goes with it.
TEST(FirstRunWizardBlocks, HeadingDisclosureAndPageBody) {
  QLabel* heading = sectionHeading(QStringLiteral("A < B & C"));
  EXPECT_EQ(heading->text(), "<b>A &lt; B &amp; C</b>");
  delete heading;
  std::vector<bool> seen;
  QToolButton* button = disclosureButton(QStringLiteral("More"), QStringLiteral("more"), [&](bool on) {
    seen.push_back(on);
  });
  EXPECT_EQ(button->arrowType(), Qt::RightArrow);
  button->click();
  EXPECT_EQ(button->arrowType(), Qt::DownArrow);
  button->click();
  EXPECT_EQ(button->arrowType(), Qt::RightArrow);
  // Two entries for two clicks also show that building the button doesn't call back; the handler
  // gets the new state, open first and then closed.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  delete button;
  QWizardPage page;
  QWidget* body = pageBody(&page);
  auto* tall = new QWidget;
  tall->setMinimumHeight(900);
  auto* layout = new QVBoxLayout(body);
  layout->addWidget(tall);
  auto* scroll = page.findChild<QScrollArea*>(QStringLiteral("wizardPageScroll"));
  ASSERT_NE(scroll, nullptr);
  // A 900-pixel child must not raise the minimum height, or the wizard could not shrink on a small
  // screen. The size hint still asks for the full height, so scrolling is needed only where there
  // is no room.
  EXPECT_EQ(scroll->minimumSizeHint().height(), 409);
  EXPECT_GE(scroll->sizeHint().height(), 900);
}

}  // namespace
