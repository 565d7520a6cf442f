// The Alerts & appearance and About & storage sections.

#include <QCoreApplication>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/audio/alert_tone.h"
#include "core/station/callsign.h"
#include "desktop/diagnostics/update_check.h"
#include "desktop/engine/radio/radio_config.h"
#include "desktop/links/bearer_selection.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/ui_text_size.h"
#include "desktop/widgets/theme.h"

namespace tandrel::desktop {

namespace {

// Only a positive minimumWidth is applied; with the default 0 the label keeps the minimum that
// makeCardNote gave it.
QLabel* appearanceNote(const QString& text, int minimumWidth = 0) {
  QLabel* label = makeCardNote(QStringLiteral("cardNote"), text);
  if (minimumWidth > 0) label->setMinimumWidth(minimumWidth);
  return label;
}

// The result is markup, so it belongs in a rich-text label such as alertNote. Both names are
// escaped first, because a device called "A<B" would otherwise be read as the start of a tag.
QString deviceLabel(const platform::AudioDeviceInfo& device) {
  return QStringLiteral("<b>%1</b> (%2)")
      .arg(QString::fromStdString(device.name).toHtmlEscaped(), QString::fromStdString(device.host_api).toHtmlEscaped());
}

// Matches the device's own index field, not its position in the vector. The pointer points into
// the caller's vector and is good only while that vector lives unchanged. Null means no listed
// device has the index, which is how callers tell a default or absent device from a named one.
const platform::AudioDeviceInfo* listedDevice(const std::vector<platform::AudioDeviceInfo>& devices, int index) {
  for (const auto& device : devices) {
    if (device.index == index) return &device;
  }
  return nullptr;
}

}  // namespace

// Each form is one whole translatable phrase, so a translation can reorder the names or change the
// joining word. A free function has no tr() of its own, hence the explicit "SettingsPage" context.
QString aboutBearersText(bool withHx48) {
  const QString fsq = radioTechnologyLabel(RadioTechnology::Fsq);
  const QString ax = radioTechnologyLabel(RadioTechnology::Ax1200);
  if (!withHx48) return QCoreApplication::translate("SettingsPage", "%1 and %2").arg(fsq, ax);
  return QCoreApplication::translate("SettingsPage", "%1, %2 and %3")
      .arg(fsq, radioTechnologyLabel(RadioTechnology::Hx48), ax);
}

// Builds two cards that behave differently. The colour and text-size handlers save and apply the
// choice at once, while the alert rows only refresh their note here and write nothing to the
// settings.
void SettingsPage::buildAppearanceCards(QVBoxLayout* section) {
  QFormLayout* form = nullptr;
  QFrame* appearance = makeSettingsCard(tr("Appearance"), form, QStringLiteral("settings-appearance"));
  section->addWidget(appearance);
  addAppliesAtOnceChip(appearance);
  themeCombo = new QComboBox;
  // The item data is cast straight back to Theme in the handler below, so 0 and 1 must stay the
  // enum's values for Dark and Light.
  themeCombo->addItem(themeLabel(Theme::Dark), 0);
  themeCombo->addItem(themeLabel(Theme::Light), 1);
  themeCombo->setToolTip(tr("Dark suits a shack at 3am; light suits a bright room, a projector, or a laptop outdoors."));
  form->addRow(tr("Colours"), themeCombo);
  form->addRow(QString(), appearanceNote(tr("Applied as soon as you pick it — no restart, and no need to save first.")));
  auto* sizeRow = new QWidget;
  auto* sizeLayout = new QHBoxLayout(sizeRow);
  sizeLayout->setContentsMargins(0, 0, 0, 0);
  sizeLayout->setSpacing(16);
  textSizeCombo = new QComboBox;
  textSizeCombo->setObjectName(QStringLiteral("textSizeCombo"));
  textSizeCombo->setAccessibleName(tr("Text size"));
  // The same number serves twice: it is cast to UiTextSize for saving, and it picks the row in the
  // pixel tables of applyTextSizeSample. A fourth size would need the loop, the range checks and
  // both tables changed together.
  for (int size = 0; size < 3; ++size) textSizeCombo->addItem(ui_text_size_label(static_cast<UiTextSize>(size)), size);
  textSizeCombo->setToolTip(tr("Enlarges the text you read — messages, mail, channel traffic and the explanations on "
                               "these pages. The meters, the navigation rail and the diagnostic cards keep their "
                               "size, so nothing is pushed off the window."));
  sizeLayout->addWidget(textSizeCombo, 0, Qt::AlignTop);
  auto* bubble = new QFrame;
  bubble->setObjectName(QStringLiteral("textSizeSampleBubble"));
  bubble->setMaximumWidth(380);
  auto* bubbleLayout = new QVBoxLayout(bubble);
  bubbleLayout->setContentsMargins(12, 8, 12, 8);
  textSizeSample = new QLabel;
  textSizeSample->setObjectName(QStringLiteral("textSizeSample"));
  textSizeSample->setWordWrap(true);
  bubbleLayout->addWidget(textSizeSample);
  sizeLayout->addWidget(bubble, 0, Qt::AlignTop);
  sizeLayout->addStretch(1);
  form->addRow(tr("Text size"), sizeRow);
  connect(themeCombo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
    // While `loading` is set, a selection made by code must not be saved or restyle the
    // application as if the operator had picked it.
    if (loading) return;
    const auto theme = static_cast<Theme>(themeCombo->currentData().toInt());
    saveTheme(theme);
    // applyTheme takes both halves of the appearance, so the saved text size is passed along to
    // keep a colour change from resetting it.
    applyTheme(theme, savedTextSize());
  });
  connect(textSizeCombo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
    if (loading) return;
    int size = textSizeCombo->currentData().toInt();
    // Data outside 0 to 2 falls back to the first size before it is cast to the enum. An empty
    // selection also gives 0, since an invalid QVariant converts to 0.
    if (size < 0 || size > 2) size = 0;
    saveTextSize(static_cast<UiTextSize>(size));
    applyTextSizeSample(size);
    applyTheme(static_cast<Theme>(themeCombo->currentData().toInt()), static_cast<UiTextSize>(size));
    // Runs on a later pass of the event loop, once this handler has returned, instead of in the
    // middle of the style change. With the page as context object, the call is dropped if the page
    // is destroyed first.
    QTimer::singleShot(0, this, &SettingsPage::updateSectionNavigation);
  });

  // makeSettingsCard points `form` at the new card's layout, so rows added from here on land in
  // Alerts. Moving a row across this line moves it to the other card.
  QFrame* alerts = makeSettingsCard(tr("Alerts"), form, QStringLiteral("settings-alerts"));
  section->addWidget(alerts);
  beepCombo = makeBoolCombo(tr("On"), tr("Off"));
  form->addRow(tr("Sound when a message arrives"), beepCombo);
  alertDeviceCombo = new QComboBox;
  alertDeviceCombo->setObjectName(QStringLiteral("alertDeviceCombo"));
  alertDeviceCombo->setMinimumWidth(420);
  alertDeviceCombo->setToolTip(tr("The sound card the arrival chime and the wake alarm come out of. This is not the "
                                  "same choice as the radio's audio on the Radio page, and it must not be the same "
                                  "device."));
  form->addRow(tr("Play alert sounds through"), alertDeviceCombo);
  auto* test = new QPushButton(tr("Test sound"));
  test->setObjectName(QStringLiteral("alertTestButton"));
  form->addRow(QString(), test);
  alertNote = appearanceNote(QString());
  // The notes use bold text and line breaks, so the format is fixed instead of leaving QLabel to
  // guess it from each string. Every device name put into this label must therefore be escaped.
  alertNote->setTextFormat(Qt::RichText);
  form->addRow(QString(), alertNote);
  // Comes after both the combo and the note exist, because the refresh uses the combo without a
  // null check and ends by writing the note.
  refreshAlertDevices();
  connect(test, &QPushButton::clicked, this, &SettingsPage::testAlertSound);
  // Each new choice rewrites the note, which also replaces whatever testAlertSound last reported
  // there.
  connect(alertDeviceCombo, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &SettingsPage::updateAlertDeviceNote);
}

