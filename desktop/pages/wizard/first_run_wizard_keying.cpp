// The wizard's keying section: VOX or a serial line, and a short PTT test
// on the serial line the wizard opens itself.

#include <QFormLayout>
#include <QHBoxLayout>
#include <QSettings>

#include "core/station/callsign.h"
#include "desktop/engine/views/wizard_view.h"
#include "desktop/links/serial_ports.h"
#include "desktop/pages/common/audio_device_pickers.h"
#include "desktop/pages/wizard/first_run_wizard_pages.h"
#include "desktop/profile/app_paths.h"
#include "desktop/rig/ptt_left_keyed.h"

namespace tandrel::desktop {

namespace {

// Builds the wizard's keying controls and runs a short PTT test before the engine is started.
// startTest first refuses whatever must not transmit, then splits by mode: VOX and CAT go to a
// DirectPttTest that reports back through its finished signal, while a serial line is opened here
// and stepped by a 20 ms timer. The serial path needs ptt_, test_ and timer_ to move together:
// ptt_ owns the open line, test_ decides when to release and what the outcome is, and tick drives
// both. abortTest ends either kind and also runs from the destructor.
constexpr char kHintColour[] = "#8a97a5";

// Two names here are easy to mix up: released_unconfirmed counts as a success and is green, while
// release_unconfirmed is a failure and is red. Outcomes not listed, such as refused and stopped,
// get the neutral hint colour.
const char* outcomeColour(TransmitTestOutcome outcome) {
  switch (outcome) {
    case TransmitTestOutcome::running: return "#e0a23c";
    case TransmitTestOutcome::released_unconfirmed:
    case TransmitTestOutcome::released_confirmed:
    case TransmitTestOutcome::vox_tone_sent: return "#3fb96f";
    case TransmitTestOutcome::key_refused:
    case TransmitTestOutcome::no_ptt:
    case TransmitTestOutcome::release_unconfirmed: return "#e05c5c";
    default: return kHintColour;
  }
}

QString modeText(int mode) {
  if (mode == 0) return wizardText("VOX — the interface keys on audio");
  if (mode == 1) return wizardText("Serial line (RTS/DTR)");
  if (mode == 2) return wizardText("CAT — as set on the Radio page");
  return wizardText("As set on the Radio page");
}

}  // namespace

// The callers' mode and port pointers are filled in here, but the output pointer and the factory
// are kept as references and read when a test starts. Both must therefore outlive this widget.
KeyingSection::KeyingSection(WizardView* engine, QComboBox*& mode, QComboBox*& port, QComboBox* const& output,
                             const SerialPttFactory& factory, std::function<QString()> callsign)
    : engine_(engine), output_(output), factory_(factory), callsign_(std::move(callsign)) {
  setObjectName(QStringLiteral("wizardKeyingSection"));
  auto* form = new QFormLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  form->addRow(sectionHeading(wizardText("Keying the transmitter")));
  mode_ = new QComboBox;
  mode_->setObjectName(QStringLiteral("wizardPttMode"));
  mode_->setMinimumHeight(48);
  mode_->addItem(modeText(0), 0);
  mode_->addItem(modeText(1), 1);
  form->addRow(wizardText("Keying"), mode_);
  port_ = new QComboBox;
  port_->setObjectName(QStringLiteral("wizardPttPort"));
  port_->setEnabled(false);
  form->addRow(wizardText("Serial port"), port_);
  button_ = new QPushButton(wizardText("Test PTT"));
  button_->setObjectName(QStringLiteral("wizardPttTestButton"));
  button_->setMinimumHeight(48);
  button_->setToolTip(wizardText("Keys the radio for %1 s with no audio. On VOX it plays a short tone on Audio to "
                                 "radio instead. Use a dummy load or a clear frequency.")
                          .arg(kPttTestHold.count() / 1000.0, 0, 'f', 1));
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addWidget(button_);
  buttonRow->addStretch(1);
  form->addRow(buttonRow);
  result_ = new QLabel;
  result_->setObjectName(QStringLiteral("wizardPttTestResult"));
  result_->setWordWrap(true);
  form->addRow(result_);
  auto* note = new QLabel(wizardText(
      "<b>VOX</b> suits a SignaLink and other audio-keyed interfaces; <b>Serial</b> keys a DigiRig or a dedicated "
      "PTT lead. CAT keying (flrig, rigctld) and the transmit drive are set on the Radio page."));
  note->setObjectName(QStringLiteral("wizardKeyingNote"));
  note->setWordWrap(true);
  form->addRow(note);
  direct_ = new DirectPttTest(this);
  direct_->setObjectName(QStringLiteral("wizardDirectPttTest"));
  // The signal carries the outcome as an int, so it is cast back to pick the colour. The button
  // was switched off when the direct test started and comes back here.
  connect(direct_, &DirectPttTest::finished, this, [this](int outcome, const QString& text) {
    hint(text, outcomeColour(static_cast<TransmitTestOutcome>(outcome)));
    button_->setEnabled(this->mode() >= 0 && this->mode() <= 2);
  });
  timer_.setInterval(20);
  connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  connect(button_, &QPushButton::clicked, this, [this] { startTest(); });
  // Connected after the two modes are added, so filling the box does not run this handler; the
  // call at the end of the constructor sets the first hint instead.
  connect(mode_, &QComboBox::currentIndexChanged, this, [this](int) {
    port_->setEnabled(this->mode() == 1);
    showTestAvailability();
  });
  mode = mode_;
  port = port_;
  showTestAvailability();
}

// direct_ is a child object, deleted only later by the base class, so abortTest can still use it
// here.
KeyingSection::~KeyingSection() { abortTest(); }

// Reads the item's data, not its index, because fill may append a saved mode: a saved 3 lands at
// index 2 but still reads as 3.
int KeyingSection::mode() const { return mode_->currentData().toInt(); }

// Rebuilds the port list from a new scan and then selects the saved answers. Calling it again adds
// no second copy of a saved mode, since findData is asked first.
void KeyingSection::fill() {
  port_->clear();
  for (const SerialPortChoice& choice : list_serial_port_choices()) {
    port_->addItem(choice.description.isEmpty() ? choice.name
                                                : QStringLiteral("%1 — %2").arg(choice.name, choice.description),
                   choice.name);
  }
  const AppSettings settings;
  if (settings.contains(QStringLiteral("ptt/mode"))) {
    const int saved = settings.value(QStringLiteral("ptt/mode")).toInt();
    // The constructor offers only 0 and 1, so a saved 2 (CAT) or a higher value gets its own entry
    // here rather than being replaced by VOX.
    if (mode_->findData(saved) < 0) mode_->addItem(modeText(saved), saved);
    mode_->setCurrentIndex(mode_->findData(saved));
  }
  const QString savedPort = settings.value(QStringLiteral("ptt/port")).toString().trimmed();
  // A saved port that is unplugged stays in the list and selected, so the choice is not silently
  // moved to another port.
  if (!savedPort.isEmpty() && port_->findData(savedPort) < 0) {
    port_->addItem(wizardText("%1 — not connected").arg(savedPort), savedPort);
  }
  // This placeholder carries an empty string as data, which startTest reads as no port chosen.
  if (port_->count() == 0) port_->addItem(wizardText("No serial ports found"), QString());
  if (!savedPort.isEmpty()) port_->setCurrentIndex(port_->findData(savedPort));
  port_->setEnabled(mode() == 1);
  showTestAvailability();
}

void KeyingSection::hint(const QString& text, const char* colour) {
  result_->setStyleSheet(QStringLiteral("color:%1").arg(QLatin1String(colour)));
  result_->setText(text);
}

void KeyingSection::showResult(TransmitTestOutcome outcome, const QString& detail) {
  hint(transmit_test_result_text(TransmitTestKind::ptt, TransmitTestKeying::serial, outcome, detail),
       outcomeColour(outcome));
}

// Leaves the message and button alone during a test, so changing the mode midway does not
// overwrite its progress. For the serial mode the text is empty, which clears an older result.
void KeyingSection::showTestAvailability() {
  if (testRunning()) return;
  const int m = mode();
  button_->setEnabled(m >= 0 && m <= 2);
  hint(m == 0   ? wizardText("VOX keys on audio: Test PTT plays a short tone on Audio to radio. Set the drive on the "
                             "Radio page.")
       : m == 2 ? wizardText("Test PTT keys through the rig control set on the Radio page.")
       : m == 1 ? QString()
                : wizardText("Test this keying on the Radio page."),
       kHintColour);
}

void KeyingSection::dropPtt(UnkeyReason reason) {
  if (!ptt_) return;
  ptt_->unkey(reason);
  ptt_.reset();
}

void KeyingSection::startTest() {
  const int m = mode();
  if (testRunning() || m < 0 || m > 2) return;
  if (engine_ && engine_->running()) {
    hint(wizardText("Stop the radio first: it is using the PTT."), kHintColour);
    return;
  }
  TransmitTestGates gates;
  gates.radio_running = true;
  gates.ptt_in_use = true;
  const QString typed = callsign_ ? callsign_() : QString();
  // Only the part before the first slash is checked: "N0CALL/P" becomes "n0call".
  const QString base = typed.section(QLatin1Char('/'), 0, 0).trimmed().toLower();
  gates.callsign_valid = is_valid_callsign(base.toStdString());
  gates.callsign_problem = wizardText("Enter a valid callsign on the first page first.");
  // An absent or empty output list does not count as receive only; just an explicit no-output
  // choice does.
  gates.transmit_allowed = !(output_ && output_->count() > 0 && output_->currentData().toInt() == kAudioNoOutput);
  gates.transmit_refusal = wizardText("Receive only is chosen under Sound card, so nothing is transmitted.");
  gates.ptt_state_unknown = engine_ && engine_->pttAlarmActive();
  gates.ptt_unavailable = m == 1 && port_->currentData().toString().isEmpty();
  gates.ptt_problem = wizardText("choose a serial port");
  if (const auto refusal = transmit_test_refusal(TransmitTestKind::ptt, gates)) {
    hint(refusal->second, refusal->first == TransmitTestOutcome::refused ? kHintColour : "#e05c5c");
    return;
  }
  if (m != 1) {
    startDirectTest(m);
    return;
  }
  const AppSettings settings;
  const int line = settings.value(QStringLiteral("ptt/line"), 0).toInt();
  SerialPttController::Options options;
  options.port_name = port_->currentData().toString().trimmed().toStdString();
  // A line value of 0 keys RTS alone, 1 keys DTR alone, and another value such as 2 keys both.
  options.use_rts = line != 1;
  options.use_dtr = line != 0;
  options.invert = settings.value(QStringLiteral("ptt/invert"), false).toBool();
  ptt_.reset();
  std::unique_ptr<SerialPttController> serial = factory_ ? factory_(options) : nullptr;
  // The factory may be empty, return null or return a port that did not open. All three end as
  // no_ptt, with the controller's own error when it has one.
  if (!serial || !serial->available()) {
    const QString reason = serial ? QString::fromStdString(serial->last_error()) : QString();
    showResult(TransmitTestOutcome::no_ptt,
               wizardText("PTT unavailable: %1").arg(reason.isEmpty() ? wizardText("the port did not open") : reason));
    return;
  }
  // The release is planned at the end of the hold and the timer's ticks are
  // the heartbeat, so a stalled window cannot keep the transmitter keyed.
  ptt_ = std::make_unique<PttSafetyTimer>(std::move(serial), kPttSafetyTimeout, nullptr, nullptr);
  // Taken before keying, so the hold is counted from the request and the planned release and the
  // test sequence share one start time.
  const auto now = std::chrono::steady_clock::now();
  if (!ptt_->key()) {
    // The error text is read first because dropPtt destroys the object that holds it.
    showResult(TransmitTestOutcome::key_refused, QString::fromStdString(ptt_->last_error()));
    dropPtt(UnkeyReason::watchdog_or_fault);
    return;
  }
  ptt_->plan_release(now + kPttTestHold);
  test_.begin(TransmitTestKind::ptt, TransmitTestKeying::serial, now, std::chrono::milliseconds(0));
  button_->setEnabled(false);
  showResult(TransmitTestOutcome::running, QString());
  timer_.start();
}

// Fills a plan for the chosen mode and hands it to direct_. VOX needs an output device; CAT takes
// its backend, host and port from the saved settings.
void KeyingSection::startDirectTest(int mode) {
  DirectPttTestPlan plan;
  plan.mode = mode;
  if (mode == 0) {
    // With no list to read, the system default device is used.
    const int device = output_ && output_->count() > 0 ? output_->currentData().toInt() : kAudioSystemDefault;
    if (device == kAudioNotConnected) {
      hint(wizardText("The device chosen under Audio to radio is not connected: plug it in, or choose another."),
           kHintColour);
      return;
    }
    plan.outputDevice = device;
    plan.outputName = output_ && output_->count() > 0 ? output_->currentText() : wizardText("System default");
  } else {
    const ConfiguredPttPaths paths = configuredPttPaths(AppSettings());
    plan.catBackend = paths.catBackend;
    plan.catHost = paths.catHost;
    plan.catPort = paths.catPort;
  }
  plan.markerPath = pttKeyedMarkerPath(paths::profileDir());
  if (!direct_->start(plan)) return;
  button_->setEnabled(false);
  hint(transmit_test_result_text(TransmitTestKind::ptt, mode == 0 ? TransmitTestKeying::vox : TransmitTestKeying::cat,
                                 TransmitTestOutcome::running, QString()),
       outcomeColour(TransmitTestOutcome::running));
}

// One step of the serial test. The heartbeat comes first, then test_ judges the line from a fresh
// reading.
void KeyingSection::tick() {
  if (!ptt_) return;
  const auto read = [this] {
    TransmitTestPttReading reading;
    reading.keyed = ptt_->keyed();
    reading.line_state_unknown = ptt_->line_state_unknown();
    return reading;
  };
  auto now = std::chrono::steady_clock::now();
  ptt_->heartbeat(now);
  auto step = test_.tick(now, read(), true);
  // After the unkey, both the time and the line state are read again, so the sequence sees the
  // line as it is after the release. It may finish at once or wait for later ticks.
  if (step == TransmitTestSequence::Step::release_now) {
    ptt_->unkey(UnkeyReason::normal_end);
    now = std::chrono::steady_clock::now();
    step = test_.tick(now, read(), true);
  }
  if (step != TransmitTestSequence::Step::finished) return;
  timer_.stop();
  const TransmitTestOutcome outcome = test_.outcome();
  // recover needs the live object, so it has to come before the reset.
  if (outcome == TransmitTestOutcome::release_unconfirmed) ptt_->recover();
  ptt_.reset();
  showResult(outcome, QString());
  button_->setEnabled(mode() == 1);
}

// Can be called with nothing running: the timer stop and dropPtt then do nothing, and phase 0
// returns before a "stopped" message is shown.
void KeyingSection::abortTest() {
  if (direct_->running()) {
    direct_->stop();
    showResult(TransmitTestOutcome::stopped, QString());
  }
  timer_.stop();
  dropPtt(UnkeyReason::transmitters_stopped);
  if (test_.phase() == 0) return;
  test_.finish(TransmitTestOutcome::stopped);
  showResult(TransmitTestOutcome::stopped, QString());
  button_->setEnabled(mode() == 1);
}

}  // namespace tandrel::desktop
