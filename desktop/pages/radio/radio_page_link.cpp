// The AX1200 block of the Setup tab: the radio link, the three KISS TNC
// cards and their clients, the network profile, addressing, chat format,
// file tuning and the relay status line.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardItemModel>

#include "desktop/engine/views/radio_view.h"
#include "desktop/links/ble_kiss_client.h"
#include "desktop/links/radio_technology.h"
#include "desktop/links/serial_kiss_client.h"
#include "desktop/links/serial_ports.h"
#include "desktop/links/tcp_kiss_client.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/radio/radio_page_widgets.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/relay_settings.h"

namespace tandrel::desktop {

namespace {

// The button has no parent yet; the form that its row is added to takes it over. The object name
// is a fixed identifier, separate from the translated text.
QPushButton* button(const QString& text, const char* name) {
  auto* b = new QPushButton(text);
  b->setObjectName(QLatin1String(name));
  return b;
}

// The trailing stretch takes up the spare width and keeps the buttons together at the leading
// edge. The row is created without a parent, so the caller must add it to a layout, as the cards
// below do through addRow.
QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons) {
  auto* row = new QHBoxLayout;
  for (QPushButton* b : buttons) row->addWidget(b);
  row->addStretch(1);
  return row;
}

}  // namespace

// Creates the widgets with their ranges and defaults, but no KISS client. Only the serial Refresh
// button and the relaying link are connected here; the other buttons are wired in makeKissClients,
// which reads these widgets and so has to run afterwards. Which card is shown is decided later by
// applyLinkVisibility.
void RadioPage::buildAxBlock(QFormLayout* radioForm) {
  axSettings_ = new QWidget;
  axSettings_->setObjectName(QStringLiteral("ax1200RadioSettings"));
  axForm_ = blockForm(axSettings_);

  linkKindCombo_ = new QComboBox;
  linkKindCombo_->setObjectName(QStringLiteral("axLinkKind"));
  // The kinds are added in order from 0, so a kind's number is also its row, and model->item(kind)
  // finds the item just added. An unavailable kind stays in the list but is disabled, so the user
  // sees that it exists and cannot pick it. Skipping a kind instead would break the match between
  // number and row.
  for (int kind = 0; kind <= 3; ++kind) {
    const auto k = static_cast<Ax25LinkKind>(kind);
    linkKindCombo_->addItem(ax25_link_kind_label(k), kind);
    if (!ax25_link_kind_available(k)) {
      if (auto* model = qobject_cast<QStandardItemModel*>(linkKindCombo_->model())) {
        if (QStandardItem* item = model->item(kind)) item->setEnabled(false);
      }
    }
  }
  axForm_->addRow(tr("Radio link"), linkKindCombo_);
  linkNote_ = makeCardNote(QStringLiteral("cardNote"));
  axForm_->addRow(linkNote_);

  const QString anchor = QStringLiteral("radio-ax1200");
  // One pointer is reused for all four cards. Each makeSettingsCard call points it at the new
  // card's form, so the rows that follow belong to the card made last. Moving a row above or below
  // such a call puts it in another card.
  QFormLayout* form = nullptr;
  bleCard_ = makeSettingsCard(tr("Bluetooth KISS radio"), form, anchor);
  bleCard_->setObjectName(QStringLiteral("axBleCard"));
  bleDevice_ = new QComboBox;
  bleDevice_->setObjectName(QStringLiteral("axBleDevice"));
  bleDevice_->setMinimumWidth(420);
  bleDevice_->setPlaceholderText(tr("Scan to find your radio"));
  form->addRow(tr("Radio"), bleDevice_);
  bleScan_ = button(tr("Scan"), "axBleScanButton");
  bleConnect_ = button(tr("Connect"), "axBleConnectButton");
  bleDisconnect_ = button(tr("Disconnect"), "axBleDisconnectButton");
  form->addRow(QString(), buttonRow({bleScan_, bleConnect_, bleDisconnect_}));
  bleReconnect_ = new QCheckBox(tr("Reconnect automatically if the link drops"));
  // Set before any client exists, so no client hears of it through a signal. makeKissClients
  // passes the starting state on by hand.
  bleReconnect_->setChecked(true);
  form->addRow(QString(), bleReconnect_);
  bleStatus_ = makeCardNote(QStringLiteral("cardNote"));
  form->addRow(bleStatus_);
  axForm_->addRow(bleCard_);

  serialCard_ = makeSettingsCard(tr("Serial KISS TNC"), form, anchor);
  serialCard_->setObjectName(QStringLiteral("axSerialCard"));
  serialPort_ = new QComboBox;
  serialPort_->setObjectName(QStringLiteral("axSerialPort"));
  serialPort_->setMinimumWidth(420);
  serialPort_->setPlaceholderText(tr("No serial ports found"));
  form->addRow(tr("Port"), serialPort_);
  serialBaud_ = new QComboBox;
  serialBaud_->setObjectName(QStringLiteral("axSerialBaud"));
  // The number is stored beside its text; fillConfigFromPage and the Connect button read the
  // number, not the label.
  for (int baud : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) serialBaud_->addItem(QString::number(baud), baud);
  serialBaud_->setToolTip(
      tr("The speed of the cable between this computer and the TNC — not the speed the radio transmits at, which stays "
         "1200 baud whatever is set here. 9600 is the BTECH default and the right answer unless your TNC's manual says "
         "otherwise."));
  form->addRow(tr("Speed"), serialBaud_);
  form->addRow(QString(), makeCardNote(QStringLiteral("cardNote"),
                                  tr("Cable speed to the TNC, not the on-air speed. 9600 suits a BTECH radio.")));
  // A local variable is enough, because no status update enables or disables this button. It needs
  // no client either: refreshSerialPorts only fills the picker, so it can be connected at once.
  auto* serialRefresh = button(tr("Refresh"), "axSerialRefreshButton");
  serialConnect_ = button(tr("Connect"), "axSerialConnectButton");
  serialDisconnect_ = button(tr("Disconnect"), "axSerialDisconnectButton");
  connect(serialRefresh, &QPushButton::clicked, this, &RadioPage::refreshSerialPorts);
  form->addRow(QString(), buttonRow({serialRefresh, serialConnect_, serialDisconnect_}));
  serialReconnect_ = new QCheckBox(tr("Reconnect automatically if the link drops"));
  serialReconnect_->setChecked(true);
  form->addRow(QString(), serialReconnect_);
  serialStatus_ = makeCardNote(QStringLiteral("cardNote"));
  form->addRow(serialStatus_);
  axForm_->addRow(serialCard_);

  tcpCard_ = makeSettingsCard(tr("Network KISS TNC"), form, anchor);
  tcpCard_->setObjectName(QStringLiteral("axTcpCard"));
  tcpHost_ = new QLineEdit(QStringLiteral("127.0.0.1"));
  tcpHost_->setObjectName(QStringLiteral("axTcpHost"));
  tcpHost_->setMinimumWidth(420);
  tcpHost_->setPlaceholderText(QStringLiteral("127.0.0.1"));
  form->addRow(tr("Host"), tcpHost_);
  tcpPort_ = new QSpinBox;
  tcpPort_->setObjectName(QStringLiteral("axTcpPort"));
  // The range has to come before the value: a new QSpinBox stops at 99, and 8001 would be cut down
  // to that. The limits also make the later cast to a 16-bit port lossless and keep out port 0.
  tcpPort_->setRange(1, 65535);
  tcpPort_->setValue(8001);
  tcpPort_->setToolTip(
      tr("The KISS port your TNC listens on — 8001 for Dire Wolf unless its configuration says otherwise. This is KISS "
         "over TCP, not the AGW protocol, so point it at the KISSPORT line rather than AGWPORT."));
  form->addRow(tr("TCP port"), tcpPort_);
  auto* tcpNote =
      makeCardNote(QStringLiteral("cardNote"), tr("Dire Wolf's KISSPORT, usually <b>8001</b> — not its AGWPORT."));
  // The text carries bold markup, so the label is told to render it instead of leaving the format
  // to detection.
  tcpNote->setTextFormat(Qt::RichText);
  form->addRow(QString(), tcpNote);
  tcpConnect_ = button(tr("Connect"), "axTcpConnectButton");
  tcpDisconnect_ = button(tr("Disconnect"), "axTcpDisconnectButton");
  form->addRow(QString(), buttonRow({tcpConnect_, tcpDisconnect_}));
  tcpReconnect_ = new QCheckBox(tr("Reconnect automatically if the link drops"));
  tcpReconnect_->setChecked(true);
  form->addRow(QString(), tcpReconnect_);
  tcpStatus_ = makeCardNote(QStringLiteral("cardNote"));
  form->addRow(tcpStatus_);
  axForm_->addRow(tcpCard_);

  // Built here with the other cards but not added to the main form. It goes under the extra
  // options below, and applyLinkVisibility does not touch it.
  kissTimingCard_ = makeSettingsCard(tr("KISS timing"), form, anchor);
  kissTimingCard_->setObjectName(QStringLiteral("axKissTimingCard"));
  kissAllowance_ = new QSpinBox;
  kissAllowance_->setObjectName(QStringLiteral("axKissAllowance"));
  // Zero is allowed and adds no allowance at all. As with the TCP port, the range must be widened
  // before 1500 is set.
  kissAllowance_->setRange(0, 30000);
  kissAllowance_->setSingleStep(100);
  kissAllowance_->setSuffix(tr(" ms"));
  kissAllowance_->setValue(1500);
  kissAllowance_->setToolTip(
      tr("How long a frame may still be waiting inside the radio after it has taken it: its TX delay, its own wait for "
         "a clear channel, and anything already queued. Added to the frame's own airtime before Keldrin decides an "
         "acknowledgement is late.") +
      QStringLiteral("\n\n") +
      tr("Set this from the TX delay configured on the radio, rounded up generously. Too long only delays a "
         "retransmission; too short makes a working link retransmit every frame."));
  form->addRow(tr("Allow the radio"), kissAllowance_);
  kissPort_ = new QSpinBox;
  kissPort_->setObjectName(QStringLiteral("axKissPort"));
  // KISS carries the port in the upper four bits of its command byte, so 0 to 15 is all the
  // protocol can address.
  kissPort_->setRange(0, 15);
  form->addRow(tr("KISS port"), kissPort_);

  // The identity note, then the network profile and the rest.
  axIdentityNote_ = makeCardNote(QStringLiteral("fieldNote"));
  axForm_->addRow(axIdentityNote_);
  networkProfile_ = new QComboBox;
  networkProfile_->setObjectName(QStringLiteral("axNetworkProfile"));
  // The item data is a plain yes or no for APRS coexistence. The config and updateAxServicePolicy
  // both read that flag, so the order and wording of the entries do not matter to them.
  networkProfile_->addItem(tr("Dedicated Keldrin channel"), false);
  networkProfile_->addItem(tr("APRS coexistence"), true);
  axForm_->addRow(tr("Network profile"), networkProfile_);
  // Kept in a member because updateAxServicePolicy shows it only while AX1200 and the APRS profile
  // are both selected.
  aprsNote_ =
      makeCardNote(QStringLiteral("fieldNote"), tr("APRS coexistence shares an APRS channel. Keldrin disables files, "
                                                   "application relay, and automatic signal reports in this profile."));
  axForm_->addRow(QString(), aprsNote_);

  // Filled from here on but added to the form only at the end, after the relaying row, so it
  // appears last in the block.
  moreAx_ = new RadioMoreOptions(QStringLiteral("moreOptionsAx1200"), tr("AX1200"));
  moreAx_->addRow(QString(), kissTimingCard_, tr("KISS timing"));
  axDestination_ = new SettingsTextField;
  axDestination_->setObjectName(QStringLiteral("axDestinationAddress"));
  axDestination_->setPlaceholderText(QStringLiteral("APZTV1"));
  axDestination_->setToolTip(
      tr("The AX.25 destination address every packet from this station carries, APZTV1 by default: the identifier that "
         "marks the traffic as Keldrin's. Leave it at the default unless your network asks for another."));
  moreAx_->addRow(tr("Destination address"), axDestination_, tr("destination address"));
  axPath_ = new SettingsTextField;
  axPath_->setObjectName(QStringLiteral("axDigipeaterPath"));
  axPath_->setPlaceholderText(tr("optional, e.g. WIDE1-1, WIDE2-1"));
  moreAx_->addRow(tr("Digipeater path"), axPath_, tr("digipeater path"));
  axChatFormat_ = new QComboBox;
  axChatFormat_->setObjectName(QStringLiteral("axChatFormat"));
  // The stored numbers do not follow the row order: the second row holds 2 and the third holds 1.
  // Code that restores a choice must search by data; using the number as a row would swap the last
  // two.
  axChatFormat_->addItem(tr("Automatic (recommended)"), 0);
  axChatFormat_->addItem(tr("Full-featured format only"), 2);
  axChatFormat_->addItem(tr("Compatible with older Keldrin versions"), 1);
  moreAx_->addRow(tr("Chat format"), axChatFormat_, tr("chat format"));
  fecData_ = new QSpinBox;
  fecData_->setRange(1, 32);
  fecData_->setValue(16);
  // Repair blocks may be 0, which sends none, while a group needs at least one data block. The
  // defaults of 16 and 4 put 20 blocks on the air for every full group of 16, a quarter more than
  // the data itself.
  fecParity_ = new QSpinBox;
  fecParity_->setRange(0, 16);
  fecParity_->setValue(4);
  const QString fecTip =
      tr("Forward error correction for files: for every group of data blocks this many repair blocks are sent, so the "
         "receiver can rebuild blocks it lost without asking again. More repair blocks survive a worse path and make "
         "every file longer on the air.");
  fecData_->setToolTip(fecTip);
  fecParity_->setToolTip(fecTip);
  QWidget* fecRow = flowRowOf({labelledBox(new QLabel(tr("data blocks")), fecData_),
                             labelledBox(new QLabel(tr("repair blocks")), fecParity_)});
  fecRow->setObjectName(QStringLiteral("axFileErrorCorrectionRow"));
  moreAx_->addRow(tr("File error correction"), fecRow, tr("file error correction"));
  axFileWindow_ = new QSpinBox;
  axFileWindow_->setObjectName(QStringLiteral("axFileWindow"));
  axFileWindow_->setRange(1, 255);
  axFileWindow_->setValue(16);
  // The three pacing boxes share a row without labels of their own, so prefix and suffix say what
  // each number means: "window 16", "1500 ms wait", "listen 100 ms". The accessible names do the
  // same for screen readers.
  axFileWindow_->setPrefix(tr("window "));
  axFileWindow_->setAccessibleName(tr("File transfer window, in blocks"));
  axResponseTimeout_ = new QSpinBox;
  axResponseTimeout_->setObjectName(QStringLiteral("axResponseTimeout"));
  axResponseTimeout_->setRange(200, 30000);
  axResponseTimeout_->setSingleStep(100);
  axResponseTimeout_->setValue(1500);
  axResponseTimeout_->setSuffix(tr(" ms wait"));
  axResponseTimeout_->setAccessibleName(tr("File transfer wait, in milliseconds"));
  axClearGuard_ = new QSpinBox;
  axClearGuard_->setObjectName(QStringLiteral("axClearGuard"));
  axClearGuard_->setRange(0, 5000);
  axClearGuard_->setSingleStep(50);
  axClearGuard_->setValue(100);
  axClearGuard_->setPrefix(tr("listen "));
  axClearGuard_->setSuffix(tr(" ms"));
  axClearGuard_->setAccessibleName(tr("Quiet channel before sending, in milliseconds"));
  QWidget* pacing = flowRowOf({axFileWindow_, axResponseTimeout_, axClearGuard_});
  pacing->setObjectName(QStringLiteral("axFileTransferPacingRow"));
  moreAx_->addRow(tr("File transfer pacing"), pacing, tr("file transfer pacing"));
  moreAx_->form->addRow(makeCardNote(QStringLiteral("cardNote"),
                                tr("The defaults suit most stations. If file transfers keep failing, File transfer "
                                   "pacing is the row to change: hover each box for what to try.")));

  // Created empty; updateRelayStatus supplies the text.
  relayStatus_ = makeCardNote(QStringLiteral("axRelayStatus"));
  auto* relayLink = new QPushButton(tr("Relaying settings…"));
  relayLink->setObjectName(QStringLiteral("axRelaySettingsLink"));
  relayLink->setFlat(true);
  relayLink->setCursor(Qt::PointingHandCursor);
  connect(relayLink, &QPushButton::clicked, this, &RadioPage::relaySettingsRequested);
  QWidget* relayRow = flowRowOf({relayStatus_, relayLink});
  relayRow->setObjectName(QStringLiteral("axRelayRow"));
  axForm_->addRow(tr("Relaying"), relayRow);
  axForm_->addRow(moreAx_);
  radioForm->addRow(axSettings_);
}

