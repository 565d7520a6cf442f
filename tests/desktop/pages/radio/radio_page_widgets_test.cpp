// The radio page's own widgets and the sound-card pickers, on their own.

#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

#include "desktop/pages/common/audio_device_pickers.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/radio/radio_page_widgets.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"

namespace {

using keldrin::test::audioDevice;
using namespace tandrel::desktop;
using tandrel::platform::AudioDeviceInfo;

// The constructor's 3.0 is the calibrated value. The box still stores a plain number, and only its
// text changes when the value matches the calibrated one, so display and parsing have to agree in
// both directions.
TEST(RadioPageWidgets, AutoSpinBoxReadsAutoAtItsCalibratedValue) {
  // Qt cannot construct a widget before the application object exists, so this comes ahead of the
  // first one.
  keldrin::test::qtApp();
  AutoDoubleSpinBox box(3.0);
  box.setRange(0.0, 100.0);
  box.setDecimals(1);
  box.setSuffix(" dB");
  struct Case {
    double value;
    const char* text;
  };
  // 3.1 is one step of the single decimal away and already reads as a plain number; 0.0 is the
  // bottom of the range and gets no special text.
  for (const Case& c : {Case{3.0, "Auto · 3.0 dB"}, Case{3.1, "3.1 dB"}, Case{0.0, "0.0 dB"}}) {
    box.setValue(c.value);
    EXPECT_EQ(box.text(), QString::fromUtf8(c.text)) << c.value;
  }
  // The match has a tolerance: 1e-10 off still reads as Auto, while 1e-7 off is a value of its
  // own, even though one decimal prints both as 3.0. textFromValue leaves out the suffix that
  // text() adds.
  EXPECT_EQ(box.textFromValue(3.0 + 1e-10), QString::fromUtf8("Auto · 3.0"));
  EXPECT_EQ(box.textFromValue(3.0 + 1e-7), "3.0");
  struct Typed {
    const char* text;
    double value;
  };
  // The bare word in any case means the calibrated 3.0, but a number after it wins: "Auto · 5"
  // gives 5.0.
  for (const Typed& t : {Typed{"auto", 3.0}, Typed{"AUTO", 3.0}, Typed{"Auto · 5", 5.0}, Typed{"7.5", 7.5}}) {
    QString text = QString::fromUtf8(t.text);
    int pos = 0;
    // validate takes both arguments by reference, hence the local copies. Intermediate is good
    // enough here, since a spin box refuses only the keystrokes that lead to Invalid.
    EXPECT_NE(box.validate(text, pos), QValidator::Invalid) << t.text;
    EXPECT_DOUBLE_EQ(box.valueFromText(QString::fromUtf8(t.text)), t.value) << t.text;
  }
}

TEST(RadioPageWidgets, StoredIntAndDataSelection) {
  keldrin::test::qtApp();
  QComboBox combo;
  combo.addItem("a", 1);
  combo.addItem("b", 2);
  combo.addItem("b again", 2);
  // Rows 1 and 2 both carry the value 2, and the selection lands on row 2.
  selectByData(&combo, 2);
  EXPECT_EQ(combo.currentIndex(), 2) << "the last match wins";
  selectByData(&combo, 9);
  EXPECT_EQ(combo.currentIndex(), 2) << "no match leaves the selection";
  // No row carries 45, so one is appended with the given label and selected, which keeps an
  // unusual stored value visible.
  selectStoredInt(&combo, 45, "45 seconds");
  EXPECT_EQ(combo.count(), 4);
  EXPECT_EQ(combo.currentText(), "45 seconds");
  // 1 is found at row 0, so its label is ignored. Going back to 45 then finds the row added
  // before, at index 3, and the count stays 4.
  selectStoredInt(&combo, 1, "unused");
  selectStoredInt(&combo, 45, "45 seconds");
  EXPECT_EQ(combo.count(), 4);
  EXPECT_EQ(combo.currentIndex(), 3);
}

// The fold works out its own visibility, count, tooltip and open state from its entries, so the
// steps below build on each other and their order matters.
TEST(RadioPageWidgets, FoldCountsItsRowsAndStaysOpenWhenForced) {
  keldrin::test::qtApp();
  QWidget host;
  auto* box = new QVBoxLayout(&host);
  auto* fold = new RadioMoreOptions("moreOptionsTest", "Test");
  box->addWidget(fold);
  host.show();
  EXPECT_TRUE(fold->isHidden()) << "nothing to offer";
  fold->addRow("First", new QLabel("x"), "first");
  EXPECT_FALSE(fold->isHidden());
  EXPECT_EQ(fold->toggle->text(), "More options (1)");
  fold->addRow("Second", new QLabel("y"), "second");
  EXPECT_EQ(fold->toggle->toolTip(), "first · second");
  EXPECT_EQ(fold->toggle->accessibleName(), "Test: more options (2)");
  EXPECT_TRUE(fold->body->isHidden());
  fold->toggle->click();
  EXPECT_FALSE(fold->body->isHidden());
  fold->toggle->click();
  EXPECT_TRUE(fold->body->isHidden());
  // Setting the field alone is not relied on: refresh() applies it, and the click that follows
  // would otherwise close the body.
  fold->forcedOpen = true;
  fold->refresh();
  fold->toggle->click();
  EXPECT_FALSE(fold->body->isHidden()) << "forced open cannot be closed";
  // Visibility is kept per entry and read at refresh(). With no visible entry left the fold hides
  // itself, although forcedOpen is still set.
  for (auto& entry : fold->entries) entry.visible = false;
  fold->refresh();
  EXPECT_TRUE(fold->isHidden());
}

TEST(RadioPageWidgets, RoomForTakesItsTargetsWidthUntilItGoes) {
  keldrin::test::qtApp();
  auto target = std::make_unique<QPushButton>("Refresh");
  RoomFor room(target.get());
  EXPECT_EQ(room.sizeHint().width(), target->sizeHint().width());
  // The target is destroyed before the widget that measures it, so the size hint must notice that
  // and fall back to zero rather than follow a dangling pointer.
  target.reset();
  EXPECT_EQ(room.sizeHint(), QSize(0, 0));
}

TEST(RadioPageWidgets, PairedPickersPreferOneWidth) {
  keldrin::test::qtApp();
  DeviceComboBox a;
  DeviceComboBox b;
  // Partnering is set on each side separately. The 200 wide letters in b must then widen a's hint
  // too, although a holds only a short item.
  a.setPartner(&b);
  b.setPartner(&a);
  a.addItem("System default output");
  b.addItem(QString(200, QLatin1Char('W')));
  EXPECT_EQ(a.sizeHint().width(), b.sizeHint().width());
  DeviceComboBox alone;
  alone.addItem("System default output");
  // Taken before the long name is added, as the limit that the later minimum may not exceed.
  const int minimum = alone.minimumSizeHint().width();
  alone.addItem(QString(200, QLatin1Char('W')));
  EXPECT_LE(alone.minimumSizeHint().width(), minimum) << "a long name never raises the minimum";
}

// One device list and the rows it should produce. The name becomes part of the test's name, so it
// must be unique and free of spaces. The expected rows leave out the fixed entries that head each
// picker.
struct PickerList {
  const char* name;
  std::vector<AudioDeviceInfo> devices;
  bool wasapi;
  QStringList inputs;
  QStringList outputs;
};

class RadioPagePickers : public ::testing::TestWithParam<PickerList> {};

QStringList itemsOf(const QComboBox& combo) {
  QStringList items;
  for (int i = 0; i < combo.count(); ++i) items << combo.itemText(i);
  return items;
}

TEST_P(RadioPagePickers, OfferedDevices) {
  keldrin::test::qtApp();
  const PickerList& c = GetParam();
  // This is a shared flag reached by reference. It matters only while the pickers are filled, and
  // is put back straight afterwards so that later tests start without WASAPI.
  audioPickersOfferWasapi() = c.wasapi;
  QComboBox in;
  QComboBox out;
  fillAudioDevicePickers(&in, &out, c.devices);
  audioPickersOfferWasapi() = false;
  EXPECT_EQ(itemsOf(in), QStringList{"System default input"} + c.inputs);
  EXPECT_EQ(itemsOf(out), (QStringList{"System default output", "No output (receive only)"} + c.outputs));
}

// The number in brackets is the device's own index, not its row. Speakers has 0 input channels and
// so appears only among the outputs. In DirectSoundOnly, device 3 is dropped because the host API
// name is compared with its case: "windows directsound" does not match.
INSTANTIATE_TEST_SUITE_P(
    RadioPage, RadioPagePickers,
    ::testing::Values(
        PickerList{"AlsaOffersEveryDevice",
                   {audioDevice(0, "USB Codec", "ALSA", 1, 2), audioDevice(1, "Speakers", "ALSA", 0, 2),
                    audioDevice(2, "default", "ALSA", 32, 32)},
                   false,
                   {"[0] USB Codec (ALSA)", "[2] default (ALSA)"},
                   {"[0] USB Codec (ALSA)", "[1] Speakers (ALSA)", "[2] default (ALSA)"}},
        PickerList{"DirectSoundOnly",
                   {audioDevice(0, "Mic", "MME", 1, 0), audioDevice(1, "Mic", "Windows DirectSound", 1, 0),
                    audioDevice(2, "Mic", "Windows WASAPI", 1, 0), audioDevice(3, "Mic", "windows directsound", 1, 0)},
                   false,
                   {"[1] Mic (Windows DirectSound)"},
                   {}},
        PickerList{"WasapiOffered",
                   {audioDevice(1, "Mic", "Windows DirectSound", 1, 0), audioDevice(2, "Mic", "Windows WASAPI", 1, 0)},
                   true,
                   {"[1] Mic (Windows DirectSound)", "[2] Mic (Windows WASAPI)"},
                   {}},
        PickerList{"NoDevices", {}, false, {}, {}}),
    [](const ::testing::TestParamInfo<PickerList>& info) { return std::string(info.param.name); });

// The index and key are what was saved; selected is the item data expected afterwards. Negative
// values are not devices: -1 is the system default, -2 no output and -3 the not-connected
// placeholder.
struct SavedChoice {
  const char* name;
  std::vector<AudioDeviceInfo> devices;
  int index;
  const char* key;
  bool input;
  int selected;
  const char* text;
};

class RadioPageSavedDevice : public ::testing::TestWithParam<SavedChoice> {};

TEST_P(RadioPageSavedDevice, FoundAgainByKey) {
  keldrin::test::qtApp();
  const SavedChoice& c = GetParam();
  QComboBox in;
  QComboBox out;
  fillAudioDevicePickers(&in, &out, c.devices);
  QComboBox* combo = c.input ? &in : &out;
  selectAudioDeviceIn(combo, c.devices, c.index, QString::fromUtf8(c.key), c.input);
  EXPECT_EQ(combo->currentData().toInt(), c.selected);
  EXPECT_EQ(combo->currentText(), QString::fromUtf8(c.text));
  // Selecting again never piles up placeholders.
  selectAudioDeviceIn(combo, c.devices, c.index, QString::fromUtf8(c.key), c.input);
  int placeholders = 0;
  // Each comparison adds 0 or 1, so this counts the placeholder rows.
  for (int i = 0; i < combo->count(); ++i) placeholders += combo->itemData(i).toInt() == kAudioNotConnected;
  EXPECT_LE(placeholders, 1);
}

// A key outranks the index: a card saved as 7 is found again at 9, and of two cards sharing a key
// the first wins, even when the saved index 5 is still listed. Without a key the index must exist
// and have channels in the wanted direction; Line at 4 has no inputs, so the choice falls back to
// the default.
INSTANTIATE_TEST_SUITE_P(
    RadioPage, RadioPageSavedDevice,
    ::testing::Values(
        SavedChoice{"ReplugGetsANewIndex", {audioDevice(9, "USB Codec", "ALSA", 1, 2)}, 7, "USB Codec (ALSA)", true, 9,
                    "[9] USB Codec (ALSA)"},
        SavedChoice{"Unplugged", {audioDevice(0, "Speakers", "ALSA", 0, 2)}, 7, "USB Codec (ALSA)", false, -3,
                    "USB Codec (ALSA) — not connected"},
        SavedChoice{"IndexOnlyFromOlderSettings", {audioDevice(4, "Line", "ALSA", 2, 0)}, 4, "", true, 4,
                    "[4] Line (ALSA)"},
        SavedChoice{"IndexOnlyThatCannotServe", {audioDevice(4, "Line", "ALSA", 0, 2)}, 4, "", true, -1,
                    "System default input"},
        SavedChoice{"TwoWithOneKeyTakesTheFirst",
                    {audioDevice(3, "Twin", "ALSA", 1, 0), audioDevice(5, "Twin", "ALSA", 1, 0)}, 5, "Twin (ALSA)",
                    true, 3, "[3] Twin (ALSA)"},
        SavedChoice{"NoOutputStays", {audioDevice(0, "Speakers", "ALSA", 0, 2)}, -2, "", false, -2,
                    "No output (receive only)"},
        SavedChoice{"NoDevicesKeepsTheKey", {}, 3, "USB Codec (ALSA)", true, -3, "USB Codec (ALSA) — not connected"}),
    [](const ::testing::TestParamInfo<SavedChoice>& info) { return std::string(info.param.name); });

TEST(RadioPagePickerText, NotConnectedNamesTheDevice) {
  keldrin::test::qtApp();
  // The host API in parentheses is part of the key but is cut from the message; a key without one
  // is shown whole.
  EXPECT_EQ(audioDeviceNotConnectedText(true, "USB Codec (ALSA)"),
            "Audio input 'USB Codec' isn't connected. Plug it in or choose another card on the Radio page.");
  EXPECT_EQ(audioDeviceNotConnectedText(false, "Plain name"),
            "Audio output 'Plain name' isn't connected. Plug it in or choose another card on the Radio page.");
}

struct Rebuild {
  const char* name;
  std::vector<AudioDeviceInfo> devices;
  int input;
  const char* inputKey;
  int output;
  const char* outputKey;
  int inputAfter;
  int outputAfter;
  const char* refusalStart;  // empty: none
};

class RadioPageRebuildDevices : public ::testing::TestWithParam<Rebuild> {};

TEST_P(RadioPageRebuildDevices, FoundAgainOrRefused) {
  keldrin::test::qtApp();
  const Rebuild& c = GetParam();
  RadioConfig config;
  config.inputDevice = c.input;
  config.inputDeviceKey = QString::fromUtf8(c.inputKey);
  config.outputDevice = c.output;
  config.outputDeviceKey = QString::fromUtf8(c.outputKey);
  // The config is changed in place, and the returned text is empty when nothing stands in the way.
  const QString refusal = reResolveAudioDevices(config, c.devices);
  EXPECT_EQ(config.inputDevice, c.inputAfter);
  EXPECT_EQ(config.outputDevice, c.outputAfter);
  // Every string starts with an empty one, so the cases without a refusal need their own check.
  if (*c.refusalStart) {
    EXPECT_TRUE(refusal.startsWith(QString::fromUtf8(c.refusalStart))) << refusal.toStdString();
  } else {
    EXPECT_TRUE(refusal.isEmpty()) << refusal.toStdString();
  }
}

// Devices 3 and 5 share the key "Twin (ALSA)" and differ only by index.
const std::vector<AudioDeviceInfo> kTwins = {audioDevice(3, "Twin", "ALSA", 1, 0), audioDevice(5, "Twin", "ALSA", 1, 0),
                                             audioDevice(6, "Out", "ALSA", 0, 2)};

// Unlike the pickers, this refuses a shared key instead of taking the first card: input 3 becomes
// -3 although device 3 is listed. An empty key relies on the index alone, so 5 stays, while the
// unlisted 8 and 9 turn into the system default without a refusal.
INSTANTIATE_TEST_SUITE_P(
    RadioPage, RadioPageRebuildDevices,
    ::testing::Values(
        Rebuild{"AmbiguousKey", kTwins, 3, "Twin (ALSA)", 6, "Out (ALSA)", -3, 6,
                "More than one connected audio input is named 'Twin'"},
        Rebuild{"GoneKey", kTwins, -1, "", 1, "Gone (ALSA)", -1, -3, "Audio output 'Gone' isn't connected."},
        Rebuild{"EmptyKeyListed", kTwins, 5, "", 6, "", 5, 6, ""},
        Rebuild{"EmptyKeyUnlisted", kTwins, 8, "", 9, "", -1, -1, ""},
        Rebuild{"SystemDefaultStays", kTwins, -1, "", -1, "", -1, -1, ""},
        Rebuild{"NoOutputStays", kTwins, -1, "", -2, "", -1, -2, ""},
        Rebuild{"NotConnectedComesBack", kTwins, -3, "Out (ALSA)", -3, "Out (ALSA)", -3, -3,
                "Audio input 'Out' isn't connected."}),
    [](const ::testing::TestParamInfo<Rebuild>& info) { return std::string(info.param.name); });

}  // namespace