// Builds the files, updates and about cards in that order, reusing `form` for each. Rows handed to
// moreOptions must already be in the form they are registered with.
void SettingsPage::buildAboutCards(QVBoxLayout* section) {
  QFormLayout* form = nullptr;
  QFrame* files = makeSettingsCard(tr("Files & configuration"), form, QStringLiteral("settings-files"));
  section->addWidget(files);
  MoreOptions::Group* more = moreOptions.addGroup(files, tr("Files & configuration"), QStringLiteral("settings-files"));
  auto* folderRow = new QWidget;
  auto* folderLayout = new QHBoxLayout(folderRow);
  folderLayout->setContentsMargins(0, 0, 0, 0);
  folderLayout->setSpacing(6);
  filesDirEdit = new QLineEdit;
  filesDirEdit->setAccessibleName(tr("Files folder"));
  filesDirEdit->setMinimumWidth(420);
  // An empty box stands for the default folder, so the placeholder shows that path without it
  // counting as typed text.
  filesDirEdit->setPlaceholderText(QDir::toNativeSeparators(paths::defaultFilesDir()));
  filesDirEdit->setToolTip(tr("Everything Keldrin reads or writes on your behalf lives here: the mailbox files other "
                              "stations can fetch, files they leave for you, and whatever you save out of a chat. "
                              "Each profile keeps its own folder inside this one, so the box holds the shared base "
                              "rather than this profile's own folder."));
  folderLayout->addWidget(filesDirEdit, 1);
  auto* browse = new QPushButton(tr("Browse…"));
  folderLayout->addWidget(browse);
  auto* open = new QPushButton(tr("Open"));
  open->setToolTip(tr("Show this folder in your file manager."));
  folderLayout->addWidget(open);
  form->addRow(tr("Folder for files"), folderRow);
  connect(browse, &QPushButton::clicked, this, [this] {
    Prompt prompt;
    prompt.kind = Prompt::Folder;
    prompt.title = tr("Folder for Keldrin files");
    const QString typed = filesDirEdit->text().trimmed();
    // With the box empty the chooser starts at the shared root, not at the profile's own folder,
    // because the box holds the shared base.
    prompt.start = typed.isEmpty() ? paths::filesRootDir() : typed;
    const QString chosen = ask(prompt).toString();
    // An empty answer means the operator cancelled; the typed path then stays as it was.
    if (chosen.isEmpty()) return;
    filesDirEdit->setText(QDir::toNativeSeparators(chosen));
    // setText does not emit textEdited, the signal for typing, so the unsaved count is brought up
    // to date explicitly.
    if (!loading) recountUnsaved();
  });
  connect(open, &QPushButton::clicked, this, [this] {
    const QString typed = filesDirEdit->text().trimmed();
    // A typed path is opened as it stands, even before it is saved. Only an empty box leads to
    // paths::filesDir(), unlike Browse, which starts from paths::filesRootDir().
    const QString path = typed.isEmpty() ? paths::filesDir() : typed;
    // Creates the folder and any missing parents, so a default or newly typed folder that does not
    // exist yet can still be shown. A folder that is already there is left alone.
    QDir().mkpath(path);
    showFolder(path);
  });
  auto* configRow = new QWidget;
  auto* configLayout = new QHBoxLayout(configRow);
  configLayout->setContentsMargins(0, 0, 0, 0);
  configLayout->setSpacing(6);
  QLabel* configPath = appearanceNote(QDir::toNativeSeparators(paths::configFile()), 420);
  configPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
  configLayout->addWidget(configPath, 1);
  auto* openConfig = new QPushButton(tr("Open folder"));
  configLayout->addWidget(openConfig);
  form->addRow(tr("Settings file"), configRow);
  moreOptions.addRow(more, form, configRow);
  connect(openConfig, &QPushButton::clicked, this, [this] { showFolder(paths::configDir()); });
  // The wording is picked once, when the card is built, and is not revisited while the page lives.
  QLabel* portable = appearanceNote(paths::configIsPortable()
                                        ? tr("Portable: the settings sit beside the program, so the whole station "
                                             "copies to another machine or a USB stick as one folder.")
                                        : tr("The program's own folder isn't writable, so settings are kept in your "
                                             "user account instead. Put Keldrin somewhere writable to make it "
                                             "portable."),
                                    540);
  form->addRow(QString(), portable);
  moreOptions.addRow(more, form, portable, {}, false);

  QFrame* updates = makeSettingsCard(tr("Updates"), form, QStringLiteral("settings-updates"));
  section->addWidget(updates);
  updateCheckEnabled = new QCheckBox(updateCheckboxText());
  updateCheckEnabled->setObjectName(QStringLiteral("updateCheckEnabled"));
  updateCheckEnabled->setAccessibleName(updateCheckboxText());
  updateCheckEnabled->setToolTip(updateWhatIsSentText());
  form->addRow(QString(), updateCheckEnabled);
  updateCheckStatus = makeCardNote(QStringLiteral("updateCheckStatus"));
  // Plain text shows the status literally, so characters such as < or & in it are not taken as
  // markup.
  updateCheckStatus->setTextFormat(Qt::PlainText);
  updateCheckStatus->setMinimumWidth(420);
  form->addRow(QString(), updateCheckStatus);
  QLabel* updateNote = makeCardNote(QStringLiteral("updateCheckNote"),
                                    updateWhatIsSentText() + QLatin1Char(' ') +
                                        tr("If it is off, Keldrin makes no such connection. Applies at once; no Save "
                                           "needed."));
  updateNote->setTextFormat(Qt::PlainText);
  updateNote->setMinimumWidth(540);
  form->addRow(QString(), updateNote);
  // Filled before the toggled signal is connected, so the first load cannot write the setting
  // back. Later loads rely on updateRowLoading for the same protection.
  loadUpdateCheckRow(AppSettings());
  connect(updateCheckEnabled, &QCheckBox::toggled, this, [this](bool on) {
    // loadUpdateCheckRow sets the tick from the settings; without this test that would count as a
    // click and save again.
    if (updateRowLoading) return;
    AppSettings settings;
    saveUpdateCheckEnabled(settings, on);
  });
  // Keeps the row in step when the update settings change elsewhere. If the save above triggers
  // this signal, the reload runs under updateRowLoading, so the round ends there. The cast is
  // needed to connect to `changed`, and holds only while updateSettingsNotifier() returns an
  // UpdateSettingsNotifier.
  connect(static_cast<UpdateSettingsNotifier*>(updateSettingsNotifier()), &UpdateSettingsNotifier::changed, this,
          [this] { loadUpdateCheckRow(AppSettings()); });

  QFrame* about = makeSettingsCard(tr("About"), form, QStringLiteral("settings-about"));
  section->addWidget(about);
  // The version and commit are read by pointer and length, so they need no terminating zero. All
  // three values are escaped for the rich text and filled in by one arg call, so a percent sign
  // inside one of them is not taken for a marker.
  QLabel* aboutText =
      appearanceNote(tr("<b>Keldrin</b> — messages, mail and files over %1.<br>Version %2, build %3.")
                         .arg(aboutBearersText(true).toHtmlEscaped(),
                              QString::fromUtf8(version_string().data(), qsizetype(version_string().size()))
                                  .toHtmlEscaped(),
                              QString::fromUtf8(git_commit().data(), qsizetype(git_commit().size())).toHtmlEscaped()),
                     540);
  aboutText->setTextFormat(Qt::RichText);
  aboutText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  form->addRow(aboutText);
}

