// A running radio and the page: which changes make a restart pending, the
// busy-margin rebuild, the refusals of a start, the waveform switch and the
// PTT alarm.

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include "desktop/engine/hub/engine_controller.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"
#include "tests/support/direwolf_peer.h"

namespace {

using keldrin::test::RadioPageOnAir;
using namespace tandrel::desktop;

using RadioPageRestart = RadioPageOnAir;

// The default seams with a fake PTT line the test reads and sets.
EngineSeams fakeLineSeams(const std::shared_ptr<keldrin::test::FakePttController::State>& line) {
  // Starting from the defaults leaves every seam but the PTT one as it is in the program.
  EngineSeams seams = defaultEngineSeams();
  // The lambda holds its own share of the line's state, and each controller it makes gets the same
  // one. The test can therefore flip the line after the engine was built and started.
  seams.ptt = [line](const RadioConfig&, std::shared_ptr<tandrel::RigPttChannel>) {
    return std::make_unique<keldrin::test::FakePttController>(line);
  };
  return seams;
}

// Changes a settings widget the way the operator would, and puts it back.
void change(QWidget* w) {
  // The old value is stored on the widget itself, in the dynamic property "was", so changeBack
  // needs only the widget. A second change before changeBack would overwrite it.
  if (auto* combo = qobject_cast<QComboBox*>(w)) {
    combo->setProperty("was", combo->currentIndex());
    // Index 0 goes to 1 and any other index goes to 0, so a combo box with at least two entries
    // always ends on a different one.
    combo->setCurrentIndex(combo->currentIndex() == 0 ? 1 : 0);
  } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
    spin->setProperty("was", spin->value());
    // At the maximum the value wraps to the minimum. One more step would be clamped back to the
    // maximum, nothing would change, and the test would see no effect. With a range of 0 to 10 and
    // a step of 1, 4 becomes 5 and 10 becomes 0.
    spin->setValue(spin->value() < spin->maximum() ? spin->value() + spin->singleStep() : spin->minimum());
  } else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(w)) {
    dspin->setProperty("was", dspin->value());
    // The same wrap as for whole numbers. QDoubleSpinBox does not derive from QSpinBox, so it
    // needs a branch of its own.
    dspin->setValue(dspin->value() < dspin->maximum() ? dspin->value() + dspin->singleStep() : dspin->minimum());
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    edit->setProperty("was", edit->text());
    // Appending makes a different text even when the field was empty.
    edit->setText(edit->text() + QStringLiteral("X"));
  } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
    // A click flips the box, so no old value is stored: the second click in changeBack restores
    // it.
    box->click();
  }
}

// Must follow change() on the same widget. Without the stored property a combo box or spin box
// would go to 0 and a text field would become empty.
void changeBack(QWidget* w) {
  if (auto* combo = qobject_cast<QComboBox*>(w)) combo->setCurrentIndex(combo->property("was").toInt());
  if (auto* spin = qobject_cast<QSpinBox*>(w)) spin->setValue(spin->property("was").toInt());
  if (auto* dspin = qobject_cast<QDoubleSpinBox*>(w)) dspin->setValue(dspin->property("was").toDouble());
  if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->setText(edit->property("was").toString());
  if (auto* box = qobject_cast<QCheckBox*>(w)) box->click();
}

