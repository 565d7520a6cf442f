// The wizard's last two pages: the update question, and the review with a
// receive-only listening check.

#include <QAbstractButton>
#include <QDir>
#include <QSettings>
#include <QVBoxLayout>
#include <QWizard>

#include <cmath>

#include "desktop/diagnostics/update_check.h"
#include "desktop/engine/views/wizard_view.h"
#include "desktop/engine/radio/radio_config.h"
#include "desktop/pages/common/audio_device_pickers.h"
#include "desktop/pages/wizard/first_run_wizard_pages.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/radio_group_focus.h"

namespace tandrel::desktop {

// Closes the wizard with the update question, a summary of the answers and a check that sound
// arrives from the radio. FinishPage works out the summary from the other pages' widgets each time
// it is entered, then offers a receive-only start if the connection uses audio. startListening
// builds a configuration with no output and starts the engine; from there levelTick polls the
// level, quietTimeout reports silence and engineError handles a failed start. The flags
// listening_, startedHere_ and levelMoved_ tie these together, and must be set before the engine
// starts.
int listenLevelBar(double dbfs) {
  // Maps -60 to 0 dBFS onto 0 to 100, so -30 dBFS gives 50 and -45 gives 25.
  const double bar = (dbfs + 60.0) / 60.0 * 100.0;
  // Written as a negated comparison so that NaN also ends up as 0; "bar <= 0.0" would let it
  // through to the cast.
  if (!(bar > 0.0)) return 0;
  return bar >= 100.0 ? 100 : static_cast<int>(bar);
}

// Both limits are strict, so exactly -6 and exactly -40 dBFS still count as usable.
QString listenVerdict(double dbfs) {
  if (dbfs > -6.0) return wizardText("Clipping — turn the radio down");
  if (dbfs < -40.0) return wizardText("Too quiet — turn the radio up");
  return wizardText("Usable");
}

UpdatesPage::UpdatesPage(QRadioButton*& yes, QRadioButton*& no) {
  setTitle(updateQuestionTitle());
  setSubTitle(wizardText("Keldrin makes no connection to check until you answer."));
  auto* layout = new QVBoxLayout(pageBody(this));
  auto* text = new QLabel(updateQuestionText());
  text->setObjectName(QStringLiteral("wizardUpdateText"));
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* group = new QButtonGroup(this);
  yes_ = new QRadioButton(updateQuestionYesText());
  yes_->setObjectName(QStringLiteral("wizardUpdateYes"));
  no_ = new QRadioButton(updateQuestionNoText());
  no_->setObjectName(QStringLiteral("wizardUpdateNo"));
  for (QRadioButton* b : {yes_, no_}) {
    b->setMinimumHeight(48);
    group->addButton(b);
    layout->addWidget(b);
  }
  layout->addStretch(1);
  // A starting selection, so that the tab stop has a checked button to go to; the saved answer
  // replaces it on first entry.
  yes_->setChecked(true);
  tabStopOnCheckedButton(group);
  yes = yes_;
  no = no_;
}

// Loads the saved answer on the first entry only. Without the flag, going Back and then Next would
// overwrite what the operator had just chosen.
void UpdatesPage::initializePage() {
  if (entered_) return;
  entered_ = true;
  (loadUpdateCheckEnabled(AppSettings()) ? yes_ : no_)->setChecked(true);
}

// Sets up the widgets and timers but starts nothing. The engine may be null, in which case its
// error signal is not connected and initializePage leaves the start button disabled.
FinishPage::FinishPage(WizardView* engine, QComboBox* const& connection, QComboBox* const& input,
                       const AudioScan& scan, Boxes boxes, const QSet<int>& seen, QRadioButton* const& hf,
                       QRadioButton* const& fm)
    : engine_(engine), connection_(connection), input_(input), scan_(scan), boxes_(boxes), seen_(seen), hf_(hf),
      fm_(fm) {
  setTitle(wizardText("Listen, then finish"));
  setSubTitle(wizardText("Filling in a form is not the same as knowing it works. Start the radio and watch the "
                         "level move. Nothing is transmitted."));
  auto* layout = new QVBoxLayout(pageBody(this));
  start_ = new QPushButton(wizardText("Start listening"));
  start_->setObjectName(QStringLiteral("wizardListenButton"));
  start_->setMinimumHeight(48);
  // Return stays the wizard's Finish; Space presses this button.
  start_->setAutoDefault(false);
  layout->addWidget(start_);
  bar_ = new QProgressBar;
  bar_->setRange(0, 100);
  bar_->setTextVisible(false);
  layout->addWidget(bar_);
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("wizardListenStatus"));
  status_->setWordWrap(true);
  layout->addWidget(status_);
  layout->addSpacing(8);
  review_ = new QLabel;
  review_->setObjectName(QStringLiteral("wizardReview"));
  review_->setWordWrap(true);
  review_->setTextFormat(Qt::RichText);
  layout->addWidget(review_);
  layout->addSpacing(8);
  auto* filesNote = new QLabel(
      wizardText("Your files (received files, mailbox, saved attachments) are kept in %1. You can change this later "
                 "in Settings › About & storage › Files & configuration › More options › Folder for files. A "
                 "different folder does NOT copy or move your existing files: they stay in the old folder and will "
                 "not appear until you move them or switch back. Your settings and history are kept separately, in "
                 "the program's own data folder, and do not move with it.")
          .arg(QDir::toNativeSeparators(paths::filesRootDir())));
  filesNote->setObjectName(QStringLiteral("wizardFilesNote"));
  filesNote->setTextFormat(Qt::PlainText);
  filesNote->setWordWrap(true);
  filesNote->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(filesNote);
  layout->addStretch(1);
  levelTimer_.setInterval(150);
  // Single shot: the silence message is given at most once per start, ten seconds in, while the
  // level timer repeats.
  quietTimer_.setInterval(10000);
  quietTimer_.setSingleShot(true);
  connect(&levelTimer_, &QTimer::timeout, this, [this] { levelTick(); });
  connect(&quietTimer_, &QTimer::timeout, this, [this] { quietTimeout(); });
  connect(start_, &QPushButton::clicked, this, [this] { startListening(); });
  if (engine_) {
    connect(&engine_->hubSignals(), &HubSignals::errorOccurred, this, [this](const QString& t) { engineError(t); });
  }
}