// Creates the three clients and connects them to the widgets from buildAxBlock. None of them gets
// a runtime here: that happens in attachSelectedKissClient once the engine has one. Each client's
// signals lead back to its own status update, which keeps the buttons in step with the link.
void RadioPage::makeKissClients() {
  bleClient_ = new BleKissClient(this);
  // The toggled signal reports changes only, so the checkbox's present state is handed over once.
  // The same is done for the other two clients.
  bleClient_->setAutoReconnect(bleReconnect_->isChecked());
  serialClient_ = new SerialKissClient(this);
  serialClient_->setAutoReconnect(serialReconnect_->isChecked());
  tcpClient_ = new TcpKissClient(this);
  tcpClient_->setAutoReconnect(tcpReconnect_->isChecked());
  // The page can exist without an engine; the clients are then still created and wired to the
  // widgets.
  if (engine_) engine_->useKissClients(tcpClient_, serialClient_, bleClient_);

  connect(bleReconnect_, &QCheckBox::toggled, bleClient_, &BleKissClient::setAutoReconnect);
  connect(bleClient_, &BleKissClient::deviceDiscovered, this, [this](const BleKissDevice& device) {
    // A scan may report the same radio several times. The path identifies it, so a repeat is
    // dropped even if it arrives with a different name.
    if (bleDevice_->findData(device.path) >= 0) return;
    const QString shown = device.name.isEmpty() ? device.path : device.name;
    // Inserting and selecting would emit index changes for what is not a user's choice. With the
    // signals held back, updateBleStatus has to be called by hand below to enable Connect.
    const QSignalBlocker blocker(bleDevice_);
    // Radios that announce the KISS service go to the top and are selected at once; others are
    // appended. With several KISS radios, the one found last ends up first and selected.
    if (device.hasKissService) {
      bleDevice_->insertItem(0, tr("%1 — KISS  [%2]").arg(shown, device.path), device.path);
      bleDevice_->setCurrentIndex(0);
    } else {
      bleDevice_->addItem(QStringLiteral("%1  [%2]").arg(shown, device.path), device.path);
    }
    updateBleStatus();
  });
  connect(bleClient_, &BleKissClient::phaseChanged, this, &RadioPage::updateBleStatus);
  connect(bleClient_, &BleKissClient::scanFinished, this, &RadioPage::updateBleStatus);
  connect(bleClient_, &BleKissClient::linkError, this, [this](const QString& detail) {
    // A Bluetooth error is also passed to the engine's hub signals. The serial and TCP errors
    // further down only refresh their own status line.
    if (engine_) Q_EMIT engine_->hubSignals().errorOccurred(detail);
    updateBleStatus();
  });
  connect(bleScan_, &QPushButton::clicked, this, [this] {
    // Emptied first, so the list holds only what this scan finds. Old entries would otherwise
    // stay, since the handler above adds devices and removes none.
    bleDevice_->clear();
    bleClient_->startScan();
  });
  connect(bleConnect_, &QPushButton::clicked, this, [this] {
    const QString id = bleDevice_->currentData().toString();
    // With nothing selected the data is empty and the click does nothing, so neither the settings
    // nor the link change.
    if (id.isEmpty()) return;
    // Saved before the attempt, so the choice is kept whether or not the radio answers.
    persistChoices();
    bleClient_->connectToDevice(id);
  });
  connect(bleDisconnect_, &QPushButton::clicked, bleClient_, &BleKissClient::disconnectFromDevice);

  connect(serialReconnect_, &QCheckBox::toggled, serialClient_, &SerialKissClient::setAutoReconnect);
  connect(serialClient_, &SerialKissClient::phaseChanged, this, &RadioPage::updateSerialStatus);
  // Traffic refreshes the status too, so updateSerialStatus can run often while frames flow and
  // should stay cheap. The TCP client is wired the same way.
  connect(serialClient_, &SerialKissClient::trafficChanged, this, &RadioPage::updateSerialStatus);
  connect(serialClient_, &SerialKissClient::linkError, this, &RadioPage::updateSerialStatus);
  connect(serialConnect_, &QPushButton::clicked, this, [this] {
    const QString port = serialPort_->currentData().toString();
    if (port.isEmpty()) return;
    persistChoices();
    serialClient_->connectToPort(port, serialBaud_->currentData().toInt());
  });
  connect(serialDisconnect_, &QPushButton::clicked, serialClient_, &SerialKissClient::disconnectFromPort);

  connect(tcpReconnect_, &QCheckBox::toggled, tcpClient_, &TcpKissClient::setAutoReconnect);
  connect(tcpClient_, &TcpKissClient::phaseChanged, this, &RadioPage::updateTcpStatus);
  connect(tcpClient_, &TcpKissClient::trafficChanged, this, &RadioPage::updateTcpStatus);
  connect(tcpClient_, &TcpKissClient::linkError, this, &RadioPage::updateTcpStatus);
  connect(tcpConnect_, &QPushButton::clicked, this, [this] {
    // Trimmed as in fillConfigFromPage, so a pasted name with stray spaces connects to the same
    // host that the config records. A blank field is ignored.
    const QString host = tcpHost_->text().trimmed();
    if (host.isEmpty()) return;
    persistChoices();
    tcpClient_->connectToHost(host, static_cast<quint16>(tcpPort_->value()));
  });
  connect(tcpDisconnect_, &QPushButton::clicked, tcpClient_, &TcpKissClient::disconnectFromHost);
}