// The settings widget behind a start-time field, found as the operator
// finds it: by its name, or inside its card or fold.
QWidget* widgetFor(const RadioPage& page, const QString& field) {
  const auto byName = [&page](const char* name) { return page.findChild<QWidget*>(QLatin1String(name)); };
  // For spin boxes reached through their fold: takes the one at the given position under the
  // toggle's parent. A missing toggle or a position past the end gives null, which the caller
  // reports with the field's name. The position depends on the order of the boxes in the fold.
  const auto inFold = [&page](const char* toggle, int at) -> QWidget* {
    auto* button = page.findChild<QToolButton*>(QLatin1String(toggle));
    if (!button) return nullptr;
    const auto boxes = button->parentWidget()->findChildren<QSpinBox*>();
    return at < boxes.size() ? boxes.at(at) : nullptr;
  };
  // The whole table is built on every call, whichever field is asked for, so the error correction
  // row must exist on the page even for other fields. Two fields may share a widget:
  // rx_preemphasis and adaptive_rx_emphasis both come from rxEmphasisCombo.
  const std::pair<const char*, QWidget*> table[] = {
      {"ax_aprs_coexistence", byName("axNetworkProfile")},
      {"ax_destination_address", byName("axDestinationAddress")},
      {"ax_digipeater_path", byName("axDigipeaterPath")},
      {"ax_protocol_preference", byName("axChatFormat")},
      {"ax_fec_data_blocks", byName("axFileErrorCorrectionRow")->findChildren<QSpinBox*>().value(0)},
      {"ax_fec_parity_blocks", byName("axFileErrorCorrectionRow")->findChildren<QSpinBox*>().value(1)},
      {"ax_link_kind", byName("axLinkKind")},
      {"ax_kiss_handover_allowance_ms", byName("axKissAllowance")},
      {"ax_kiss_port", byName("axKissPort")},
      {"ax_file_window", byName("axFileWindow")},
      {"ax_clear_guard_ms", byName("axClearGuard")},
      {"ax_response_timeout_ms", byName("axResponseTimeout")},
      {"hx_acquisition", byName("hx48AcquisitionCombo")},
      {"hx_adaptive_rx_equalization", byName("hx48AdaptiveCheck")},
      {"hx_dcd_open_margin_db", byName("hx48DcdMarginSpin")},
      {"hx_transmit_turnaround_ms", byName("hx48TurnaroundSpin")},
      {"hx_transmit_amplitude", byName("hx48TransmitLevelSpin")},
      {"hx_vox_audio_lead_ms", byName("hx48VoxLeadSpin")},
      {"rx_profile", byName("rxProfileCombo")},
      {"rx_preemphasis", byName("rxEmphasisCombo")},
      {"rx_preemphasis_corner_hz", inFold("moreOptionsEmphasis", 0)},
      {"adaptive_rx_emphasis", byName("rxEmphasisCombo")},
      {"payload_crc", byName("payloadCrcCombo")},
      {"whole_channel_wait_seconds", byName("wholeChannelWaitCombo")},
      {"max_heads", byName("maxHeadsCombo")},
      {"other_waveforms", byName("otherWaveformsCombo")},
      {"fsq_listener_fast", byName("fsqListenerOnFmCombo")},
      {"fsq_listener_mode", byName("fsqListenerModeCombo")},
  };
  for (const auto& [name, widget] : table) {
    if (field == QLatin1String(name)) return widget;
  }
  // A field without a row ends here, and the test that asked then fails with that field's name.
  return nullptr;
}

// Walks the start-time fields one at a time with the radio running. Each is put back before the
// next is touched, so a pending restart can only come from the field under test.
TEST_F(RadioPageRestart, EachStartTimeFieldMakesARestartPendingAndItsOldValueClearsIt) {
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  std::vector<bool> emitted;
  // Connected before the start, so a signal sent during the start would be counted too and upset
  // the total at the end.
  QObject::connect(&page, &RadioPage::restartPendingChanged, [&emitted](bool on) { emitted.push_back(on); });
  pickCardsAndStart(page);
  ASSERT_TRUE(engine.running());
  ASSERT_FALSE(page.restartPending());
  // The names come from the program's own view of a configuration, not from a list in the test. A
  // new start-time field breaks the count of 28 until it gets a row in widgetFor.
  const QStringList fields = startTimeView(RadioConfig{}).keys();
  ASSERT_EQ(fields.size(), 28);
  for (const QString& field : fields) {
    QWidget* widget = widgetFor(page, field);
    ASSERT_NE(widget, nullptr) << field.toStdString();
    change(widget);
    EXPECT_TRUE(page.restartPending()) << field.toStdString();
    changeBack(widget);
    EXPECT_FALSE(page.restartPending()) << field.toStdString();
  }
  // 28 fields with one true and one false each make 56. A larger number would mean a signal that
  // repeats an answer already given.
  EXPECT_EQ(emitted.size(), 56u) << "one signal for each change of the answer";
}