// Can be called before the card is built, when it does nothing. The flag covers setChecked, the
// call that can emit toggled; the status text is set afterwards because it triggers no save.
void SettingsPage::loadUpdateCheckRow(const QSettings& settings) {
  if (!updateCheckEnabled || !updateCheckStatus) return;
  updateRowLoading = true;
  updateCheckEnabled->setChecked(updateCheckActive(settings));
  updateCheckEnabled->setEnabled(true);
  updateRowLoading = false;
  updateCheckStatus->setText(updateStatusText(settings, QDateTime::currentDateTime()));
}

std::pair<ConversationMessage, FooterContext> textSizePreviewSample(Theme theme, RadioTechnology technology) {
  ConversationMessage message;
  message.incoming = true;
  message.source = std::string("n0call");
  message.body = QObject::tr("This is how messages will appear.").toStdString();
  message.snr = 21.0;
  message.link_quality = 100.0;
  // The waveform's own rate whatever the text's length: 4.5 characters a
  // second on FSQ, 26 on AX1200, 57 on HX48.
  const double rate = technology == RadioTechnology::Ax1200 ? 26.0 : technology == RadioTechnology::Hx48 ? 57.0 : 4.5;
  // The English text is 33 bytes, giving about 7.3 seconds on FSQ, 1.3 on AX1200 and 0.6 on HX48.
  // size() counts UTF-8 bytes, so a translation with accented letters gives a slightly longer
  // time.
  message.rx_seconds = static_cast<double>(message.body.size()) / rate;
  // Besides the transport kind, each case fills only what its waveform carries: a profile name for
  // HX48, a mode and a passed checksum for FSQ, nothing more for AX1200.
  switch (technology) {
    case RadioTechnology::Ax1200:
      message.transport_kind = transport::LinkTransportKind::ax25;
      break;
    case RadioTechnology::Hx48:
      message.transport_kind = transport::LinkTransportKind::hx48;
      message.physical_profile = std::string("HX48-FM 2400/F0");
      break;
    case RadioTechnology::Fsq:
      message.transport_kind = transport::LinkTransportKind::fsq;
      message.mode = FsqMode::fsq6;
      message.crc16_present = true;
      message.crc_valid = true;
      break;
  }
  FooterContext context;
  // A fixed time keeps the sample the same on every redraw. Accent and warn follow the theme
  // passed in, while good, bad and dim are the same in both themes.
  context.time_text = QStringLiteral("07:31");
  context.accent = themeColor(theme, QStringLiteral("accent"));
  context.warn = themeColor(theme, QStringLiteral("warn"));
  context.good = QStringLiteral("#3fb950");
  context.bad = QStringLiteral("#f85149");
  context.dim = QStringLiteral("#8b949e");
  return {std::move(message), std::move(context)};
}

