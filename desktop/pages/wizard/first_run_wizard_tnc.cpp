// The wizard's KISS TNC section: where the TNC is reached, over TCP or a
// serial port, written under the keys the Radio page reads.

#include <QHostAddress>

#include "core/runtimes/bearer_ids.h"
#include "core/runtimes/radio_technology.h"
#include "desktop/links/serial_ports.h"
#include "desktop/links/tcp_kiss_client.h"
#include "desktop/pages/wizard/first_run_wizard_pages.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

namespace {

// These are ints because they travel as item data of the link box: linkKind() reads them back with
// toInt, and fill() finds the item to select by them.
constexpr int kLinkTcp = static_cast<int>(Ax25LinkKind::NetworkKiss);
constexpr int kLinkSerial = static_cast<int>(Ax25LinkKind::SerialKiss);
// Where a TNC program on this computer listens for KISS unless told otherwise.
constexpr char kDefaultTncHost[] = "127.0.0.1";
constexpr int kDefaultTncPort = 8001;
constexpr int kDefaultTncBaud = 9600;

// A host name is letters, digits, dots and hyphens; anything else is a typo
// unless it reads as an address (an IPv6 one has colons).
bool plausibleHost(const QString& host) {
  // This test goes first, since the loop below would refuse the colons of an IPv6 address such as
  // ::1.
  if (QHostAddress().setAddress(host)) return true;
  for (const QChar ch : host) {
    if (!(ch.isLetterOrNumber() || ch == QLatin1Char('.') || ch == QLatin1Char('-'))) return false;
  }
  // A leading dot or hyphen is refused, so "-tnc" fails while "tnc.local" passes. An empty text
  // would pass as well, which is why problem() tests for that before it calls this.
  return !host.startsWith(QLatin1Char('.')) && !host.startsWith(QLatin1Char('-'));
}

}  // namespace

// Builds the rows for both kinds of link once; showLink() then picks which of them are seen. No
// setting is read here: the saved values come in with fill().
TncSection::TncSection() {
  setObjectName(QStringLiteral("wizardTncSection"));
  form_ = new QFormLayout(this);
  form_->setContentsMargins(0, 0, 0, 0);
  form_->addRow(sectionHeading(wizardText("Your TNC")));
  link_ = new QComboBox;
  link_->setObjectName(QStringLiteral("wizardTncLink"));
  link_->setMinimumHeight(48);
  link_->addItem(wizardText("Over the network (TCP) — Dire Wolf or a TNC program"), kLinkTcp);
  link_->addItem(wizardText("Over a serial port — a TNC on USB or a serial lead"), kLinkSerial);
  form_->addRow(wizardText("Reached"), link_);
  host_ = new QLineEdit;
  host_->setObjectName(QStringLiteral("wizardTncHost"));
  host_->setMinimumHeight(48);
  host_->setPlaceholderText(QLatin1String(kDefaultTncHost));
  host_->setToolTip(wizardText("The computer the TNC program runs on: 127.0.0.1 when it is this one."));
  form_->addRow(wizardText("Host"), host_);
  port_ = new QLineEdit;
  port_->setObjectName(QStringLiteral("wizardTncPort"));
  port_->setMinimumHeight(48);
  // Five characters hold the largest port, 65535, but also 99999, so problem() still checks the
  // range.
  port_->setMaxLength(5);
  port_->setPlaceholderText(QString::number(kDefaultTncPort));
  port_->setToolTip(wizardText("The TCP port the TNC listens on for KISS; 8001 unless it was changed."));
  form_->addRow(wizardText("TCP port"), port_);
  serialPort_ = new QComboBox;
  serialPort_->setObjectName(QStringLiteral("wizardTncSerialPort"));
  serialPort_->setMinimumHeight(48);
  form_->addRow(wizardText("Serial port"), serialPort_);
  baud_ = new QComboBox;
  baud_->setObjectName(QStringLiteral("wizardTncBaud"));
  baud_->setMinimumHeight(48);
  for (const int rate : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) {
    // The number is the item's data as well as its label, so fill() can look a saved speed up and
    // save() can write it as an int.
    baud_->addItem(QString::number(rate), rate);
  }
  baud_->setToolTip(wizardText("The speed of the TNC's serial port, from its manual; 9600 for most."));
  form_->addRow(wizardText("Speed"), baud_);
  problem_ = new QLabel;
  problem_->setObjectName(QStringLiteral("wizardTncProblem"));
  problem_->setWordWrap(true);
  problem_->setStyleSheet(QStringLiteral("color:#e05c5c"));
  problem_->hide();
  form_->addRow(problem_);
  auto* note =
      new QLabel(wizardText("Dire Wolf and most TNC programs listen for KISS on TCP port 8001. Bluetooth "
                            "TNCs, the KISS port number and "
                            "the link's timing are set on the Radio page."));
  note->setObjectName(QStringLiteral("wizardTncNote"));
  note->setWordWrap(true);
  form_->addRow(note);
  const auto edited = [this] {
    // Typing never raises a complaint by itself; it only refreshes or clears one that
    // showProblem() has put up. isHidden() tells whether the label itself was hidden, whatever the
    // state of the page around it.
    if (!problem_->isHidden()) showProblem();
  };
  // textEdited is sent for the user's typing and not for setText, so fill() does not set off a
  // check through these two fields.
  connect(host_, &QLineEdit::textEdited, this, edited);
  connect(port_, &QLineEdit::textEdited, this, edited);
  connect(serialPort_, &QComboBox::currentIndexChanged, this, edited);
  // A complaint about the host means nothing once the serial link is chosen, so a change of link
  // judges the form afresh.
  connect(link_, &QComboBox::currentIndexChanged, this, [this, edited](int) {
    showLink();
    edited();
  });
  // The first item became current before anything was connected, so the rows have to be matched to
  // it here.
  showLink();
}