TEST_F(RadioPageRestart, LiveSettingsNeverMakeARestartPending) {
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  pickCardsAndStart(page);
  ASSERT_TRUE(engine.running());
  // The keying combo box is not looked up by name. It is the first one under the grandparent of
  // the fold's toggle, so moving the toggle in the layout can make this find another box or none.
  const auto keying = named<QToolButton>(page, "moreOptionsKeying")->parentWidget()->parentWidget();
  QWidget* live[] = {named<QWidget>(page, "hx48ModeCombo"),  named<QWidget>(page, "hx48FecCombo"),
                     keying->findChildren<QComboBox*>().value(0), named<QWidget>(page, "rigBackendCombo"),
                     named<QWidget>(page, "audioInputCombo"), named<QWidget>(page, "fsqBusyMargin"),
                     named<QWidget>(page, "txDriveFsqSlider"),  named<QWidget>(page, "radioBandClaimCombo")};
  // Nothing is put back here, so each check also covers the changes made before it.
  for (QWidget* w : live) {
    ASSERT_NE(w, nullptr);
    change(w);
    EXPECT_FALSE(page.restartPending()) << w->objectName().toStdString();
  }
}

TEST_F(RadioPageRestart, ABurstOfBusyMarginChangesRebuildsOnceWithTheLast) {
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  pickCardsAndStart(page);
  ASSERT_TRUE(engine.running());
  int starts = 0;
  QObject::connect(&engine, &EngineController::started, [&starts] { ++starts; });
  auto* margin = named<QDoubleSpinBox>(page, "fsqBusyMargin");
  // The setting is saved at each change, but the rebuild waits for the timer, which is why the
  // file already holds 8 while no start has been counted.
  for (double value : {4.0, 5.0, 6.0, 7.0, 8.0}) margin->setValue(value);
  EXPECT_EQ(ini("radio/squelch").toDouble(), 8.0);
  auto* timer = page.findChild<QTimer*>("squelchTimer");
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(timer->isActive());
  EXPECT_EQ(starts, 0) << "nothing before the wait is over";
  // Cuts the wait to nothing, so the test does not depend on how long the page really waits.
  timer->setInterval(0);
  timer->start();
  // Both conditions are needed: the timer must have run out and the engine must have reported its
  // new start.
  ASSERT_TRUE(spinUntil([&] { return !timer->isActive() && starts > 0; }));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(engine.running());
  EXPECT_EQ(engine.runningConfig().squelch, 8.0);
  // The rebuild must keep the card the radio was started on, not just take over the new margin.
  EXPECT_EQ(engine.runningConfig().inputDeviceKey, "keldrin_rig_in (ALSA)");

  // Two changes that end on the running value of 8. The timer still runs, and the comparison has
  // to happen when it fires.
  margin->setValue(9.0);
  margin->setValue(8.0);  // back to the running value before the wait ends
  timer->setInterval(0);
  timer->start();
  spinUntil([&] { return !timer->isActive(); });
  // Gives a start that was still queued the chance to arrive before the count is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(starts, 1) << "no rebuild for the running value";
}

TEST_F(RadioPageRestart, BusyMarginWhileStoppedOnlySaves) {
  EngineController engine;
  RadioPage page(&engine);
  named<QDoubleSpinBox>(page, "fsqBusyMargin")->setValue(6.5);
  EXPECT_EQ(ini("radio/squelch").toDouble(), 6.5);
  // While stopped the timer is not even created, so there is nothing that could start the radio
  // later.
  EXPECT_EQ(page.findChild<QTimer*>("squelchTimer"), nullptr);
}

// One case of the start test. An empty callsign or inputKey leaves that setting alone, and an
// empty status skips the check of the text. The name becomes part of the test's name, so it may
// hold only letters and digits.
struct Refusal {
  const char* name;
  const char* callsign;
  const char* inputKey;  // a saved card that is not connected, or empty
  bool kissTnc;
  bool starts;
  const char* status;
};