// Shows the parts of the page that the selected technology and link need and hides the rest, then
// refreshes what depends on them. It returns early if the link picker has not been built. Past
// that point the three KISS cards are used unchecked, so they must exist, while the PTT and level
// cards may be null.
void RadioPage::applyLinkVisibility() {
  if (!linkKindCombo_) return;
  const RadioTechnology technology = selectedTechnology();
  const Ax25LinkKind kind = selectedLinkKind();
  const Ax25LinkRequirements needs = ax25_link_requirements(technology, kind);
  // The pickers sit inside row layouts: find their rows by those.
  for (int row = 0; row < radioForm_->rowCount(); ++row) {
    QLayoutItem* item = radioForm_->itemAt(row, QFormLayout::FieldRole);
    if (item && item->layout() &&
        (item->layout()->indexOf(inputCombo_) >= 0 || item->layout()->indexOf(outputCombo_) >= 0)) {
      radioForm_->setRowVisible(row, needs.audio_devices);
    }
  }
  if (pttCard_) pttCard_->setVisible(needs.ptt_keying);
  if (levelCard_) levelCard_->setVisible(needs.transmit_level);
  // Shown only when the link needs neither PTT keying nor a transmit level from this page, which
  // is when both cards above are hidden.
  if (kissTransmitNote_) kissTransmitNote_->setVisible(!needs.ptt_keying && !needs.transmit_level);
  // At most one KISS card is visible, since the kind has a single value. With another technology
  // all three are hidden, even if a KISS kind is still selected in the picker.
  const bool ax = technology == RadioTechnology::Ax1200;
  bleCard_->setVisible(ax && kind == Ax25LinkKind::BluetoothKiss);
  serialCard_->setVisible(ax && kind == Ax25LinkKind::SerialKiss);
  tcpCard_->setVisible(ax && kind == Ax25LinkKind::NetworkKiss);
  if (QAbstractButton* hx = technologyGroup_->button(2)) hx->setVisible(true);
  QString text = ax25_link_kind_note(kind);
  const QString unavailable = ax25_link_unavailable_note();
  if (!unavailable.isEmpty()) text += QStringLiteral("<br><br>") + unavailable;
  linkNote_->setText(text);
  updateBleStatus();
  updateSerialStatus();
  updateTcpStatus();
  updateMoreOptions();
}