// Runs on each entry with Next, so the summary and the button follow a connection changed in
// between. A null connection list counts as choice 0.
void FinishPage::initializePage() {
  const auto choice = static_cast<ConnectionChoice>(connection_ ? connection_->currentData().toInt() : 0);
  summarize(choice);
  if (!connection_for(choice).needsAudio) {
    start_->setEnabled(false);
    bar_->hide();
    status_->setText(
        choice == ConnectionChoice::Ax1200Kiss
            ? wizardText("Nothing to listen to here: your TNC does its own receiving. Start the radio after Finish "
                         "to reach it. Your answers are saved when you press Finish.")
        : choice == ConnectionChoice::Keep
            ? wizardText("Nothing to listen to here: this connection is kept as the Radio page set it. Start the "
                         "radio there to check it. Your answers are saved when you press Finish.")
            : wizardText("Nothing to listen to here yet: the Radio page opens after Finish to set up the radio. Your "
                         "answers are saved when you press Finish."));
    // Nothing here takes the focus: Finish does, once the wizard has shown
    // it in place of Next, so the keyboard has a place that shows.
    QTimer::singleShot(0, this, [this] {
      // The operator may have left the page before the event loop gets here, and focus must not
      // jump then. Passing this as the timer's context also drops the call if the page is
      // destroyed.
      if (!wizard() || wizard()->currentPage() != this) return;
      if (QAbstractButton* finish = wizard()->button(QWizard::FinishButton); finish && finish->isVisible()) {
        finish->setFocus(Qt::TabFocusReason);
      }
    });
    return;
  }
  // An earlier visit with a connection without audio may have hidden the bar, so it is shown again
  // explicitly.
  bar_->show();
  start_->setEnabled(engine_ != nullptr);
  status_->setText(engine_ ? wizardText("Your answers are saved when you press Finish. Starting here only listens.")
                           : wizardText("Your answers are saved when you press Finish. Use Start radio on the Radio "
                                        "page when you are ready."));
}

// Leaving with Back ends the listening check, so the receiver does not run on while the audio
// answers are being changed.
void FinishPage::cleanupPage() { stopListening(); }

// Stops the engine only if this page started it, so a radio that was already running is left
// alone. It may be called at any time, since stopping idle timers and resetting the button do no
// harm.
void FinishPage::stopListening() {
  levelTimer_.stop();
  quietTimer_.stop();
  if (startedHere_ && engine_ && engine_->running()) engine_->stop();
  listening_ = false;
  startedHere_ = false;
  start_->setEnabled(true);
  start_->setText(wizardText("Start listening"));
}