// Redraws the sample bubble from saved settings, taking only the size from the caller. A caller
// changing the theme or waveform must save it first, or the sample shows the previous one.
void SettingsPage::applyTextSizeSample(int size) {
  if (!textSizeSample) return;
  static constexpr int kBody[] = {13, 15, 17};
  static constexpr int kFooter[] = {10, 11, 12};
  // An unknown size uses the first row, which also keeps the table lookups in bounds. Size 1, for
  // example, gives a 15 pixel body and an 11 pixel footer.
  const int index = size >= 0 && size <= 2 ? size : 0;
  const AppSettings settings;
  const Theme theme = savedTheme();
  const auto [message, context] = textSizePreviewSample(theme, savedSelectionTechnology(settings));
  const QString sender = QString::fromStdString(message.source.value_or(std::string())).toUpper();
  // Each arg call fills the lowest-numbered markers still left, so the calls must keep this order:
  // body size into both %1, sender and body into %2 and %3, footer size into %4, colour and footer
  // into %5 and %6.
  textSizeSample->setText(
      QStringLiteral("<span style='font-size:%1px'><b>%2</b></span><br><span style='font-size:%1px'>%3</span><br>"
                     "<span style='font-size:%4px;color:%5'>%6</span>")
          .arg(kBody[index])
          .arg(sender.toHtmlEscaped(), QString::fromStdString(message.body).toHtmlEscaped())
          .arg(kFooter[index])
          .arg(themeColor(theme, QStringLiteral("dim")), join_meta(received_footer_fields(message, context))));
}

