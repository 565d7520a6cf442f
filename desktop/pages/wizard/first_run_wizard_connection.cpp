// The wizard's connection page: the connection list, the band question and
// the sound-card section (the keying section has a file of its own).

#include <QFormLayout>
#include <QSettings>
#include <QVBoxLayout>

#include "desktop/engine/radio/radio_config.h"
#include "desktop/links/bearer_registry.h"
#include "desktop/pages/common/audio_device_pickers.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/pages/wizard/first_run_wizard_pages.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/radio_group_focus.h"

namespace tandrel::desktop {

// Asks how the program reaches the radio and shows just the sections that the chosen connection
// needs. ConnectionPage owns the connection list and builds the band, audio, keying and TNC
// sections; each change of the list runs showSections, which takes the visibility from
// connection_for. Entering the page fills the sections from the settings and a fresh device scan,
// and AudioSection uses the name test below to preselect a likely interface when nothing is saved.
// A reduced mode asks the band question alone and can skip the behaviour page. Keying tests are
// aborted whenever their section is hidden or the page is left with Back.
bool looksLikeRadioInterface(const QString& name) {
  QString lower = name;
  for (QChar& ch : lower) {
    // Lowers ASCII letters alone, which is enough because the word list is lower-case ASCII: 'U'
    // is 85 and becomes 117, 'u'. Other characters pass unchanged, and the result does not depend
    // on the locale.
    if (ch >= QLatin1Char('A') && ch <= QLatin1Char('Z')) ch = QChar(ch.unicode() + 32);
  }
  static const char* const words[] = {"usb audio", "usb codec",    "digirig",    "signalink", "cable", "vb-audio",
                                      "tigertronics", "rigblaster", "icom", "yaesu", "kenwood"};
  for (const char* word : words) {
    // A match anywhere in the name is enough, so a new word should be specific: "cable" already
    // matches any device with that word in its name.
    if (lower.contains(QLatin1String(word))) return true;
  }
  return false;
}

namespace {

// Turns a provider id into text for the "Keep the connection" entry. An id not listed here is
// shown as it stands, so the entry is not left without a name.
QString keepName(const QString& provider) {
  if (provider == QLatin1String(kProviderKissTcp)) return wizardText("KISS over TCP");
  if (provider == QLatin1String(kProviderKissBle)) return wizardText("KISS over Bluetooth");
  if (provider == QLatin1String(kProviderManagedDirewolf)) return wizardText("Dire Wolf");
  if (provider == QLatin1String(kProviderNativeHx48)) return QStringLiteral("HX48");
  return provider;
}

QString deviceItemText(const platform::AudioDeviceInfo& device) {
  return QStringLiteral("%1 (%2)").arg(QString::fromStdString(device.name), QString::fromStdString(device.host_api));
}

}  // namespace

BandSection::BandSection(QRadioButton*& hf, QRadioButton*& fm, QRadioButton*& later) {
  setObjectName(QStringLiteral("wizardBandSection"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* heading = sectionHeading(wizardText("What is your radio on?"));
  heading->setObjectName(QStringLiteral("wizardBandHeading"));
  layout->addWidget(heading);
  auto* group = new QButtonGroup(this);
  const auto choice = [&](const QString& text, const char* name) {
    auto* button = new QRadioButton(text);
    button->setObjectName(QLatin1String(name));
    button->setMinimumHeight(48);
    group->addButton(button);
    layout->addWidget(button);
    return button;
  };
  fm_ = choice(wizardText("An FM channel"), "wizardBandFm");
  hf_ = choice(wizardText("An HF band"), "wizardBandHf");
  later_ = choice(wizardText("I'll say later"), "wizardBandLater");
  later_->setChecked(true);
  tabStopOnCheckedButton(group);
  note_ = new QLabel;
  note_->setObjectName(QStringLiteral("wizardBandNote"));
  note_->setWordWrap(true);
  layout->addWidget(note_);
  updateNote();
  connect(group, &QButtonGroup::buttonToggled, this, [this](QAbstractButton*, bool on) {
    // The group also signals the button being switched off; waiting for the "on" signal updates
    // the note once, when the new choice is in place.
    if (on) updateNote();
  });
  hf = hf_;
  fm = fm_;
  later = later_;
}

void BandSection::setClaim(BandClaim claim) {
  (claim == BandClaim::FmChannel ? fm_ : claim == BandClaim::HfBand ? hf_ : later_)->setChecked(true);
}

void BandSection::updateNote() {
  // What holds until the band is said goes once it is.
  note_->setText(later_->isChecked()
                     ? wizardText("Keldrin cannot tell from the sound card which it is. Until you say, AX1200 and HX48 "
                                  "only listen while FSQ is selected. You can say it later under Radio › Setup › My "
                                  "radio is tuned to.")
                     : wizardText("Keldrin cannot tell from the sound card which it is. You can change it later under "
                                  "Radio › Setup › My radio is tuned to."));
}

// Creates the two lists empty and keeps the scan function for later. The entries come from fill,
// so the lists hold nothing until the page has been entered.
AudioSection::AudioSection(QComboBox*& input, QComboBox*& output, const AudioScan& scan) : scan_(scan) {
  setObjectName(QStringLiteral("wizardAudioSection"));
  auto* form = new QFormLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  form->addRow(sectionHeading(wizardText("Sound card")));
  input_ = new QComboBox;
  input_->setObjectName(QStringLiteral("wizardAudioInput"));
  input_->setMinimumHeight(48);
  output_ = new QComboBox;
  output_->setObjectName(QStringLiteral("wizardAudioOutput"));
  output_->setMinimumHeight(48);
  form->addRow(wizardText("Audio from radio"), input_);
  form->addRow(wizardText("Audio to radio"), output_);
  guess_ = new QLabel;
  guess_->setObjectName(QStringLiteral("wizardAudioGuess"));
  guess_->setWordWrap(true);
  form->addRow(guess_);
  auto* cable = new QLabel(wizardText("On a <b>virtual audio cable</b>, name the real devices here: the system "
                                      "default IS the cable, and alert sounds played there go out over the air."));
  cable->setWordWrap(true);
  form->addRow(cable);
  input = input_;
  output = output_;
}

// Rebuilds both lists from a new scan, then picks an entry for each: the saved device if there is
// one, otherwise the guess, otherwise the system default at the top. Because it clears first, a
// pick that has not been saved is lost when this runs again.
void AudioSection::fill() {
  input_->clear();
  output_->clear();
  input_->addItem(wizardText("System default"), kAudioSystemDefault);
  output_->addItem(wizardText("System default"), kAudioSystemDefault);
  output_->addItem(wizardText("Receive only — never transmit"), kAudioNoOutput);
  // Without a scan function the device list is empty and the fixed entries alone are offered.
  const std::vector<platform::AudioDeviceInfo> devices = scan_ ? scan_() : std::vector<platform::AudioDeviceInfo>{};
  // Audio systems such as those on Windows can report one card once per host API. Keeping the
  // chosen APIs avoids showing the same card several times.
  const auto kept = [](const platform::AudioDeviceInfo& device) {
    const QString api = QString::fromStdString(device.host_api);
    return api.contains(QLatin1String("DirectSound")) ||
           (audioPickersOfferWasapi() && api.contains(QLatin1String("WASAPI")));
  };
  // The filter applies only if at least one device passes it. On a system with neither DirectSound
  // nor an offered WASAPI, none would pass, so all devices are listed.
  bool anyKept = false;
  for (const auto& device : devices) anyKept = anyKept || kept(device);
  std::optional<int> guessIn;
  std::optional<int> guessOut;
  for (const auto& device : devices) {
    if (anyKept && !kept(device)) continue;
    const bool radio = looksLikeRadioInterface(QString::fromStdString(device.name));
    // A device with both directions goes into both lists, and one with no channels in a direction
    // is skipped there: 2 inputs and 0 outputs puts it in the input list alone.
    for (QComboBox* list : {input_, output_}) {
      const bool in = list == input_;
      if ((in ? device.max_input_channels : device.max_output_channels) <= 0) continue;
      list->addItem(deviceItemText(device), device.index);
      // The key is stored beside the index because an index can change between scans; the finish
      // page looks the device up by this key.
      list->setItemData(list->count() - 1, audioDeviceKey(device), kAudioKeyRole);
      std::optional<int>& guess = in ? guessIn : guessOut;
      // The first matching device in scan order wins, separately for input and output.
      if (radio && !guess) guess = device.index;
    }
  }
  const AppSettings settings;
  QStringList missing;
  bool anySaved = false;
  bool anyGuessed = false;
  // Selects the entry for one list and notes what happened. The three variables before it are
  // shared by both calls, so the text at the end can cover both directions.
  const auto apply = [&](QComboBox* list, const QString& role, const QString& numberKey, const QString& nameKey,
                         const std::optional<int>& guess, bool in) {
    const QString key = settings.value(nameKey).toString();
    const int number = settings.value(numberKey, -1).toInt();
    // A stored number of -1 with no name counts as nothing saved, so the guess may still apply. A
    // name, or any other number, counts as a saved choice.
    if (settings.contains(numberKey) && (!key.isEmpty() || number != -1)) {
      selectAudioDeviceIn(list, devices, number, key, in);
      // A profile may hold a number without a name. With 7 saved and no entry 7 selected, an extra
      // entry "Device 7" is added with kAudioNotConnected as its data and "device 7" as its key,
      // so the lost card stays visible instead of turning into another one.
      if (key.isEmpty() && number >= 0 && list->currentData().toInt() != number) {
        list->addItem(wizardText("Device %1 (saved by number) — not connected").arg(number), kAudioNotConnected);
        list->setItemData(list->count() - 1, QStringLiteral("device %1").arg(number), kAudioKeyRole);
        list->setCurrentIndex(list->count() - 1);
        missing << wizardText("%1: device %2, saved by number, isn't connected.").arg(role).arg(number);
        return;
      }
      anySaved = true;
      // Here the saved name was not found among the devices. The entry remains selected, and the
      // name goes into the message so the operator knows what to plug in.
      if (list->currentData().toInt() == kAudioNotConnected) {
        missing << wizardText("%1: “%2” is saved but isn't connected.").arg(role, audioDeviceNameOfKey(key));
      }
      return;
    }
    if (guess) {
      // findData gives -1 when the index is not in the list; the max turns that into row 0, the
      // system default.
      list->setCurrentIndex(std::max(0, list->findData(*guess)));
      anyGuessed = true;
    }
  };
  apply(input_, wizardText("Audio from radio"), QStringLiteral("radio/input"), QStringLiteral("radio/input_name"),
        guessIn, true);
  apply(output_, wizardText("Audio to radio"), QStringLiteral("radio/output"), QStringLiteral("radio/output_name"),
        guessOut, false);
  QStringList sentences;
  // A missing device takes precedence over the "is selected" sentence, so one found card does not
  // hide that the other is absent.
  if (!missing.isEmpty()) {
    sentences << missing
              << wizardText("It stays chosen, so no other card is used in its place: plug it in, or pick another "
                            "here.");
  } else if (anySaved) {
    sentences << wizardText("The sound card saved in this profile is selected.");
  }
  // Tested apart from the saved state because the directions can differ: a saved input with a
  // guessed output gives both sentences.
  if (anyGuessed) {
    sentences << wizardText("A device whose NAME looks like a radio interface was pre-selected. Check it — the "
                            "guess is from the name and nothing else.");
  } else if (!anySaved) {
    sentences << wizardText("No obvious radio interface was found, so nothing is pre-selected. If yours is plugged "
                            "in and missing here, it may need its driver.");
  }
  guess_->setText(sentences.join(QLatin1Char(' ')));
}

// Builds every section once, whatever the connection, and lets showSections hide what does not
// apply. The list gets its starting row before its signal is connected, so the last step calls
// showSections directly.
ConnectionPage::ConnectionPage(WizardView* engine, QComboBox*& connection, QComboBox*& input,
                               QComboBox*& output, QComboBox*& pttMode, QComboBox*& pttPort, QRadioButton*& hf,
                               QRadioButton*& fm, QRadioButton*& later, const AudioScan& scan,
                               const SerialPttFactory& factory) {
  setTitle(wizardText("Radio connection"));
  setSubTitle(wizardText("How Keldrin reaches the radio. Only the questions your connection needs are shown, and "
                         "all of it can be changed later on the Radio page."));
  auto* layout = new QVBoxLayout(pageBody(this));
  const bool hx48 = hx48_selectable();
  connection_ = new QComboBox;
  connection_->setObjectName(QStringLiteral("wizardConnection"));
  connection_->setAccessibleName(wizardText("Radio connection"));
  connection_->setMinimumHeight(48);
  // The second argument is the ConnectionChoice value, and the code reads that rather than the
  // row. Without HX48 the advanced entry sits in row 3 but still carries 4.
  connection_->addItem(wizardText("FSQ using computer audio"), 0);
  connection_->addItem(wizardText("AX1200 using computer audio"), 1);
  connection_->addItem(wizardText("AX1200 through an external KISS TNC"), 2);
  if (hx48) connection_->addItem(wizardText("HX48 using computer audio (experimental)"), 3);
  connection_->addItem(wizardText("Advanced or multi-kit setup — take me to the Radio page"), 4);
  {
    const AppSettings settings;
    const QString provider = chosen_provider_id(settings);
    const ConnectionChoice choice = connection_choice_for_provider(provider, hx48);
    // The keep entry is added only when the stored provider has no choice of its own here, so that
    // a setup made on the Radio page can pass through the wizard.
    if (choice == ConnectionChoice::Keep) {
      connection_->addItem(wizardText("Keep the connection set on the Radio page (%1)").arg(keepName(provider)), 5);
    }
    // If the choice has no entry, findData returns -1 and the max falls back to the first row.
    connection_->setCurrentIndex(std::max(0, connection_->findData(static_cast<int>(choice))));
  }
  layout->addWidget(connection_);
  band_ = new BandSection(hf, fm, later);
  layout->addWidget(band_);
  audio_ = new AudioSection(input, output, scan);
  // The audio section has just assigned this reference parameter, so the section must be built
  // before this line and before the keying section, which needs the output list.
  output_ = output;
  layout->addWidget(audio_);
  // The callsign is read when the function is called, not now: field() needs the page to be in a
  // wizard, and the operator may still change the answer.
  keying_ = new KeyingSection(engine, pttMode, pttPort, output_, factory, [this]() -> QString {
    return wizard() ? field(QStringLiteral("callsign")).toString() : QString();
  });
  layout->addWidget(keying_);
  tnc_ = new TncSection;
  layout->addWidget(tnc_);
  note_ = new QLabel;
  note_->setObjectName(QStringLiteral("wizardConnectionNote"));
  note_->setWordWrap(true);
  QString about;
  if (hx48) {
    about += wizardText(
        "<p><b>HX48</b> is Keldrin's own packet waveform for VHF/UHF: faster than AX1200, with selectable speed and "
        "error correction, and it needs nothing but a sound card. It is experimental — AX1200 is the interoperable "
        "choice.</p>");
  }
  about += wizardText(
      "<p><b>FSQ</b> is a weak-signal keyboard mode for HF and NVIS paths: slow, very tolerant of poor conditions, "
      "and interoperable with fldigi and FSQCall. Start here if you are on 40 or 80 metres.</p><p><b>AX1200</b> is "
      "Bell 202 packet at 1200 baud — the classic VHF/UHF physical layer, much faster, and it wants a solid local "
      "signal. Keldrin can be the modem itself, or hand the job to a TNC you already have.</p><p><b>A KISS TNC</b> — "
      "Mobilinkd, Dire Wolf, a hardware TNC — does its own modulation and keys the radio itself, so the sound-card "
      "and keying questions do not apply and are not shown.</p><p><b>Advanced</b> keeps what you have answered, "
      "closes the wizard and opens the Radio page: CAT keying, flrig or rigctld, KISS over TCP or Bluetooth, and "
      "separate profiles for different kits all live there. Profiles are separate setups — a shack and a POTA kit — "
      "not radios running at once.</p>");
  about += wizardText("<p>Messages, files, mail and the network map are available on %1.</p>")
               .arg(aboutBearersText(hx48));
  note_->setText(about);
  note_->hide();
  QLabel* note = note_;
  about_ = disclosureButton(wizardText("What do these connections mean?"), QStringLiteral("wizardConnectionAbout"),
                            [note](bool on) { note->setVisible(on); });
  layout->addWidget(about_);
  layout->addWidget(note_);
  layout->addStretch(1);
  connect(connection_, &QComboBox::currentIndexChanged, this, [this](int) { showSections(); });
  connection = connection_;
  showSections();
}

// Reduces the page to the band question. The flag also stops initializePage from filling the other
// sections, and behaviourFollows decides in nextId where Next leads.
void ConnectionPage::setBandQuestionOnly(bool behaviourFollows) {
  bandQuestionOnly_ = true;
  behaviourFollows_ = behaviourFollows;
  setTitle(wizardText("A new question"));
  setSubTitle(wizardText("Keldrin cannot tell whether your radio is on HF or on an FM channel. It is asked once, "
                         "and can be changed later on the Radio page."));
  connection_->hide();
  about_->hide();
  note_->hide();
  showSections();
}

// Sets the visibility of all four sections from the current choice. Every one is set on each call,
// so nothing stays behind from the previous choice.
void ConnectionPage::showSections() {
  if (bandQuestionOnly_) {
    audio_->hide();
    keying_->hide();
    tnc_->hide();
    band_->show();
  } else {
    const WizardConnection c = connection_for(static_cast<ConnectionChoice>(connection_->currentData().toInt()));
    band_->setVisible(c.needsBand);
    audio_->setVisible(c.needsAudio);
    keying_->setVisible(c.needsKeying);
    tnc_->setVisible(static_cast<ConnectionChoice>(connection_->currentData().toInt()) == ConnectionChoice::Ax1200Kiss);
  }
  // isHidden reports an explicit hide, whereas isVisible would also be false while the whole page
  // is not on screen. A running test must not go on once its controls are gone.
  if (keying_->isHidden()) keying_->abortTest();
}

// QWizard calls this when the page is entered with Next, not when the operator comes Back to it,
// so picks made here survive a look at a later page.
void ConnectionPage::initializePage() {
  if (!bandQuestionOnly_) {
    audio_->fill();
    keying_->fill();
    tnc_->fill();
  }
  band_->setClaim(loadBandClaim(AppSettings()));
  showSections();
}

// Runs when the operator leaves with Back. The base version, which would reset the page's
// registered fields, is not called, so the answers stay.
void ConnectionPage::cleanupPage() { keying_->abortTest(); }

// Only the reduced mode with no behaviour page to follow goes straight to the finish page; the
// other combinations go to the behaviour page.
int ConnectionPage::nextId() const {
  return bandQuestionOnly_ && !behaviourFollows_ ? FirstRunWizard::FinishPageId : FirstRunWizard::BehaviourPageId;
}

}  // namespace tandrel::desktop