// Sorts the answers into "Set up" and "Still to do" and adds the text on automatic traffic.
// Questions whose page was not seen are listed as open, and only if the connection needs them.
void FinishPage::summarize(ConnectionChoice choice) {
  const WizardConnection c = connection_for(choice);
  QStringList setUp;
  QStringList toDo;
  // Callsign, connection text and provider ids come from the operator or the
  // settings file: escaped before they go into the rich text.
  const QString callsign = wizard() ? field(QStringLiteral("callsign")).toString().toUpper() : QString();
  setUp << wizardText("Callsign: <b>%1</b>").arg(callsign.toHtmlEscaped());
  if (connection_) setUp << wizardText("Connection: <b>%1</b>").arg(connection_->currentText().toHtmlEscaped());
  if (!seen_.contains(SeenSoundCard) && c.needsAudio) {
    toDo << wizardText("Sound card — not chosen, so whatever was set before still applies.");
  }
  if (!seen_.contains(SeenKeying) && c.needsKeying) toDo << wizardText("How the transmitter is keyed — not chosen.");
  // The buttons have a default, so their state means something only once the operator has seen the
  // question; hence the test of seen_ first.
  if (c.needsBand && seen_.contains(SeenBand) && hf_ && fm_) {
    if (hf_->isChecked()) {
      setUp << wizardText("Your radio is on: <b>An HF band</b>");
    } else if (fm_->isChecked()) {
      setUp << wizardText("Your radio is on: <b>An FM channel</b>");
    } else {
      toDo << wizardText("Which band your radio is on — not said yet, so AX1200 and HX48 only listen while FSQ is "
                         "selected. Say it under Radio › Setup › My radio is tuned to.");
    }
  }
  const QString business = connection_unfinished_business(choice);
  if (!business.isEmpty()) toDo << business;
  AutomaticServices services;
  // A missing box counts as switched on, here and for the services below, so the summary does not
  // leave out traffic that might be sent.
  services.answerQuestions = !boxes_.answer || boxes_.answer->isChecked();
  // A partially checked box means some waveforms relay, so it counts as relaying. The other boxes
  // have two states and isChecked is enough.
  services.relay = !boxes_.carry || boxes_.carry->checkState() != Qt::Unchecked;
  services.repeatOnRequest = !boxes_.repeat || boxes_.repeat->isChecked();
  services.acceptMailbox = !boxes_.files || boxes_.files->isChecked();
  services.holdMail = !boxes_.holdMail || boxes_.holdMail->isChecked();
  services.relayReceipts = true;
  // Inserts the items as they are, because they carry their own bold tags. Operator text must
  // therefore be escaped before it is added to either list.
  const auto list = [](const QString& heading, const QStringList& items) {
    QString html = QStringLiteral("<p><b>%1</b></p><ul>").arg(heading);
    for (const QString& item : items) html += QStringLiteral("<li>%1</li>").arg(item);
    return html + QStringLiteral("</ul>");
  };
  QString html = list(wizardText("Set up"), setUp);
  if (!toDo.isEmpty()) html += list(wizardText("Still to do"), toDo);
  html += QStringLiteral("<p>%1</p>").arg(automatic_traffic_summary(services));
  review_->setText(html);
}