// Handles all three clients whichever one is in use, so the caller need not know. Each is
// disconnected before its runtime is taken away, so that no open link is left without one. Null
// clients are skipped, which allows a call before makeKissClients.
void RadioPage::detachKissClients() {
  if (bleClient_) {
    bleClient_->disconnectFromDevice();
    bleClient_->setRuntime(nullptr);
  }
  if (serialClient_) {
    serialClient_->disconnectFromPort();
    serialClient_->setRuntime(nullptr);
  }
  if (tcpClient_) {
    tcpClient_->disconnectFromHost();
    tcpClient_->setRuntime(nullptr);
  }
  updateBleStatus();
  updateSerialStatus();
  updateTcpStatus();
}

void RadioPage::attachSelectedKissClient() {
  // Starting from a clean slate means at most one client holds the runtime afterwards, even if the
  // link kind differs from the previous start.
  detachKissClients();
  Ax25KissRuntime* runtime = engine_ ? engine_->kissRuntime() : nullptr;
  // Without an engine or a KISS runtime all clients stay detached. Their status lines are already
  // up to date, because detachKissClients refreshed them.
  if (!runtime) return;
  // Follows the configuration the engine is running with, not the widgets, so an edit made on the
  // page after the start has no influence here.
  const RadioConfig& config = engine_->runningConfig();
  switch (kiss_client_for_link(config.linkKind)) {
    case KissClientKind::Serial:
      // The runtime is set before connecting, so the client already has it when the link opens. An
      // empty port skips the connection but leaves the runtime in place, and the user can still
      // pick a port and press Connect. The other two cases work alike.
      serialClient_->setRuntime(runtime);
      if (!config.serialPort.isEmpty()) serialClient_->connectToPort(config.serialPort, config.serialBaud);
      break;
    case KissClientKind::Tcp:
      tcpClient_->setRuntime(runtime);
      if (!config.tcpHost.trimmed().isEmpty()) {
        tcpClient_->connectToHost(config.tcpHost.trimmed(), static_cast<quint16>(config.tcpPort));
      }
      break;
    case KissClientKind::BluetoothLe:
      bleClient_->setRuntime(runtime);
      if (!config.bleDeviceId.isEmpty()) bleClient_->connectToDevice(config.bleDeviceId);
      break;
    // Links that need no KISS client end here with all three detached.
    case KissClientKind::None:
      break;
  }
  updateBleStatus();
  updateSerialStatus();
  updateTcpStatus();
}