class RadioPageStartRefusal : public RadioPageOnAir, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RadioPageStartRefusal, RefusedOrStarted) {
  const Refusal& c = GetParam();
  // All settings are written before the engine and the page exist, so the page finds them as it
  // would at a program start.
  if (*c.callsign) setCallsign(c.callsign);
  if (*c.inputKey) {
    setIni("radio/input", 5);
    setIni("radio/input_name", QString::fromUtf8(c.inputKey));
  }
  if (c.kissTnc) {
    setIni("radio/provider_id", "external.kiss.tcp");
    // Nothing is set up to listen on this port: the start must succeed without a TNC answering.
    setIni("ax1200/tcp/port", keldrin::test::free_tcp_port());
  }
  EngineController engine;
  RadioPage page(&engine);
  named<QPushButton>(page, "startButton")->click();
  EXPECT_EQ(engine.running(), c.starts);
  if (*c.status) {
    EXPECT_EQ(named<QLabel>(page, "radioStatus")->text(), QString::fromUtf8(c.status));
  }
  if (c.kissTnc) {
    // The saved card number was 5. That it does not show up here proves that the missing card was
    // left out of the running configuration.
    EXPECT_EQ(engine.runningConfig().inputDevice, -3);
    EXPECT_EQ(engine.stream(), nullptr) << "a KISS TNC needs no sound card";
  }
  // The Live status tab gives the same reason as the line beside Start, but under "Stopped."
  // instead of "Could not start:". It is filled by updateHealth, hence the call.
  if (!c.starts && *c.inputKey) {
    page.updateHealth();
    EXPECT_EQ(named<QLabel>(page, "liveAudioPath")->text(),
              "Stopped.\nAudio input 'Gone card' isn't connected. Plug it in or choose another card on the Radio page.");
  }
}

// The last two cases have the same missing card and differ only in the KISS TNC, so together they
// show that the card matters only when the radio needs it. The lambda turns each case's name into
// the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    RadioPage, RadioPageStartRefusal,
    ::testing::Values(
        Refusal{"NoCallsign", "", "", false, false, "Could not start: set your callsign in Settings first."},
        Refusal{"CardNotConnected", "Q9ABC", "Gone card (ALSA)", false, false,
                "Could not start: Audio input 'Gone card' isn't connected. Plug it in or choose another card on the "
                "Radio page."},
        Refusal{"CardNotNeededByAKissTnc", "Q9ABC", "Gone card (ALSA)", true, true, "Running AX1200 - packet channel active."}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A TNC port written into tandrel.ini by hand that no socket can reach (0,
// past the range, more digits than a number holds, not a number): the start
// is refused naming that port as written, not some other cause, until the
// operator sets one.
TEST_F(RadioPageOnAir, ATncPortNoSocketCanReachInTheFileRefusesTheStartNamingItAsWritten) {
  for (const char* written : {"0", "70000", "12345678901234567890", "eighty"}) {
    SCOPED_TRACE(written);
    setCallsign("Q9ABC");
    setIni("radio/provider_id", "external.kiss.tcp");
    // Written as text, since the refusal has to repeat what is in the file. A number read and
    // printed again would lose "eighty" and the twenty digits.
    setIni("ax1200/tcp/port", written);
    EngineController engine;
    RadioPage page(&engine);
    named<QPushButton>(page, "startButton")->click();
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(named<QLabel>(page, "radioStatus")->text(),
              QStringLiteral("Could not start: The TNC port %1 is not valid: a TCP port is a number from 1 to 65535.")
                  .arg(QLatin1String(written)));
    const quint16 port = keldrin::test::free_tcp_port();
    // The same page recovers: setting the port in its box is enough, with no need to build the
    // page again.
    named<QSpinBox>(page, "axTcpPort")->setValue(port);
    named<QPushButton>(page, "startButton")->click();
    EXPECT_TRUE(engine.running());
    EXPECT_EQ(engine.runningConfig().tcpPort, port);
    engine.stop();
  }
}

// Answers the question first with No, then with Yes. After No nothing may have moved: not the
// buttons, the running configuration, the saved setting or the signal count.
TEST_F(RadioPageRestart, SwitchingWaveformWhileRunningAsksFirst) {
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  int changes = 0;
  QObject::connect(&page, &RadioPage::technologyChanged, [&changes] { ++changes; });
  pickCardsAndStart(page);
  ASSERT_TRUE(engine.running());
  answer_ = QMessageBox::No;
  named<QPushButton>(page, "ax1200TechnologyButton")->click();
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0], "Stop and switch waveform | Stop FSQ and restart with AX1200?");
  // The click itself checks the AX1200 button before the question is answered, so the page has to
  // move the check back to FSQ.
  EXPECT_TRUE(named<QPushButton>(page, "fsqTechnologyButton")->isChecked());
  EXPECT_EQ(engine.runningConfig().technology, RadioTechnology::Fsq);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(ini("radio/technology").toInt(), 0);
  answer_ = QMessageBox::Yes;
  named<QPushButton>(page, "ax1200TechnologyButton")->click();
  // Still one signal in all: the refused switch sent none and the accepted one sent a single
  // signal.
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(engine.running());
  EXPECT_EQ(engine.runningConfig().technology, RadioTechnology::Ax1200);
  EXPECT_EQ(ini("radio/technology").toInt(), 1);
  EXPECT_EQ(named<QLabel>(page, "radioStatus")->text(), "Running AX1200 - packet channel active.");
}