// Starts the engine for reception with the answers as they stand now, before they are saved. It
// gives up with a message if the callsign is empty or the input device is not connected. The
// wizard is needed because field() reads through it.
void FinishPage::startListening() {
  if (!engine_ || !wizard()) return;
  RadioConfig config;
  config.callsign = field(QStringLiteral("callsign")).toString().trimmed().toLower();
  if (config.callsign.isEmpty()) {
    status_->setText(wizardText("A callsign is needed before the radio can start."));
    return;
  }
  const auto choice = static_cast<ConnectionChoice>(connection_ ? connection_->currentData().toInt() : 0);
  const WizardConnection c = connection_for(choice);
  config.technology = c.technology;
  config.linkKind = c.linkKind;
  // No output device, together with keying mode 0, is what backs the promise on the page that
  // nothing is transmitted, whatever output or keying the operator has chosen.
  config.outputDevice = kAudioNoOutput;
  config.pttMode = 0;
  int number = kAudioSystemDefault;
  QString key;
  // The input list is empty if its section was never filled, as when the connection page asks the
  // band question alone. The stored device is then used instead.
  if (input_ && input_->count() > 0) {
    number = input_->currentData().toInt();
    key = input_->currentData(kAudioKeyRole).toString();
  } else {
    const AppSettings settings;
    number = settings.value(QStringLiteral("radio/input"), -1).toInt();
    key = settings.value(QStringLiteral("radio/input_name")).toString();
  }
  // Scans again, because devices may have been plugged in or renumbered since the list was filled.
  const std::vector<platform::AudioDeviceInfo> devices = scan_ ? scan_() : std::vector<platform::AudioDeviceInfo>{};
  // Also looks when the entry says not connected, so a card plugged in since then is found by its
  // key. Other negative numbers pass through unchanged.
  if (number >= 0 || number == kAudioNotConnected) {
    int found = -1;
    bool matched = false;
    for (const auto& device : devices) {
      if (device.max_input_channels <= 0) continue;
      // With a key, the number is ignored: a card listed as 5 that now has index 7 is opened as 7.
      // The number decides only when there is no key.
      if (!key.isEmpty() ? audioDeviceKey(device) == key : device.index == number) {
        found = device.index;
        matched = true;
        break;
      }
    }
    // A named device that is gone must not be swapped silently for another, so it becomes
    // kAudioNotConnected and the start is refused below. A bare number that is gone falls back to
    // the system default.
    number = matched ? found : (key.isEmpty() ? kAudioSystemDefault : kAudioNotConnected);
  }
  config.inputDevice = number;
  config.inputDeviceKey = key;
  if (c.needsAudio && number == kAudioNotConnected) {
    status_->setText(audioDeviceNotConnectedText(true, key));
    return;
  }
  // Set before the engine starts, because an error signalled during start() reaches engineError at
  // once, and that ignores errors while listening_ is false.
  listening_ = true;
  startedHere_ = true;
  levelMoved_ = false;
  // Disabling the button hands its focus on, to the wizard's Back button;
  // a failed start gives it back.
  focusToRestore_ = start_->hasFocus();
  start_->setEnabled(false);
  start_->setText(wizardText("Listening…"));
  engine_->start(config);
  // If start() has already failed, engineError has cleared listening_ and written its message.
  // Going on would start the timers and replace the error with "Listening".
  if (!listening_) return;
  levelTimer_.start();
  quietTimer_.start();
  status_->setText(wizardText("Listening. Nothing is transmitted."));
}

// Reads the level every 150 ms and does nothing while the engine is not running, for example
// before it has come up.
void FinishPage::levelTick() {
  if (!engine_ || !engine_->running()) return;
  const double dbfs = engine_->rxLevelDbfs();
  const int bar = listenLevelBar(dbfs);
  bar_->setValue(bar);
  // Below 3 on the bar, roughly -58 dBFS, the level counts as not moved: -59 dBFS gives 1 and
  // leaves the status alone. Once it has moved, the text keeps following the level even if it
  // drops again.
  if (bar < 3 && !levelMoved_) return;
  if (!levelMoved_) {
    levelMoved_ = true;
    // Sound has arrived, so the silence message is no longer wanted.
    quietTimer_.stop();
  }
  status_->setText(wizardText("Audio is reaching Keldrin: %1 dBFS. %2.\nThat is the level and nothing more — it "
                              "does not yet show that a message decodes, or that the transmitter is set up. Press "
                              "Finish.")
                       .arg(QString::number(dbfs, 'f', 1), listenVerdict(dbfs)));
}

// Only changes the text. The engine and the level timer keep running, so a level that moves later
// still replaces this message.
void FinishPage::quietTimeout() {
  if (!listening_ || levelMoved_) return;
  status_->setText(wizardText("Ten seconds and the level has not moved. Usually that is the wrong input device, the "
                              "radio's volume turned down, or the cable not seated. Change the audio answers and try "
                              "again — nothing here transmits."));
}

// Errors that arrive while this page is not listening belong to something else and are ignored.
// The quiet timer may still run out afterwards, but quietTimeout returns because listening_ is
// false.
void FinishPage::engineError(const QString& text) {
  if (!listening_) return;
  listening_ = false;
  levelTimer_.stop();
  start_->setEnabled(true);
  start_->setText(wizardText("Start listening"));
  // Has to come after the button is enabled again, since a disabled widget cannot take the focus.
  // It is given back only if the button had it at the start.
  if (focusToRestore_) start_->setFocus(Qt::OtherFocusReason);
  focusToRestore_ = false;
  status_->setText(wizardText("The radio could not start: %1").arg(text));
}

}  // namespace tandrel::desktop