// Rebuilds the list from the devices present now and keeps the operator's choice if it is still
// there. The scan scope lives to the end of the method, so it also spans the device list that
// updateAlertDeviceNote asks for.
void SettingsPage::refreshAlertDevices() {
  AudioDeviceScanScope scan;
  const QVariant remembered = alertDeviceCombo->currentData();
  // clear and addItem move the current index, and each move would otherwise run the connected
  // slots on a half-filled list. The previous blocking state is kept and put back at the end, so a
  // caller's own block is not lifted.
  const bool blocked = alertDeviceCombo->blockSignals(true);
  alertDeviceCombo->clear();
  // The negative values are the codes AlertRouting::alertDevice uses, and they cannot clash with a
  // real device's index. As the first item added to an empty combo, the default output also
  // becomes the selection until a remembered one is found.
  alertDeviceCombo->addItem(tr("System default output"), -1);
  alertDeviceCombo->addItem(tr("Silent (no sound)"), -2);
  for (const auto& device : AudioDeviceScanScope::devices()) {
    // Input-only devices cannot play a sound, so they are left out.
    if (device.max_output_channels <= 0) continue;
    alertDeviceCombo->addItem(QStringLiteral("[%1] %2 (%3)")
                                  .arg(device.index)
                                  .arg(QString::fromStdString(device.name), QString::fromStdString(device.host_api)),
                              device.index);
  }
  // On the first call the combo was empty and nothing is remembered. If the remembered device has
  // gone, no item matches and the system default stays selected.
  if (remembered.isValid()) {
    for (int i = 0; i < alertDeviceCombo->count(); ++i) {
      if (alertDeviceCombo->itemData(i) == remembered) alertDeviceCombo->setCurrentIndex(i);
    }
  }
  // Called directly because the blocked signals did not reach it.
  updateAlertDeviceNote();
  alertDeviceCombo->blockSignals(blocked);
}