// The Live status refresh runs only while the page is shown: a page put
// behind another stops its timer at the next tick, leaves its rows as they
// were, and shows the engine's state at once when it comes back, its timer
// running again.
TEST_F(RadioPageRestart, AHiddenPageTakesNoHealthTicksAndCatchesUpWhenShown) {
  setCallsign("Q9ABC");
  auto line = std::make_shared<keldrin::test::FakePttController::State>();
  EngineController engine(fakeLineSeams(line));
  QStackedWidget stack;
  // The stack becomes the page's parent and deletes it. It is declared after the engine and so
  // destroyed before it, which means the page goes while its engine still exists.
  auto* page = new RadioPage(&engine);
  auto* other = new QWidget;
  stack.addWidget(page);
  stack.addWidget(other);
  stack.show();
  pickCardsAndStart(*page);
  ASSERT_TRUE(engine.running());
  QTimer* health = nullptr;
  // The timer has no name to look for, so it is recognised by its interval of 200 ms among the
  // page's direct children. Changing the interval in the page means changing it here.
  for (QTimer* t : page->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
    if (t->interval() == 200) health = t;
  ASSERT_NE(health, nullptr);
  auto* clear = named<QPushButton>(*page, "clearPttAlarmButton");
  EXPECT_TRUE(health->isActive());
  EXPECT_TRUE(clear->isHidden());

  // Hidden, the tick stops the timer and changes nothing.
  stack.setCurrentWidget(other);
  ASSERT_FALSE(page->isVisible());
  line->unknown = true;
  // The engine notices the alarm without the page's help, so the page now lags behind it. That gap
  // is what the rest of the test is about.
  ASSERT_TRUE(engine.pttAlarmActive());
  // Fires the timer's signal by hand, so exactly one tick happens and no time has to pass.
  ASSERT_TRUE(QMetaObject::invokeMethod(health, "timeout"));
  EXPECT_FALSE(health->isActive());
  EXPECT_TRUE(clear->isHidden());

  // Shown again: the alarm the engine now has is on the page at once.
  stack.setCurrentWidget(page);
  // No tick and no event loop run in between: showing the page must itself restart the timer and
  // refresh the rows.
  EXPECT_TRUE(health->isActive());
  EXPECT_FALSE(clear->isHidden());
  engine.stop();
}

TEST_F(RadioPageRestart, ThePttAlarmIsClearedOnlyOnYes) {
  setCallsign("Q9ABC");
  auto line = std::make_shared<keldrin::test::FakePttController::State>();
  EngineController engine(fakeLineSeams(line));
  RadioPage page(&engine);
  page.show();
  pickCardsAndStart(page);
  ASSERT_TRUE(engine.running());
  line->unknown = true;
  page.updateHealth();
  auto* clear = named<QPushButton>(page, "clearPttAlarmButton");
  // isHidden() looks at the button's own state. isVisible() would also depend on which tab is in
  // front.
  EXPECT_FALSE(clear->isHidden());
  EXPECT_FALSE(named<QPushButton>(page, "radioPttAlarmButton")->isHidden());
  EXPECT_TRUE(named<QLabel>(page, "livePttState")->text().endsWith("\nSTATE UNKNOWN - check the radio"));
  EXPECT_TRUE(named<QLabel>(page, "radioStatusStrip")->text().startsWith(
      "<span style=\"color:#e05c5c\"><b>⚠ PTT release not confirmed</b></span>"));
  answer_ = QMessageBox::No;
  // The line still reads unknown and the answer is No, so the alarm must stay.
  clear->click();
  EXPECT_TRUE(engine.pttAlarmActive());
  // Set before the Yes because a line that reads unknown raises the alarm, as the first part of
  // this test shows.
  line->unknown = false;  // the line reads known again, but only the operator clears the latch
  answer_ = QMessageBox::Yes;
  clear->click();
  EXPECT_FALSE(engine.pttAlarmActive());
  EXPECT_EQ(questions_.size(), 2u);
  // Checked without another updateHealth: the page has to hide the button as part of clearing the
  // alarm.
  EXPECT_TRUE(clear->isHidden());
}

}  // namespace