void TncSection::fill() {
  // Only the first call fills the form. A later one would overwrite what the user has typed and
  // list the serial ports twice.
  if (filled_) return;
  filled_ = true;
  const AppSettings settings;
  // Any other provider id, a missing one included, selects the network link.
  const bool serial = settings.value(QStringLiteral("radio/provider_id")).toString().trimmed() ==
                      QLatin1String(kProviderKissSerial);
  link_->setCurrentIndex(link_->findData(serial ? kLinkSerial : kLinkTcp));
  const QString host = settings.value(QStringLiteral("ax1200/tcp/host")).toString().trimmed();
  // A host saved as blank falls back to the default just as a missing one does.
  host_->setText(host.isEmpty() ? QLatin1String(kDefaultTncHost) : host);
  port_->setText(settings.value(QStringLiteral("ax1200/tcp/port"), kDefaultTncPort).toString().trimmed());
  // The label may carry a description, but the data is the bare port name, and that is what save()
  // stores.
  for (const SerialPortChoice& choice : list_serial_port_choices()) {
    serialPort_->addItem(choice.description.isEmpty()
                             ? choice.name
                             : QStringLiteral("%1 — %2").arg(choice.name, choice.description),
                         choice.name);
  }
  const QString savedPort = settings.value(QStringLiteral("ax1200/serial/port")).toString().trimmed();
  // A saved port that is unplugged now gets an item of its own, so that saving again keeps its
  // name and does not switch to another port.
  if (!savedPort.isEmpty() && serialPort_->findData(savedPort) < 0) {
    serialPort_->addItem(wizardText("%1 — not connected").arg(savedPort), savedPort);
  }
  // The empty data marks this item as no port at all; problem() goes by that and not by the label.
  if (serialPort_->count() == 0) serialPort_->addItem(wizardText("No serial ports found"), QString());
  // The lookup finds an item, as a missing saved port was added above. With nothing saved, the
  // first port listed stays selected.
  if (!savedPort.isEmpty()) serialPort_->setCurrentIndex(serialPort_->findData(savedPort));
  const int baud =
      baud_->findData(settings.value(QStringLiteral("ax1200/serial/baud"), kDefaultTncBaud).toInt());
  // A saved speed that is not in the list, such as 14400, or a text that toInt turns into 0 gives
  // index -1 and falls back to 9600.
  baud_->setCurrentIndex(baud >= 0 ? baud : baud_->findData(kDefaultTncBaud));
}

int TncSection::linkKind() const {
  return link_->currentData().toInt();
}

// Hiding a row leaves its field's value alone, so switching the link there and back loses nothing.
void TncSection::showLink() {
  const bool tcp = linkKind() == kLinkTcp;
  form_->setRowVisible(host_, tcp);
  form_->setRowVisible(port_, tcp);
  form_->setRowVisible(serialPort_, !tcp);
  form_->setRowVisible(baud_, !tcp);
}

// Returns the first thing wrong with the chosen link's fields, or an empty string when they can be
// saved. The hidden link's fields are not looked at.
QString TncSection::problem() const {
  if (linkKind() == kLinkSerial) {
    if (!serialPort_->currentData().toString().isEmpty()) return {};
    return wizardText(
        "Choose the serial port your TNC is on. None was found: plug the TNC in and come back to this "
        "page, or reach it over the network.");
  }
  const QString host = host_->text().trimmed();
  if (host.isEmpty()) {
    return wizardText("Enter the computer your TNC runs on: 127.0.0.1 when it is this one.");
  }
  if (!plausibleHost(host)) {
    return wizardText(
               "“%1” is not a host name or an address. Use a name such as tnc.local or an address such as "
               "192.168.1.20.")
        .arg(host);
  }
  bool number = false;
  const int port = port_->text().trimmed().toInt(&number);
  // An empty text or "80x" leaves number false; 0 and 65536 are numbers but fall outside the
  // range.
  if (!number || port < 1 || port > 65535) {
    return TcpKissClient::invalidPortText(QStringLiteral("“%1”").arg(port_->text().trimmed()));
  }
  return {};
}

// Returns true when there is no problem to show, so a caller can go on when it gets true.
bool TncSection::showProblem() {
  const QString text = problem();
  problem_->setText(text);
  problem_->setVisible(!text.isEmpty());
  return text.isEmpty();
}

// Writes only the chosen link's two keys and leaves the other link's as they were. The choice of
// link itself is not written here. Call it once problem() comes back empty: a port text that is
// not a number would be stored as 0.
void TncSection::save(QSettings& settings) const {
  if (linkKind() == kLinkSerial) {
    settings.setValue(QStringLiteral("ax1200/serial/port"), serialPort_->currentData().toString());
    settings.setValue(QStringLiteral("ax1200/serial/baud"), baud_->currentData().toInt());
    return;
  }
  settings.setValue(QStringLiteral("ax1200/tcp/host"), host_->text().trimmed());
  settings.setValue(QStringLiteral("ax1200/tcp/port"), port_->text().trimmed().toInt());
}

}  // namespace tandrel::desktop