// Derives the status text and the state of the buttons from the client's phase, so it can be
// called at any time and as often as needed. While reconnecting, Disconnect stays enabled to end
// the retries, and Connect is available as long as a port is selected.
void RadioPage::updateSerialStatus() {
  showKissReach();
  if (!serialStatus_ || !serialClient_) return;
  serialStatus_->setText(serialClient_->statusText());
  const KissLinkPhase phase = serialClient_->phase();
  const bool connected = phase == KissLinkPhase::Connected;
  serialConnect_->setEnabled(serialPort_->currentData().isValid() && !connected);
  serialDisconnect_->setEnabled(connected || phase == KissLinkPhase::Reconnecting);
  // Port and speed are locked only while connected, so another port can be chosen during a
  // reconnect.
  serialPort_->setEnabled(!connected);
  serialBaud_->setEnabled(!connected);
}

void RadioPage::updateTcpStatus() {
  showKissReach();
  if (!tcpStatus_ || !tcpClient_) return;
  tcpStatus_->setText(tcpClient_->statusText());
  const KissLinkPhase phase = tcpClient_->phase();
  // A connection attempt counts like an open link here: Connect is off and Disconnect on, so an
  // attempt that hangs can be abandoned. The serial card makes no such distinction for its
  // connecting phase.
  if (phase == KissLinkPhase::Connected || phase == KissLinkPhase::Connecting) {
    tcpConnect_->setEnabled(false);
    tcpDisconnect_->setEnabled(true);
  } else {
    // Outside those two phases a host must be entered. Disconnect is then offered only while
    // reconnecting, when there are retries to stop.
    tcpConnect_->setEnabled(!tcpHost_->text().trimmed().isEmpty());
    tcpDisconnect_->setEnabled(phase == KissLinkPhase::Reconnecting);
  }
  tcpHost_->setEnabled(phase != KissLinkPhase::Connected);
  tcpPort_->setEnabled(phase != KissLinkPhase::Connected);
}