namespace {

// The changed field is never put back, so the page still differs from the configuration the radio
// was started with. The pending restart must end because of the stop, not because the values match
// again.
TEST_F(RadioPageRestart, AProfileSwitchWhileStoppedClearsAPendingRestart) {
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  std::vector<bool> emitted;
  QObject::connect(&page, &RadioPage::restartPendingChanged, [&emitted](bool on) { emitted.push_back(on); });
  pickCardsAndStart(page);
  ASSERT_TRUE(engine.running());
  change(named<QWidget>(page, "axDigipeaterPath"));
  ASSERT_TRUE(page.restartPending());
  named<QPushButton>(page, "startButton")->click();
  EXPECT_FALSE(engine.running());
  EXPECT_FALSE(page.restartPending()) << "a stop outside a restart ends the pending restart";
  page.reloadForProfile();
  EXPECT_FALSE(page.restartPending());
  // Exactly one pair of signals: neither the stop nor the profile reload may repeat the answer
  // false.
  EXPECT_EQ(emitted, (std::vector<bool>{true, false}));
}

// The counterpart of the stop by hand: here the radio stops as part of a restart that then fails,
// and the restart stays pending because the change has still not taken effect.
TEST_F(RadioPageRestart, ARestartThatCannotStartStaysPending) {
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  pickCardsAndStart(page);
  ASSERT_TRUE(engine.running());
  change(named<QWidget>(page, "axDigipeaterPath"));
  ASSERT_TRUE(page.restartPending());
  // The card the radio runs on is gone by the time of the restart.
  keldrin::test::fakeAudioDevices() = {keldrin::test::audioDevice(0, "Other", "ALSA", 1, 1)};
  AudioDeviceScanScope::setListerForTest(&keldrin::test::listFakeAudioDevices);
  // The result is the reason for the failure, the same text the status line shows. The radio is
  // not brought back with its old settings.
  const QString why = page.applyPendingRestart();
  EXPECT_FALSE(engine.running());
  EXPECT_TRUE(page.restartPending());
  EXPECT_EQ(why, named<QLabel>(page, "radioStatus")->text());
  EXPECT_TRUE(why.startsWith("Could not start: Audio input 'keldrin_rig_in' isn't connected.")) << why.toStdString();
}

}  // namespace

namespace {

TEST_F(RadioPageRestart, TheHx48SpeedReachesTheRunningReceiverAtOnce) {
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  pickCardsAndStart(page);
  ASSERT_TRUE(engine.running());
  ASSERT_NE(engine.rxHx(), nullptr) << "HX48 listens beside FSQ";
  // Both selectors are changed with the radio running and no start in between. The running
  // configuration must follow directly, and the choice is saved too.
  choose(named<QComboBox>(page, "hx48ModeCombo"), 2);
  choose(named<QComboBox>(page, "hx48FecCombo"), 3);
  EXPECT_EQ(engine.runningConfig().hx48Profile,
            (tandrel::Hx48ChannelProfile{tandrel::Hx48Mode::b1600, tandrel::Hx48Fec::F3}));
  EXPECT_EQ(ini("hx48/mode").toInt(), 2);
  EXPECT_EQ(ini("hx48/fec").toInt(), 3);
  EXPECT_FALSE(page.restartPending());
  // The top bar's change comes back through the hub's signal.
  setIni("hx48/mode", 5);
  setIni("hx48/fec", 1);
  page.reloadHx48Selectors();
  EXPECT_EQ(named<QComboBox>(page, "hx48ModeCombo")->currentText(), "HX48-FM 2200");
  EXPECT_EQ(named<QComboBox>(page, "hx48FecCombo")->currentData().toInt(), 1);
  // The selectors now show 2200 while the receiver keeps b1600. If the reload passed its values
  // on, a change announced by the hub would be sent back to it as a new request.
  EXPECT_EQ(engine.runningConfig().hx48Profile.mode, tandrel::Hx48Mode::b1600) << "a reload asks the hub nothing";
}

}  // namespace
