// The Settings page's cards: identity previews, station styles, the
// relaying card that applies at once, groups, known callsigns, alerts, and
// the readers the page shares with the rest of the program.

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "desktop/diagnostics/update_check.h"
#include "desktop/pages/common/file_settings.h"
#include "desktop/profile/airtime_settings.h"
#include "desktop/profile/settings_readers.h"
#include "desktop/profile/ui_text_size.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/pages/settings/settings_page_support.h"

namespace {

using namespace keldrin::test;
using namespace tandrel::desktop;
using tandrel::KnownCallsignEntry;
using tandrel::KnownCallsignSource;
using tandrel::platform::AudioDeviceInfo;

// Looks a button up by its exact visible caption, because the card buttons are told apart by text
// here and not by object name. The first match wins, and nullptr comes back when no caption fits,
// so a reworded button has to be reworded in these tests too. The page keeps ownership of the
// button.
QPushButton* cardButton(QWidget* page, const QString& text) {
  for (QPushButton* button : page->findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

// Reads each stored value twice, once as a yes/no setting with default true and once as a whole
// number with default 7 and range 0 to 50. The same text can therefore be good for one reader and
// noted by the other.
TEST(SettingsPageReaders, ByTypeTheDefaultAndANote) {
  QTemporaryDir dir;
  QSettings s(dir.filePath("t.ini"), QSettings::IniFormat);
  struct Case {
    // An invalid QVariant stands for a key that was never written.
    QVariant stored;
    bool asBool;
    int asInt;
    bool noted;
  };
  // Traced by value: "yes" is no known yes/no word and no number, so it gives the defaults true
  // and 7. "12" gives the default true but the number 12. "-3" is raised to 0 and "99" cut to 50,
  // the ends of the range. " 5 " is read as 5 despite its spaces, while "1.5" is not whole and
  // gives 7.
  const std::vector<Case> cases = {
      {QVariant(), true, 7, false},  {"true", true, 7, true},   {"false", false, 7, true}, {"1", true, 1, false},
      {"0", false, 0, false},        {"yes", true, 7, true},    {"12", true, 12, true},    {"-3", true, 0, true},
      {"99", true, 50, true},        {" 5 ", true, 5, true},    {"1.5", true, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.toString().toStdString());
    // One ini file serves all the cases, so it is emptied first; otherwise the previous case's
    // value would still be there.
    s.clear();
    if (c.stored.isValid()) s.setValue("k/v", c.stored);
    // Separate lists keep a note from the yes/no reader from being taken for one from the number
    // reader.
    SettingsValueNotes boolNotes, intNotes;
    EXPECT_EQ(readSettingBool(s, "k/v", true, &boolNotes), c.asBool);
    EXPECT_EQ(readSettingInt(s, "k/v", 7, 0, 50, &intNotes), c.asInt);
    const bool boolNoted = !boolNotes.empty();
    // Four exact spellings, or no value at all, pass without a note. Whatever else is stored has
    // to leave one, even where the default happens to suit.
    const bool knownBool = !c.stored.isValid() || QStringList{"true", "false", "1", "0"}.contains(c.stored.toString());
    EXPECT_EQ(boolNoted, !knownBool);
    if (c.noted && !intNotes.empty()) {
      EXPECT_EQ(intNotes.front().key, "k/v");
    }
  }
  s.setValue("k/w", "loud");
  SettingsValueNotes notes;
  EXPECT_EQ(readSettingWord(s, "k/w", "normal", {"normal", "large"}, &notes), "normal");
  ASSERT_EQ(notes.size(), 1u);
  // A note holds the key, the text that was stored and the value used in its place, which is what
  // the sentence below is built from.
  EXPECT_EQ(notes.front(), (SettingsValueNote{"k/w", "loud", "normal"}));
  EXPECT_EQ(settingsValueNotesText(notes), "k/w: “loud” shows as normal");
  // An allowed word is returned as stored, and the call also shows that the notes argument may be
  // left out.
  s.setValue("k/w", "large");
  EXPECT_EQ(readSettingWord(s, "k/w", "normal", {"normal", "large"}), "large");
}

// File settings live under two prefixes, the newer "files/" and the older "ax1200/". Loading takes
// the newer key when both exist, falls back to the older one, and then brings the number into its
// range.
TEST(SettingsPageFileSettings, NewerKeysOlderKeysAndRanges) {
  struct Case {
    const char* name;
    std::map<QString, QVariant> stored;
    FileSettings expected;
  };
  // In the expected braces the first value is whether files are received, the second the incoming
  // quota, the third the outgoing quota, the fifth the incoming limit per sender and the sixth the
  // outgoing file limit. In "ranges", 0 per sender becomes 1 and a quota of 10000 becomes 4096,
  // while 50 outgoing files from the older key stand. The per-sender limit stops at 32, and "lots"
  // gives the default 64.
  const std::vector<Case> cases = {
      {"defaults", {}, {true, 64, 64, 16, 4, 16}},
      {"older key", {{"ax1200/incoming_quota_mib", 200}}, {true, 200, 64, 16, 4, 16}},
      {"newer wins", {{"files/receive", false}, {"ax1200/receive_files", true}}, {false, 64, 64, 16, 4, 16}},
      {"ranges",
       {{"files/max_incoming_per_sender", 0}, {"files/incoming_quota_mib", 10000}, {"ax1200/max_outgoing_files", 50}},
       {true, 4096, 64, 16, 1, 50}},
      {"per sender above 32", {{"files/max_incoming_per_sender", 50}}, {true, 64, 64, 16, 32, 16}},
      {"not a number", {{"files/outgoing_quota_mib", "lots"}}, {true, 64, 64, 16, 4, 16}},
  };
  for (const Case& c : cases) {
    // A new folder for each case means no key from an earlier case can be picked up as an older or
    // newer value.
    QTemporaryDir dir;
    QSettings s(dir.filePath("t.ini"), QSettings::IniFormat);
    for (const auto& [key, value] : c.stored) s.setValue(key, value);
    EXPECT_EQ(loadFileSettings(s), c.expected) << c.name;
  }
  QTemporaryDir dir;
  QSettings s(dir.filePath("t.ini"), QSettings::IniFormat);
  // Saving writes both prefixes, so a reader of either one sees the same numbers.
  saveFileSettings(s, {false, 10, 20, 3, 2, 5});
  for (const char* prefix : {"files", "ax1200"}) {
    EXPECT_EQ(s.value(QString(prefix) + "/outgoing_quota_mib").toInt(), 20) << prefix;
    EXPECT_EQ(s.value(QString(prefix) + "/max_outgoing_files").toInt(), 5) << prefix;
  }
  // The receive switch has a different name under each prefix, so it can't be checked in the loop
  // above.
  EXPECT_FALSE(s.value("files/receive").toBool());
  EXPECT_FALSE(s.value("ax1200/receive_files").toBool());
}

// The AX1200 and FSQ lists are joined into one, AX1200 first, in lower case and without repeats.
// "@Net1, #wx" with "@net1;@club" gives @net1 once, then #wx and @club. Lists of nothing but
// separators give no groups, and a word without @ or # is still returned, so this reader doesn't
// judge addresses.
TEST(SettingsPageFileSettings, SubscribedGroupsFromBothLists) {
  struct Case {
    const char* ax;
    const char* fsq;
    QStringList expected;
  };
  const std::vector<Case> cases = {
      {"@Net1, #wx", "@net1;@club", {"@net1", "#wx", "@club"}},
      {"", "", {}},
      {" ,; ", "\n", {}},
      {"emcomm", "", {"emcomm"}},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    QSettings s(dir.filePath("t.ini"), QSettings::IniFormat);
    s.setValue("ax1200/subscribed_groups", c.ax);
    s.setValue("fsq/subscribed_groups", c.fsq);
    EXPECT_EQ(loadSubscribedGroups(s), c.expected) << c.ax;
  }
}

// Three devices whose indexes 3, 4 and 5 are not their places in the list, so code that mixes up
// the two is caught. The microphone only records. The cable is copied from it and turned into an
// output, and the speakers are copied from the cable, so they are an output as well. The angle
// brackets in the names are there for the escaping checks.
std::vector<AudioDeviceInfo> cardDevices() {
  AudioDeviceInfo mic;
  mic.index = 3;
  mic.name = "USB Codec";
  mic.host_api = "ALSA";
  mic.max_input_channels = 1;
  AudioDeviceInfo cable = mic;
  cable.index = 4;
  cable.name = "Cable <A>";
  cable.max_input_channels = 0;
  cable.max_output_channels = 2;
  AudioDeviceInfo speakers = cable;
  speakers.index = 5;
  speakers.name = "Speakers <Front>";
  return {mic, cable, speakers};
}

// A saved device is an index plus a name in the form "name (host API)". When a name is stored it
// decides, since indexes can move when cards are plugged in or out; a bare index counts only while
// it belongs to a device of the right direction.
TEST(SettingsPageAlertRouting, SavedDevicesFoundAgain) {
  struct Case {
    const char* name;
    std::map<QString, QVariant> stored;
    // False hands the function an empty device list.
    bool devices;
    // Order: alert device, radio input, radio output. Here -1 is the default and -2 silent or
    // none.
    AlertRouting expected;
  };
  // Index 3 stored with the speakers' name resolves to 5, where the speakers are now. Index 4
  // stored with a name that is gone gives -1, although the cable sits at 4. A bare 3 is the
  // microphone, which can't play, so it gives -1 too. The choice -2 names no device and so
  // survives even an empty list.
  const std::vector<Case> cases = {
      {"nothing stored", {}, true, {-1, -1, -1}},
      {"moved card found by its key",
       {{"station/alert_device", 3}, {"station/alert_device_name", "Speakers <Front> (ALSA)"}}, true, {5, -1, -1}},
      {"named card unplugged: default, not whatever took its index",
       {{"station/alert_device", 4}, {"station/alert_device_name", "Gone (ALSA)"}}, true, {-1, -1, -1}},
      {"index without a name", {{"station/alert_device", 4}}, true, {4, -1, -1}},
      {"index without a name, not an output", {{"station/alert_device", 3}}, true, {-1, -1, -1}},
      {"silent", {{"station/alert_device", -2}}, true, {-2, -1, -1}},
      {"radio input -3 by its name", {{"radio/input", -3}, {"radio/input_name", "USB Codec (ALSA)"}}, true,
       {-1, 3, -1}},
      {"radio input -3 gone", {{"radio/input", -3}, {"radio/input_name", "Gone (ALSA)"}}, true, {-1, -1, -1}},
      {"radio output none kept", {{"radio/output", -2}}, true, {-1, -1, -2}},
      {"no devices at all", {{"station/alert_device", 5}, {"radio/input", 3}, {"radio/output", -2}}, false,
       {-1, -1, -2}},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    QSettings s(dir.filePath("t.ini"), QSettings::IniFormat);
    for (const auto& [key, value] : c.stored) s.setValue(key, value);
    const AlertRouting got = alertRoutingIn(s, c.devices ? cardDevices() : std::vector<AudioDeviceInfo>{});
    EXPECT_EQ(got.alertDevice, c.expected.alertDevice) << c.name;
    EXPECT_EQ(got.radioInput, c.expected.radioInput) << c.name;
    EXPECT_EQ(got.radioOutput, c.expected.radioOutput) << c.name;
  }
}

// GoogleTest makes a new fixture for each test, so each starts with its own scratch settings. The
// tests create their pages as locals, which are destroyed before the scratch is.
class SettingsPageCards : public ::testing::Test {
 protected:
  SettingsScratch scratch;
};

TEST_F(SettingsPageCards, AlertListNoteAndSave) {
  // The fake device list has to be in place before the page is built, because the combo is checked
  // straight after construction and no rescan is asked for.
  AudioDeviceScanScope::setListerForTest(&cardDevices);
  // Microphone 3 listens and cable 4 transmits. The alert note compares the alert choice with
  // these two.
  scratch.store({{"radio/input", 3}, {"radio/output", 4}});
  SettingsPage page;
  auto* combo = settingsChild<QComboBox>(&page, "alertDeviceCombo");
  ASSERT_EQ(combo->count(), 4);  // default, silent, the two outputs
  EXPECT_EQ(combo->itemText(2), "[4] Cable <A> (ALSA)");
  EXPECT_EQ(combo->itemText(3), "[5] Speakers <Front> (ALSA)");
  const auto* note = settingsChild<QLabel>(&page, "cardNote");
  (void)note;
  QLabel* alertNote = nullptr;
  // Several labels share the name "cardNote", so the right one is known by its wording. Two
  // wordings are accepted because the text depends on the device chosen at the time.
  for (QLabel* label : page.findChildren<QLabel*>("cardNote")) {
    if (label->text().contains("Alert sounds") || label->text().contains("This is the device")) alertNote = label;
  }
  ASSERT_NE(alertNote, nullptr);
  // Device 4 is the stored radio output, so alerts sent there would go out on the air, and the
  // note has to open with the warning.
  ASSERT_TRUE(chooseData(combo, 4));
  EXPECT_TRUE(alertNote->text().startsWith("<b>This is the device that carries your transmit audio.</b>"));
  ASSERT_TRUE(chooseData(combo, 5));
  // Device names reach rich text escaped.
  EXPECT_TRUE(alertNote->text().contains("The radio is using <b>USB Codec</b> to listen and <b>Cable &lt;A&gt;</b>"))
      << alertNote->text().toStdString();
  page.save();
  EXPECT_EQ(scratch.stored("station/alert_device").toInt(), 5);
  // The name is saved beside the index in the same form that alertRoutingIn() matches, which lets
  // a card be found again after its index has moved.
  EXPECT_EQ(scratch.stored("station/alert_device_name").toString(), "Speakers <Front> (ALSA)");
  // Going back to the default has to clear the saved name as well, or the old card's name would
  // stay behind and go on deciding.
  ASSERT_TRUE(chooseData(combo, -1));
  page.save();
  EXPECT_EQ(scratch.stored("station/alert_device").toInt(), -1);
  EXPECT_EQ(scratch.stored("station/alert_device_name").toString(), "");
  // The default's warning names the system the station runs on.
  EXPECT_TRUE(alertNote->text().startsWith("Alert sounds do not go through the radio's sound card."));
#ifndef Q_OS_WIN
  EXPECT_FALSE(alertNote->text().contains("Windows")) << alertNote->text().toStdString();
  EXPECT_TRUE(alertNote->text().contains("the desktop's sound server")) << alertNote->text().toStdString();
#endif
}

// The callsign and suffix boxes show what is typed in capitals; their grey
// examples keep their own letters ("e.g. P", not "E.G. P").
TEST_F(SettingsPageCards, TheIdentityBoxesShowCapitalsButNotTheirExamples) {
  scratch.store({{"station/fsq_name_uses_ssid", false}});  // the suffix box open for typing
  SettingsPage page;
  for (const char* name : {"stationSuffix", "stationBase"}) {
    SCOPED_TRACE(name);
    auto* box = settingsChild<QLineEdit>(&page, name);
    // A line edit draws its placeholder in its own font, so an all-capitals font would change the
    // example too. The font therefore has to be mixed case whenever the box is empty.
    retype(box, "");
    EXPECT_TRUE(box->placeholderText().startsWith("e.g. "));
    EXPECT_EQ(box->font().capitalization(), QFont::MixedCase);
    typeInto(box, "p");
    // The capitals are only in the drawing; the text itself stays as typed.
    ASSERT_EQ(box->text(), "p");
    EXPECT_EQ(box->font().capitalization(), QFont::AllUppercase);
    // Emptying the box again has to undo the font change, not just start without it.
    retype(box, "");
    EXPECT_EQ(box->font().capitalization(), QFont::MixedCase);
  }
}

// The previews are built from what is in the boxes, with nothing saved in between. Each case
// checks both name choices, the two preview rows, and whether the callsign is refused.
TEST_F(SettingsPageCards, IdentityPreviews) {
  struct Case {
    const char* base;
    const char* suffix;
    int ssid;
    bool sameAsAx;
    const char* same;
    const char* withSuffix;
    const char* fsq;
    const char* ax;  // empty: the row is hidden
    bool problem;
  };
  // "n0call" with the suffix "p" gives N0CALL/P on FSQ while AX1200 stays N0CALL. With SSID 7 and
  // the same name everywhere, a single row reads N0CALL-7 and the AX1200 row is hidden. "ab1cdef"
  // has seven characters: FSQ still shows it, but AX1200 shows a dash and the page reports a
  // problem.
  const std::vector<Case> cases = {
      {"", "", 0, false, "Same as AX1200 — —", "Callsign with suffix — —", "FSQ / HX48: —", "AX1200: —", false},
      {"n0call", "p", 0, false, "Same as AX1200 — N0CALL", "Callsign with suffix — N0CALL", "FSQ / HX48: N0CALL/P",
       "AX1200: N0CALL", false},
      {"n0call", "", 7, true, "Same as AX1200 — N0CALL-7", "Callsign with suffix — N0CALL",
       "FSQ / HX48 / AX1200: N0CALL-7 — one name on every waveform", "", false},
      {"ab1cdef", "", 0, false, "Same as AX1200 — AB1CDEF", "Callsign with suffix — AB1CDEF", "FSQ / HX48: AB1CDEF",
       "AX1200: —", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // The reset comes before the store, as it would otherwise wipe the setting that opens the
    // suffix box.
    scratch.reset();
    scratch.store({{"station/fsq_name_uses_ssid", false}});
    SettingsPage page;
    retype(settingsChild<QLineEdit>(&page, "stationBase"), c.base);
    ASSERT_TRUE(chooseData(settingsChild<QComboBox>(&page, "axSsid"), c.ssid));
    // The suffix is typed before the name choice is clicked, because choosing the AX1200 name
    // disables the suffix box.
    if (*c.suffix) typeInto(settingsChild<QLineEdit>(&page, "stationSuffix"), c.suffix);
    if (c.sameAsAx) click(settingsChild<QRadioButton>(&page, "fsqNameSameAsAx"));
    EXPECT_EQ(settingsChild<QRadioButton>(&page, "fsqNameSameAsAx")->text(), c.same);
    EXPECT_EQ(settingsChild<QRadioButton>(&page, "fsqNameWithSuffix")->text(), c.withSuffix);
    EXPECT_EQ(settingsChild<QLabel>(&page, "fsqIdentityPreview")->text(), c.fsq);
    auto* ax = settingsChild<QLabel>(&page, "axIdentityPreview");
    // The page is never shown in this test, so isVisible() would be false for every child;
    // isHidden() tells whether the row itself was hidden.
    EXPECT_EQ(ax->isHidden(), *c.ax == 0);
    if (*c.ax) {
      EXPECT_EQ(ax->text(), c.ax);
    }
    EXPECT_EQ(settingsChild<QLineEdit>(&page, "stationSuffix")->isEnabled(), !c.sameAsAx);
    EXPECT_EQ(!settingsChild<QLabel>(&page, "settingsCallsignProblem")->isHidden(), c.problem);
    EXPECT_EQ(page.callsignRefused(), c.problem);
  }
}

// Follows a style through both of its states: a single changed row makes the page differ from
// Community until Reset, and a newly chosen style fills many rows that wait together for Save.
TEST_F(SettingsPageCards, StationStylesStageTheirRows) {
  SettingsPage page;
  auto* style = settingsChild<QComboBox>(&page, "stationStyle");
  auto* reset = settingsChild<QPushButton>(&page, "stationStyleReset");
  EXPECT_EQ(style->currentText(), "Community");
  EXPECT_EQ(style->count(), 3);
  EXPECT_TRUE(reset->isHidden());
  ASSERT_TRUE(chooseData(settingsChild<QComboBox>(&page, "answerHeardList"), false));
  // A changed row adds a fourth entry at the top of the list and selects it, since the page no
  // longer matches one of the three styles. Reset takes it away again.
  EXPECT_EQ(style->count(), 4);
  EXPECT_EQ(style->currentIndex(), 0);
  EXPECT_EQ(reset->text(), "Reset to Community");
  EXPECT_FALSE(reset->isHidden());
  QLabel* note = nullptr;
  for (QLabel* label : page.findChildren<QLabel*>("cardNote")) {
    // The accessible name picks this note out, as its text changes with the rows that differ.
    if (label->accessibleName() == "Settings that differ from the style") note = label;
  }
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->text(), "1 setting differs from Community: Answer \"who have you heard\".");
  click(reset);
  // Reset brings the row back to its stored value, so nothing is left to save.
  EXPECT_EQ(page.unsavedCount, 0);
  EXPECT_EQ(style->currentText(), "Community");

  int relaySignals = 0;
  // The slot runs directly inside the emit, so the counter is already right when the call that
  // caused it returns.
  QObject::connect(&page, &SettingsPage::relayPolicyChanged, [&relaySignals] { ++relaySignals; });
  page.chooseStationStyle(StationStyle::Careful);
  EXPECT_EQ(style->currentText(), "Careful");
  // One choice of style changes several rows, and each counts as unsaved.
  EXPECT_GT(page.unsavedCount, 1);
  EXPECT_EQ(settingsChild<QComboBox>(&page, "relayCarry")->currentData().toInt(), 0);
  QLabel* live = nullptr;
  for (QLabel* label : page.findChildren<QLabel*>("cardNote")) {
    // The label is looked up while it holds the staged wording. Save replaces that text, so the
    // pointer is kept for the later checks.
    if (label->text().contains("Station style's changes")) live = label;
  }
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(relaySignals, 0);  // held for Save
  // A key that was never written reads as an empty string, so this passes for a missing value as
  // well as for a stored "true".
  EXPECT_FALSE(scratch.stored("relay/forward_fsq").toString() == "false");
  page.save();
  // Relay rows normally apply at once; staged by a style, they go out in a single signal when
  // saved.
  EXPECT_EQ(relaySignals, 1);
  EXPECT_EQ(scratch.stored("relay/forward_fsq").toString(), "false");
  EXPECT_EQ(page.unsavedCount, 0);
  // No radio runs here: none is said to keep running, until one does.
  EXPECT_EQ(live->text(), "Changes apply at once.");
  // The page asks this function for the radio's state. Replacing it changes nothing on screen
  // until refreshRelayStatus() is called.
  page.relayStatusSource = [] {
    RelayStatusInput input;
    input.radioRunning = true;
    return input;
  };
  page.refreshRelayStatus();
  EXPECT_EQ(live->text(), "Changes apply at once; the radio keeps running.");
}

// While a chosen station style waits for Save, the airtime rows are staged
// with it: a step of the minutes writes and signals nothing until Save.
TEST_F(SettingsPageCards, AStagedStyleHoldsTheAirtimeRowsForSave) {
  SettingsPage page;
  std::vector<AirtimeSettings> airtimes;
  // Connected before the style is chosen, so a signal sent too early would be caught as well.
  QObject::connect(&page, &SettingsPage::airtimePolicyChanged,
                   [&airtimes](const AirtimeSettings& a) { airtimes.push_back(a); });
  auto* style = settingsChild<QComboBox>(&page, "stationStyle");
  ASSERT_TRUE(chooseData(style, style->itemData(style->findText("Careful"))));
  ASSERT_GT(page.unsavedCount, 0);
  // This is invalid when the key was never written; the later comparison then shows that it is
  // still missing.
  const QVariant before = scratch.stored("relay/automatic_airtime_min");
  // Read through the loader, so it is a usable number even when nothing is stored.
  const int saved = loadAirtimeSettings(AppSettings()).automaticMinutes;
  auto* minutes = settingsChild<QSpinBox>(&page, "automaticAirtimeMinutes");
  // One step, or two where one would land on the saved value.
  const int steps = minutes->value() + 1 == saved ? 2 : 1;
  const int wanted = minutes->value() + steps;
  stepSpin(minutes, steps);
  EXPECT_EQ(minutes->value(), wanted);
  EXPECT_EQ(scratch.stored("relay/automatic_airtime_min"), before);
  EXPECT_TRUE(airtimes.empty());
  page.save();
  EXPECT_EQ(scratch.stored("relay/automatic_airtime_min").toInt(), wanted);
  ASSERT_FALSE(airtimes.empty());
  // The last signal is the one that counts, as a save may send more than one.
  EXPECT_EQ(airtimes.back().automaticMinutes, wanted);
  EXPECT_EQ(page.unsavedCount, 0);
}

// The AX1200 SSID list: no SSID, then -1 to -15.
TEST_F(SettingsPageCards, TheSsidListRunsToFifteen) {
  SettingsPage page;
  auto* ssid = settingsChild<QComboBox>(&page, "axSsid");
  ASSERT_EQ(ssid->count(), 16);
  EXPECT_EQ(ssid->itemText(0), "No SSID");
  EXPECT_EQ(ssid->itemData(0).toInt(), 0);
  // Index, data and label go together: entry 7 reads "-7" but carries the number 7, so the minus
  // sign is only the way an SSID is written.
  for (int i = 1; i < ssid->count(); ++i) {
    EXPECT_EQ(ssid->itemText(i), QStringLiteral("-%1").arg(i));
    EXPECT_EQ(ssid->itemData(i).toInt(), i);
  }
  ASSERT_TRUE(chooseData(ssid, 15));
  page.save();
  // The number is stored without the sign.
  EXPECT_EQ(scratch.stored("ax1200/ssid").toInt(), 15);
}

// A style also sets rows that live on the Radio page. The unsaved line names them until that page
// reports each one written.
TEST_F(SettingsPageCards, AStylesRadioPageRowsAreNamedAndDroppedWhenWritten) {
  SettingsPage page;
  page.chooseStationStyle(StationStyle::Careful);
  const QString line = settingsChild<QLabel>(&page, "dirtyLabel")->text();
  EXPECT_TRUE(line.contains("On the Radio page: ")) << line.toStdString();
  EXPECT_TRUE(line.endsWith("On the Radio page: Other waveforms · In wide modes, wait for a clear channel."))
      << line.toStdString();
  // The value is stored first and the page told afterwards, the order in which a real write
  // reaches it. Two rows are named at the start, one after this call, and the whole phrase goes
  // with the second.
  scratch.store({{"multi_receive/other_waveforms", "off"}});
  page.radioStyleRowWritten("multi_receive/other_waveforms");
  EXPECT_TRUE(settingsChild<QLabel>(&page, "dirtyLabel")->text().endsWith("On the Radio page: In wide modes, wait for a clear channel."));
  scratch.store({{"channel/whole_clear_wait_s", 1}});
  page.radioStyleRowWritten("channel/whole_clear_wait_s");
  EXPECT_FALSE(settingsChild<QLabel>(&page, "dirtyLabel")->text().contains("On the Radio page"));
}

// The relay, echo, airtime and automatic-traffic rows write their settings and signal as soon as
// they change. The unsaved count has to stay at zero throughout, because Save has nothing to do
// for them.
TEST_F(SettingsPageCards, RelayingAppliesAtOnceWithoutCounting) {
  SettingsPage page;
  std::vector<RelaySettings> relays;
  std::vector<EchoSettings> echoes;
  std::vector<AirtimeSettings> airtimes;
  std::vector<HfAutomaticRule> rules;
  QObject::connect(&page, &SettingsPage::relayPolicyChanged,
                   [&relays](const RelaySettings& relay, bool) { relays.push_back(relay); });
  QObject::connect(&page, &SettingsPage::echoPolicyChanged, [&echoes](const EchoSettings& e) { echoes.push_back(e); });
  QObject::connect(&page, &SettingsPage::airtimePolicyChanged,
                   [&airtimes](const AirtimeSettings& a) { airtimes.push_back(a); });
  QObject::connect(&page, &SettingsPage::hfAutomaticRuleChanged, [&rules](HfAutomaticRule r) { rules.push_back(r); });

  auto* carry = settingsChild<QComboBox>(&page, "relayCarry");
  // Choice 0 turns relaying off for each waveform, and the stored value is already changed before
  // any Save.
  ASSERT_TRUE(chooseData(carry, 0));
  ASSERT_FALSE(relays.empty());
  EXPECT_FALSE(relays.back().forwardFsq);
  EXPECT_EQ(scratch.stored("relay/forward_ax1200").toString(), "false");
  ASSERT_TRUE(chooseData(carry, 2));  // straight from Off, nothing remembered: every tick stays off
  EXPECT_FALSE(settingsChild<QWidget>(&page, "relaySomeRow")->isHidden());
  EXPECT_EQ(relays.back(), (RelaySettings{false, false, false, true, 2}));
  // Only the FSQ tick is set. Moving to choice 1 and back to 2 has to bring back exactly that
  // tick, so the choice of some waveforms is remembered while another is shown.
  click(settingsChild<QCheckBox>(&page, "relayForwardFSQ"));
  ASSERT_TRUE(chooseData(carry, 1));
  ASSERT_TRUE(chooseData(carry, 2));
  EXPECT_TRUE(relays.back().forwardFsq);
  EXPECT_FALSE(relays.back().forwardAx1200);

  auto* stations = settingsChild<QLineEdit>(&page, "echoStations");
  ASSERT_TRUE(chooseData(settingsChild<QComboBox>(&page, "echoFor"), 1));
  EXPECT_TRUE(stations->isEnabled());
  // Four names with mixed separators and letter case. They come out as q9abc and k1xyz: lower
  // case, repeats dropped, in the order first typed.
  typeInto(stations, "Q9ABC, k1xyz;q9abc  K1XYZ");
  const std::size_t before = echoes.size();
  EXPECT_EQ(echoes.size(), before);  // not on every key
  // Return commits the list, and that sends one signal.
  pressKey(stations, Qt::Key_Return);
  ASSERT_EQ(echoes.size(), before + 1);
  EXPECT_EQ(echoes.back().stations, (QStringList{"q9abc", "k1xyz"}));

  auto* minutes = settingsChild<QSpinBox>(&page, "automaticAirtimeMinutes");
  // The box, the signal and the stored value all have to agree on the limited number.
  stepSpin(minutes, 20);  // past the window of 10
  ASSERT_FALSE(airtimes.empty());
  EXPECT_EQ(airtimes.back().automaticMinutes, 10);
  EXPECT_EQ(minutes->value(), 10);
  EXPECT_EQ(scratch.stored("relay/automatic_airtime_min").toInt(), 10);
  // Without a limit the minutes have no effect, so their box is disabled.
  click(settingsChild<QCheckBox>(&page, "automaticAirtimeUnlimited"));
  EXPECT_FALSE(minutes->isEnabled());
  EXPECT_TRUE(airtimes.back().automaticUnlimited);

  ASSERT_TRUE(chooseData(settingsChild<QComboBox>(&page, "hfAutomaticTraffic"), "no_restriction"));
  // Comparing the whole list also proves that the choice was signalled once.
  EXPECT_EQ(rules, std::vector<HfAutomaticRule>{HfAutomaticRule::noRestriction});
  EXPECT_EQ(scratch.stored("relaying/hf_automatic_traffic").toString(), "no_restriction");
  EXPECT_EQ(page.unsavedCount, 0);
  EXPECT_FALSE(page.hasUnsavedChanges);
}

// Groups are saved and sent as they are typed. The note is rich text, so an entry that looks like
// markup has to be escaped before it is shown.
TEST_F(SettingsPageCards, GroupsApplyAtOnceAndTheNoteEscapes) {
  SettingsPage page;
  auto* edit = settingsChild<QPlainTextEdit>(&page, "subscribedGroups");
  QLabel* note = nullptr;
  for (QLabel* label : page.findChildren<QLabel*>("cardNote")) {
    // Found by its first wording, which is gone as soon as a group is typed.
    if (label->text().startsWith("Not subscribed")) note = label;
  }
  ASSERT_NE(note, nullptr);
  std::vector<QString> sent;
  QObject::connect(&page, &SettingsPage::groupsChanged, [&sent](const QString& groups) { sent.push_back(groups); });
  // The two spaces and the semicolon both act as separators, so the text is sent as "@Emcomm,
  // <b>x". The bad entry stays in the box and in both stored lists; only the note calls it
  // ignored.
  typeInto(edit, "@Emcomm  <b>x;");
  EXPECT_EQ(sent.back(), "@Emcomm, <b>x");
  EXPECT_EQ(scratch.stored("ax1200/subscribed_groups").toString(), "@Emcomm, <b>x");
  EXPECT_EQ(scratch.stored("fsq/subscribed_groups").toString(), "@Emcomm, <b>x");
  EXPECT_EQ(note->text(), "Listening to <b>@emcomm</b>.<br><b>Ignored: &lt;b&gt;x.</b> A group address has to start "
                          "with @ or #, then letters, digits, hyphen, underscore or dot.");
  EXPECT_EQ(page.unsavedCount, 0);
  const std::size_t count = sent.size();
  // Trimmed and compared without regard to case, this group is already there, so no signal is
  // sent.
  page.subscribeGroup(" @EMCOMM ");
  EXPECT_EQ(sent.size(), count);
  page.subscribeGroup("#skywarn");
  // Adding a group rewrites the box with one entry to a line and keeps the spelling of those
  // already in it.
  EXPECT_EQ(edit->toPlainText(), "@Emcomm\n<b>x\n#skywarn");
  EXPECT_EQ(sent.back(), "@Emcomm, <b>x, #skywarn");
}

// Runs the card's buttons with the dialogs replaced by a function, and covers an empty export, a
// refused and an accepted callsign, an import, a removal and the save.
TEST_F(SettingsPageCards, KnownCallsignButtons) {
  QString answerText;
  QString answerPath;
  std::vector<QString> warnings;
  // The answers are captured by reference, so the test can change the text or the path before each
  // click without installing a new function.
  keldrin::test::setSettingsPrompt([&](const SettingsPage::Prompt& prompt) -> QVariant {
    if (prompt.kind == SettingsPage::Prompt::Text) return answerText;
    if (prompt.kind == SettingsPage::Prompt::Warning) warnings.push_back(prompt.text);
    if (prompt.kind == SettingsPage::Prompt::OpenFile || prompt.kind == SettingsPage::Prompt::SaveFile)
      return answerPath;
    return 0;
  });
  SettingsPage page;
  auto* tree = settingsChild<QTreeWidget>(&page, "knownCallsignsTree");
  QTemporaryDir files;
  answerPath = files.filePath("empty.txt");
  // Exporting an empty list still has to create the file, with nothing in it.
  click(cardButton(&page, "Export"));
  QFile empty(answerPath);
  ASSERT_TRUE(empty.open(QIODevice::ReadOnly));
  EXPECT_EQ(empty.readAll(), QByteArray());

  // Too long for an FSQ callsign: one warning is shown and no row is added.
  answerText = "this-is-far-too-long";
  click(cardButton(&page, "Add"));
  EXPECT_EQ(warnings, std::vector<QString>{"Enter a valid FSQ callsign."});
  EXPECT_EQ(tree->topLevelItemCount(), 0);
  answerText = "q9abc";
  click(cardButton(&page, "Add"));
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  EXPECT_EQ(page.unsavedCount, 1);

  QFile list(files.filePath("import.txt"));
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  // Line ends of both kinds, a comma, a semicolon, a space and a blank line. Five callsigns are
  // found, which with the q9abc added above makes six rows.
  list.write("k1abc\r\nk2abc,k3abc;k4abc k5abc\n\n");
  // Closing writes out the buffered text, so the import finds the whole list.
  list.close();
  answerPath = list.fileName();
  click(cardButton(&page, "Import"));
  EXPECT_EQ(tree->topLevelItemCount(), 6);
  tree->setCurrentItem(tree->topLevelItem(0));
  click(cardButton(&page, "Remove"));
  EXPECT_EQ(tree->topLevelItemCount(), 5);
  page.save();
  // Loaded again from the settings rather than read from the tree, to show that the save really
  // wrote the five that remain.
  EXPECT_EQ(loadKnownCallsignEntries(AppSettings()).size(), 5u);
  EXPECT_EQ(page.unsavedCount, 0);
}

// The limit applies to learned callsigns alone, so one added by the operator neither counts
// towards it nor pushes a learned one out.
TEST_F(SettingsPageCards, KnownCallsignsKeepAtMost128Learned) {
  std::vector<KnownCallsignEntry> learned;
  // The callsigns run from q000ab, seen at 1000, to q139ab, seen at 1139. Keeping the newest 128
  // drops the first twelve and leaves q012ab onwards.
  for (int i = 0; i < 140; ++i) {
    KnownCallsignEntry entry;
    entry.callsign = QStringLiteral("q%1ab").arg(i, 3, 10, QLatin1Char('0')).toStdString();
    entry.source = KnownCallsignSource::learned;
    entry.last_seen_ms = 1000 + i;
    learned.push_back(entry);
  }
  {
    // The inner block ends the life of this settings object before the page opens its own.
    AppSettings settings;
    saveKnownCallsignEntries(settings, learned);
  }
  keldrin::test::setSettingsPrompt([](const SettingsPage::Prompt&) -> QVariant { return QStringLiteral("k1abc"); });
  SettingsPage page;
  auto* tree = settingsChild<QTreeWidget>(&page, "knownCallsignsTree");
  EXPECT_EQ(tree->topLevelItemCount(), 128);  // the stored list keeps the newest 128 learned
  click(cardButton(&page, "Add"));
  EXPECT_EQ(tree->topLevelItemCount(), 129);  // 128 learned and the one added
}

// The tick has three states to tell apart: not answered, on and off. An unticked box alone doesn't
// say whether the operator has chosen, so the status text does.
TEST_F(SettingsPageCards, TheUpdateTickAppliesAtOnceAndFollowsOtherWriters) {
  SettingsPage page;
  auto* tick = settingsChild<QCheckBox>(&page, "updateCheckEnabled");
  auto* status = settingsChild<QLabel>(&page, "updateCheckStatus");
  EXPECT_FALSE(tick->isChecked());  // not answered yet
  EXPECT_EQ(status->text(), "Not chosen yet. Keldrin makes no connection to check until you choose.");
  // One click stores two things, the choice itself and the fact that the question has been
  // answered.
  click(tick);
  EXPECT_EQ(scratch.stored("updates/check_on_start").toString(), "true");
  EXPECT_EQ(scratch.stored("updates/question_answered").toString(), "true");
  EXPECT_EQ(status->text(), "Not checked yet.");
  EXPECT_FALSE(page.hasUnsavedChanges);
  {
    // Written through another settings object. The page has to notice by itself, as nothing here
    // tells it to reload.
    AppSettings elsewhere;
    saveUpdateCheckEnabled(elsewhere, false);  // the update dialog, say
  }
  EXPECT_FALSE(tick->isChecked());
  EXPECT_EQ(status->text(), "Turned off. Keldrin makes no connection to check.");
}

// Save asks before it moves to another folder. Answer 0 uses the new folder, 1 opens the old one
// and asks again, and 2 cancels the save.
TEST_F(SettingsPageCards, ANewFilesFolderIsConfirmedFirst) {
  int asked = 0;
  std::vector<QString> shown;
  std::vector<int> answers;
  keldrin::test::setSettingsPrompt([&](const SettingsPage::Prompt& prompt) -> QVariant {
    if (prompt.kind == SettingsPage::Prompt::ShowFolder) shown.push_back(prompt.start);
    // Other prompts get a plain 0 and are not counted.
    if (prompt.title != "Use a different folder for files?") return 0;
    ++asked;
    // Once the planned answers run out the reply is Cancel, so a question that keeps coming back
    // still ends.
    const int answer = answers.empty() ? 2 : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return answer;
  });
  SettingsPage page;
  QLineEdit* folder = settingsField(&page, "Folder for files")->findChild<QLineEdit*>();
  const QString root = paths::filesRootDir();
  QDir().mkpath(root);
  retype(folder, root.toUpper());  // the same folder in other letters: nothing to ask
  EXPECT_FALSE(page.filesFolderChanged());
  retype(folder, scratch.root() + "/other");
  answers = {2};  // Cancel
  // After Cancel the edit stays in the box as unsaved, and the stored folder is untouched.
  page.save();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(page.hasUnsavedChanges);
  EXPECT_FALSE(scratch.stored("files/dir").toString().endsWith("/other"));
  answers = {1, 1, 0};  // open the old folder twice, then use the new one
  page.save();
  // One question from the cancelled save and three from this one: two that opened the old folder
  // and one that accepted the new.
  EXPECT_EQ(asked, 4);
  // The expected path is cleaned because the page shows it in that form.
  EXPECT_EQ(shown, (std::vector<QString>{QDir::cleanPath(root), QDir::cleanPath(root)}));
  EXPECT_EQ(scratch.stored("files/dir").toString(), scratch.root() + "/other");
  EXPECT_FALSE(page.hasUnsavedChanges);
  EXPECT_EQ(SettingsPage::filesFolderNotice("/a", "/b"),
            "Keldrin will use /b from now on.\n\nIt does NOT copy or move your existing files. Your files, mailbox "
            "notes and Deleted bin stay in /a and will not appear in Keldrin until you move them into the new folder "
            "or switch back.");
}

TEST_F(SettingsPageCards, TheAprsProfileHoldsBackTheAx1200OnlyRows) {
  // Signal reports are on, so the interval row would be enabled if the profile did not hold it
  // back.
  scratch.store({{"ax1200/aprs_coexistence", true}, {"ax1200/automatic_signal_reports", true}});
  SettingsPage page;
  page.updateAxOnlyControls();  // twice: the note is added once
  const char* const names[] = {"filesOutgoingQuotaSpin", "filesMaxOutgoingSpin", "unaskedSignalReports",
                               "unaskedSignalReportInterval"};
  const QString note = "Off while AX1200 is on the APRS profile (Radio page), which carries no files and sends no "
                       "unasked signal reports.";
  for (const char* name : names) {
    auto* control = settingsChild<QWidget>(&page, name);
    EXPECT_FALSE(control->isEnabled()) << name;
    // Counting, rather than looking for the note, catches a second copy added by a repeated
    // update.
    EXPECT_EQ(control->toolTip().count(note), 1) << name;
  }
  scratch.store({{"ax1200/aprs_coexistence", false}, {"ax1200/automatic_signal_reports", false}});
  // Discard loads the stored values again, which brings the changed profile into a page that is
  // already open.
  page.discard();
  for (const char* name : names) {
    auto* control = settingsChild<QWidget>(&page, name);
    EXPECT_FALSE(control->toolTip().contains(note)) << name;
    // The reports are now off, so their interval stays disabled for its own reason, while the
    // other three rows come back.
    EXPECT_EQ(control->isEnabled(), QString(name) != "unaskedSignalReportInterval") << name;
  }
}

TEST_F(SettingsPageCards, TheKnownCallsignNoteFollowsTheWaveform) {
  SettingsPage page;
  auto* note = settingsChild<QLabel>(&page, "knownCallsignsBearerNote");
  EXPECT_TRUE(note->isHidden());
  // The provider is unknown, so the older technology number decides, and 2 means HX48.
  scratch.store({{"radio/technology", 2}, {"radio/provider_id", "not-a-provider"}});
  // The page was built before these values were stored and has to be told to look again.
  page.applyTechnologyVisibility();
  EXPECT_FALSE(note->isHidden());
  EXPECT_TRUE(note->text().startsWith("Only FSQ learns callsigns today, so this list does not change while HX48 is "
                                      "selected."));
  EXPECT_EQ(aboutBearersText(true), "FSQ, HX48 and AX1200");
  EXPECT_EQ(aboutBearersText(false), "FSQ and AX1200");
}

TEST_F(SettingsPageCards, ThemeAndTextSizeApplyAtOnce) {
  SettingsPage page;
  auto* size = settingsChild<QComboBox>(&page, "textSizeCombo");
  auto* sample = settingsChild<QLabel>(&page, "textSizeSample");
  // The sample's sizes are written into its HTML, so they show whether it was rebuilt for the
  // chosen size: 13px before, and 17px with 12px small print after.
  EXPECT_TRUE(sample->text().contains("font-size:13px"));
  ASSERT_TRUE(chooseData(size, 2));
  // Read back from the settings with no save in between.
  EXPECT_EQ(savedTextSize(), UiTextSize::ExtraLarge);
  EXPECT_TRUE(sample->text().contains("font-size:17px"));
  EXPECT_TRUE(sample->text().contains("font-size:12px"));
  QComboBox* theme = qobject_cast<QComboBox*>(settingsField(&page, "Colours"));
  ASSERT_TRUE(chooseData(theme, 1));
  EXPECT_EQ(savedTheme(), Theme::Light);
  EXPECT_FALSE(qApp->styleSheet().isEmpty());
  EXPECT_FALSE(page.hasUnsavedChanges);
  page.discard();  // loading writes nothing back
  EXPECT_EQ(savedTheme(), Theme::Light);
  EXPECT_EQ(savedTextSize(), UiTextSize::ExtraLarge);
  // Text size and style sheet belong to the whole application, so they are put back for the tests
  // that run after this one in the same process.
  ASSERT_TRUE(chooseData(size, 0));
  qApp->setStyleSheet(QString());
}

// The sample bubble is a received message as the chat thread would foot it,
// of the waveform the saved back-end names (the older key only when the
// back-end is unknown), heard at the waveform's own rate.
TEST_F(SettingsPageCards, TheTextSizeSampleIsAMessageOfTheSavedWaveform) {
  struct Case {
    int technology;
    const char* provider;
    std::vector<const char*> shown;
    std::vector<const char*> absent;
  };
  // In the third case the number says HX48 but the provider says AX1200, and the provider wins. In
  // the fourth the provider is unknown, so the number 2 decides and HX48 is shown.
  const std::vector<Case> cases = {
      {0, "native.fsq", {"SNR 21 dB", "100%", "FSQ-6", "4.5 ch/s (54 wpm)"}, {"no CRC", "HX48"}},
      {0, "native.hx48", {"SNR 21 dB", "100%", "HX48-FM 2400/F0", "57 ch/s"}, {"FSQ-6"}},
      {2, "native.ax1200", {"SNR 21 dB", "100%", "26 ch/s"}, {"FSQ-6", "HX48"}},
      {2, "not-a-provider", {"HX48-FM 2400/F0", "57 ch/s"}, {"FSQ-6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    scratch.reset();
    scratch.store({{"station/mycall", "k1abc"}, {"radio/technology", c.technology}, {"radio/provider_id", c.provider}});
    SettingsPage page;
    auto* sample = settingsChild<QLabel>(&page, "textSizeSample");
    QTextDocument document;
    // Turned into plain text first, so that tags between the words can't break the comparisons.
    document.setHtml(sample->text());
    QString plain = document.toPlainText();
    // No-break spaces become ordinary ones and the invisible word joiners are dropped; otherwise
    // "57 ch/s" would not match even though it looks the same.
    plain.replace(QChar(0x00a0), u' ').remove(QChar(0x2060));
    // The sender is a fixed example and not the stored callsign k1abc, because the bubble stands
    // for a message received from someone else.
    EXPECT_TRUE(plain.startsWith("N0CALL\nThis is how messages will appear.\n07:31")) << plain.toStdString();
    for (const char* text : c.shown) EXPECT_TRUE(plain.contains(text)) << text << " in " << plain.toStdString();
    for (const char* text : c.absent) EXPECT_FALSE(plain.contains(text)) << text << " in " << plain.toStdString();
    // Only one case is drawn, as each would write to the same file name.
    if (c.technology == 0 && QString(c.provider) == "native.fsq") {
      // The bubble as the page shows it at the window's first size.
      page.resize(1140, 660);
      page.show();
      page.selectSection(5);
      // Lets the layout settle after the change of section, before the bubble is drawn.
      QCoreApplication::processEvents();
      const QImage image = settingsChild<QWidget>(&page, "textSizeSampleBubble")->grab().toImage();
      ASSERT_FALSE(image.isNull());
      const QString folder = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
      EXPECT_TRUE(image.save(folder + "/settings_text_size_sample.png"));
    }
  }
}

// A save with a bad callsign or suffix has to write nothing, go back to the station section and
// put the cursor in the box that is wrong.
TEST_F(SettingsPageCards, ARefusedIdentityTakesTheFocusToItsBox) {
  struct Case {
    const char* base;
    const char* suffix;
    const char* focused;
  };
  // The hyphen in "p-1" is refused in the suffix and the slash in "n0/call" in the callsign, so
  // each has to send the focus to its own box.
  const std::vector<Case> cases = {
      {"abcdefg", "", "stationBase"},  // too long for AX1200
      {"n0call", "p-1", "stationSuffix"},
      {"n0/call", "", "stationBase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    scratch.reset();
    scratch.store({{"station/fsq_name_uses_ssid", false}});
    SettingsPage page;
    page.resize(1400, 900);
    page.show();
    typeInto(settingsChild<QLineEdit>(&page, "stationBase"), c.base);
    if (*c.suffix) typeInto(settingsChild<QLineEdit>(&page, "stationSuffix"), c.suffix);
    // Moves away to another section and another box first, so the right result can't be left over
    // from the typing.
    page.selectSection(6);
    settingsChild<QLineEdit>(&page, "settingsFind")->setFocus();
    page.save();
    EXPECT_EQ(page.currentSectionId(), "station");
    // The page's own focusWidget() remembers the child that was given focus, so this doesn't
    // depend on the window being the active one.
    ASSERT_NE(page.focusWidget(), nullptr);
    EXPECT_EQ(page.focusWidget()->objectName(), c.focused);
    EXPECT_TRUE(page.hasUnsavedChanges);
    // The reset at the start of the case left no such key, so a valid value here could only come
    // from the refused save.
    EXPECT_FALSE(scratch.stored("station/base").isValid());
  }
}

TEST_F(SettingsPageCards, PinAndClearExpiredTouchOnlyLearnedEntries) {
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  // Kept in 64 bits: 400 days is 34,560,000,000 ms, more than a 32-bit number can hold.
  const std::int64_t day = 24LL * 3600 * 1000;
  // Ages of 40, 2 and 400 days, to be set against a limit of 30. The oldest is the operator's own
  // entry, so age alone can't decide what is removed.
  std::vector<KnownCallsignEntry> stored(3);
  stored[0].callsign = "k1old";
  stored[0].source = KnownCallsignSource::learned;
  stored[0].last_seen_ms = now - 40 * day;
  stored[1].callsign = "k2new";
  stored[1].source = KnownCallsignSource::learned;
  stored[1].last_seen_ms = now - 2 * day;
  stored[2].callsign = "k3me";
  stored[2].source = KnownCallsignSource::operator_added;
  stored[2].last_seen_ms = now - 400 * day;
  {
    AppSettings settings;
    saveKnownCallsignEntries(settings, stored);
  }
  SettingsPage page;
  auto* tree = settingsChild<QTreeWidget>(&page, "knownCallsignsTree");
  // Rows are looked up by callsign each time, because a click may rebuild or reorder the list and
  // leave an old item pointer invalid. The nullptr for a missing row is also how the removal is
  // checked.
  auto rowOf = [tree](const char* callsign) -> QTreeWidgetItem* {
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      if (tree->topLevelItem(i)->data(0, Qt::UserRole).toString() == callsign) return tree->topLevelItem(i);
    }
    return nullptr;
  };
  ASSERT_EQ(tree->topLevelItemCount(), 3);
  tree->setCurrentItem(rowOf("k3me"));
  click(cardButton(&page, "Pin / unpin"));  // an operator entry: nothing
  EXPECT_EQ(page.unsavedCount, 0);
  tree->setCurrentItem(rowOf("k2new"));
  click(cardButton(&page, "Pin / unpin"));
  // Column 3 shows whether the entry is pinned.
  EXPECT_EQ(rowOf("k2new")->text(3), "Yes");
  EXPECT_EQ(page.unsavedCount, 1);
  ASSERT_TRUE(chooseData(qobject_cast<QComboBox*>(settingsField(&page, "Keep unpinned learned callsigns")), 30));
  // Only k1old goes: it is learned, unpinned and 40 days old. k2new is pinned and recent, and k3me
  // stays despite its 400 days because the operator added it.
  click(cardButton(&page, "Clear expired"));
  EXPECT_EQ(rowOf("k1old"), nullptr);
  EXPECT_NE(rowOf("k2new"), nullptr);
  EXPECT_NE(rowOf("k3me"), nullptr);
}

TEST_F(SettingsPageCards, ShowRelayCardBringsItIntoView) {
  SettingsPage page;
  page.resize(1400, 700);
  page.show();
  // Starts from a different section, so the call has to change the section as well as move the
  // focus.
  page.selectSection(5);
  page.showRelayCard();
  EXPECT_EQ(page.currentSectionId(), "automatic");
  EXPECT_EQ(page.focusWidget(), settingsChild<QWidget>(&page, "relayCarry"));
}

}  // namespace