void RadioPage::updateBleStatus() {
  showKissReach();
  if (!bleStatus_) return;
  // Without a client there is no phase to read, so all three buttons are disabled and the method
  // returns before the client is used.
  if (!bleClient_) {
    bleStatus_->setText(tr("<b>Status:</b> this build was compiled without Bluetooth support."));
    bleScan_->setEnabled(false);
    bleConnect_->setEnabled(false);
    bleDisconnect_->setEnabled(false);
    return;
  }
  bleStatus_->setText(bleClient_->statusText());
  const KissLinkPhase phase = bleClient_->phase();
  // Scanning is possible in every phase except during a scan, so a second one cannot be started on
  // top of the first.
  bleScan_->setEnabled(phase != KissLinkPhase::Scanning);
  if (phase == KissLinkPhase::Connected) {
    bleConnect_->setEnabled(false);
    bleDisconnect_->setEnabled(true);
  } else {
    // An empty picker, as right after Scan clears it, has no valid data and keeps Connect off
    // until a device is selected.
    bleConnect_->setEnabled(bleDevice_->currentData().isValid());
    bleDisconnect_->setEnabled(phase == KissLinkPhase::Reconnecting);
  }
}

void RadioPage::refreshSerialPorts() {
  if (!serialPort_) return;
  // Must be read before the list is cleared, or the user's selection would be lost on every
  // refresh.
  const QString previous = serialPort_->currentData().toString();
  // Clearing, refilling and selecting would each emit index changes. The blocker lasts to the end
  // of the method, so nothing reacts to the half-filled list, and updateSerialStatus is called
  // directly at the end.
  const QSignalBlocker blocker(serialPort_);
  serialPort_->clear();
  const std::vector<SerialPortChoice> choices = list_serial_port_choices();
  for (const SerialPortChoice& choice : choices) {
    // The description and direction only decorate the label. The bare port name is stored as data,
    // and that is what gets saved and opened.
    QString text = choice.description.isEmpty() ? choice.name : QStringLiteral("%1 — %2").arg(choice.name, choice.description);
    const QString direction = serial_port_direction_label(choice.direction);
    if (!direction.isEmpty()) text += QStringLiteral("  [%1]").arg(direction);
    serialPort_->addItem(text, choice.name);
  }
  // The rows were added in the order of choices, so an index into that list is also a row. The
  // port selected before the refresh is preferred; pendingSerialPort_ steps in only when nothing
  // was selected.
  serialPort_->setCurrentIndex(default_serial_kiss_port(choices, previous.isEmpty() ? pendingSerialPort_ : previous));
  updateSerialStatus();
}