void SettingsPage::updateAlertDeviceNote() {
  if (!alertNote) return;
  AudioDeviceScanScope scan;
  const std::vector<platform::AudioDeviceInfo> devices = AudioDeviceScanScope::devices();
  // The radio's two devices come from the saved settings, while the alert choice below comes from
  // the combo. A clash therefore shows as soon as the device is picked, before any Save.
  const AlertRouting routing = alertRoutingIn(AppSettings(), devices);
  const int choice = alertDeviceCombo->currentData().toInt();
  // 1 means the choice clashes with the radio's output and 2 with its input. Any other result
  // falls through to the general advice.
  const int conflict = platform::alert_device_conflict(choice, routing.radioInput, routing.radioOutput, devices);
  if (conflict == 1) {
    alertNote->setText(tr("<b>This is the device that carries your transmit audio.</b> An alert played here goes to "
                          "the rig — on a VOX station it will key the transmitter — and every station sharing the "
                          "cable hears it. Alerts stay silent while this is selected. Choose your speakers or "
                          "headphones instead."));
    return;
  }
  if (conflict == 2) {
    alertNote->setText(tr("<b>This is the device the modem is listening to.</b> An alert played here lands in your "
                          "own receiver, where it decodes as noise and can hold the channel busy. Alerts stay silent "
                          "while this is selected. Choose your speakers or headphones instead."));
    return;
  }
  // The system named is the one the station runs on.
#ifdef Q_OS_WIN
  QString text = tr("Alert sounds do not go through the radio's sound card. If you leave this on the system default "
                    "and Windows sends system sounds to your virtual audio cable, the chime is transmitted with "
                    "everything else — so name your speakers here rather than relying on the default.");
#else
  QString text = tr("Alert sounds do not go through the radio's sound card. If you leave this on the system default "
                    "and the desktop's sound server sends system sounds to your radio's sound card or audio cable, "
                    "the chime is transmitted with everything else — so name your speakers here rather than relying "
                    "on the default.");
#endif
  const auto* input = listedDevice(devices, routing.radioInput);
  const auto* output = listedDevice(devices, routing.radioOutput);
  // A radio device on the system default or no longer present is not in the list. If neither is
  // listed there is no name to show, and the paragraph is left out.
  if (input || output) {
    // Device names come from the sound system: escape them for the rich text.
    const QString listen =
        input ? QString::fromStdString(input->name).toHtmlEscaped() : tr("the system default");
    // -2 is tested first because it matches no listed device and would otherwise read as the
    // system default. With input "USB Audio" and output -2, the text says USB Audio to listen and
    // nothing (receive only) to transmit.
    const QString send = routing.radioOutput == -2 ? tr("nothing (receive only)")
                         : output                  ? QString::fromStdString(output->name).toHtmlEscaped()
                                                   : tr("the system default");
    text += tr("<br><br>The radio is using <b>%1</b> to listen and <b>%2</b> to transmit. A cable often names its two "
               "ends differently, so check that your choice above is not the other end of one of these.")
                .arg(listen, send);
  }
  alertNote->setText(text);
}

// Plays through the choice on screen, saved or not, and reports the outcome in alertNote until the
// next updateAlertDeviceNote overwrites it. One device list serves both the playing and the name
// lookup, so the returned index refers to the same devices.
void SettingsPage::testAlertSound() {
  const int choice = alertDeviceCombo->currentData().toInt();
  const std::vector<platform::AudioDeviceInfo> devices = platform::list_audio_devices();
  const int played = platform::play_alert_tone(platform::AlertToneKind::arrival_chime, choice, devices);
  if (played == platform::kAlertToneNotPlayed || played < 0) {
    alertNote->setText(tr("<b>No tone was played.</b> Either nothing that can make a sound is selected, or one is "
                          "already sounding."));
    return;
  }
  if (played == platform::kAlertToneOnDefaultDevice) {
    alertNote->setText(tr("Playing through the system default output."));
    return;
  }
  const auto* device = listedDevice(devices, played);
  // An index missing from the list has no name to report, so the note stays as it was.
  if (!device) return;
  // The tone can come out under another index than the one chosen. If 7 was chosen and 3 is
  // returned, the note names device 3 and explains that it is the same card through another
  // driver.
  alertNote->setText(played == choice ? tr("Playing through %1.").arg(deviceLabel(*device))
                                      : tr("Playing through %1. DirectSound cannot play a sound on its own, so the "
                                           "same card is used through another driver instead.")
                                            .arg(deviceLabel(*device)));
}

}  // namespace tandrel::desktop