// Adapts the page first, then drops any KISS link of a running engine, because it belongs to the
// kind that was active before. No new client is attached here: that goes by the running
// configuration, which this change does not alter. Saving comes last.
void RadioPage::onLinkKindChanged() {
  savedProviderUnselectable_ = false;
  applyLinkVisibility();
  if (engine_ && engine_->running()) detachKissClients();
  persistChoices();
}

// Applies what the APRS profile rules out to the widgets. Disabling the error correction boxes
// does not change their values: fillConfigFromPage still reads them, and they come back unchanged
// when the profile is switched again.
void RadioPage::updateAxServicePolicy() {
  if (!networkProfile_) return;
  const bool ax = technologyGroup_->checkedId() == 1;
  const bool aprs = networkProfile_->currentData().toBool();
  aprsNote_->setVisible(ax && aprs);
  fecData_->setEnabled(ax && !aprs);
  fecParity_->setEnabled(ax && !aprs);
  // Depends on the engine alone, not on the technology or profile, and is off when there is no
  // engine.
  if (presenceButton_) presenceButton_->setEnabled(engine_ && engine_->running());
  updateRelayStatus();
}

void RadioPage::updateRelayStatus() {
  updateReceiversBeside();
  if (!relayStatus_) return;
  // The engine's reading, of the page's choices while the radio is stopped,
  // so the holds said here are those the Settings page says.
  RelayStatusInput input;
  // Without an engine the input keeps its defaults. Building plannedConfig reads the whole page
  // and the settings, and is done only while the radio is stopped.
  if (engine_) input = engine_->running() ? engine_->relayStatusInput() : engine_->plannedRelayStatusInput(plannedConfig());
  // These two assignments must follow the one above, which replaces the whole input. The relay
  // settings thus come from tickSettings whether the engine runs or not.
  input.relay = tickSettings().relay;
  // The existence of the button with id 2 in the technology group is taken as the sign that HX48
  // is available.
  input.hx48Available = technologyGroup_->button(2) != nullptr;
  const QString text = relayStatusText(relay_effective_status(input, ReceiveSource::ax1200), input);
  // Written only when the text differs, so repeated calls with an unchanged state leave the label
  // alone.
  if (relayStatus_->text() != text) relayStatus_->setText(text);
}

}  // namespace tandrel::desktop
