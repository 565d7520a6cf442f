/*
 * Describes the serial ports of the machine for a chooser and picks the one to offer first for a
 * KISS TNC. For each name it looks up a description: the remote address for an rfcomm port,
 * otherwise the USB product or the udev link name. Direction and the Bluetooth flag are derived
 * from those findings, and default_serial_kiss_port ranks the finished list by them. Missing
 * system files simply leave a field empty or Unknown, so a port is still listed.
 */
#include "desktop/links/serial_ports.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "core/rig/ptt_controller.h"

namespace tandrel::desktop {

namespace {

struct PosixPortInfo {
  QString description;
  SerialPortDirection direction = SerialPortDirection::Unknown;
};

// A missing or unreadable file gives an empty string, which callers treat as "not known". Trimming
// removes the newline that sysfs puts after a value.
QString serialPortsReadAttribute(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.read(512)).trimmed();
}

// The USB device above a tty (one to four folders up from its device link)
// names its maker and product.
QString serialPortsUsbName(const QString& sysRoot, const QString& tty) {
  // Empty when the tty has no device link, as with virtual terminals, and then the loop does not
  // run.
  QString dir = QFileInfo(sysRoot + "/class/tty/" + tty + "/device").canonicalFilePath();
  for (int up = 0; up < 5 && !dir.isEmpty(); ++up) {
    const QString product = serialPortsReadAttribute(dir + "/product");
    if (!product.isEmpty()) {
      const QString maker = serialPortsReadAttribute(dir + "/manufacturer");
      // Avoids naming the maker twice: "FTDI" with "FT232R" gives "FTDI FT232R", while "FTDI
      // Cable" stays as it is.
      return maker.isEmpty() || product.startsWith(maker) ? product : maker + ' ' + product;
    }
    const int slash = dir.lastIndexOf('/');
    // Stops before the path is cut down to the root or to nothing.
    if (slash <= 0) break;
    dir.truncate(slash);
  }
  return {};
}

// The stable name udev gives the port, e.g. usb-FTDI_FT232R_USB_UART_A1-if00-port0.
QString serialPortsByIdName(const QString& byIdDir, const QString& device) {
  const QDir dir(byIdDir);
  const QString target = QFileInfo(device).canonicalFilePath();
  if (target.isEmpty()) return {};
  // QDir::System is needed because the links lead to device nodes, which are not regular files.
  // Sorting by name makes the choice repeatable if several links reach the same port.
  for (const QFileInfo& link : dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
    if (link.canonicalFilePath() == target) return link.fileName();
  }
  return {};
}

PosixPortInfo serialPortsInfo(const QString& device, const QString& sysRoot, const QString& byIdDir) {
  PosixPortInfo info;
  const QString tty = QFileInfo(device).fileName();
  if (tty.startsWith("rfcomm")) {
    // A bound RFCOMM port names the remote device it reaches; an unbound one
    // (00:00:00:00:00:00) waits for an incoming connection.
    const QString address = serialPortsReadAttribute(sysRoot + "/class/tty/" + tty + "/address").toUpper();
    if (!address.isEmpty()) {
      // Puts the address into the form of a Windows Bluetooth instance id, so that one parser
      // decides the direction. 00:11:22:33:44:55 becomes BTHENUM\rfcomm&0&001122334455_0 and
      // counts as outgoing.
      QString id = "BTHENUM\\rfcomm&0&";
      id += QString(address).remove(':');
      id += "_0";
      info.direction = serial_port_direction_from_instance_id(id);
      info.description = QCoreApplication::translate("SerialPorts", "Bluetooth serial link (%1)").arg(address);
    }
    return info;
  }
  info.description = serialPortsUsbName(sysRoot, tty);
  // The udev name is a fallback for ports with no USB product text above them.
  if (info.description.isEmpty()) info.description = serialPortsByIdName(byIdDir, device);
  return info;
}

}  // namespace

std::vector<SerialPortChoice> list_serial_port_choices(const std::vector<std::string>& names, const QString& sysRoot,
                                                       const QString& byIdDir) {
  std::vector<SerialPortChoice> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    SerialPortChoice c;
    c.name = QString::fromStdString(n);
    const PosixPortInfo info = serialPortsInfo(c.name, sysRoot, byIdDir);
    c.description = info.description;
    c.direction = info.direction;
    // Must follow the description, which is one of the two texts searched for Bluetooth.
    c.bluetooth = serial_port_is_bluetooth(c.name, c.description);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<SerialPortChoice> list_serial_port_choices() {
  return list_serial_port_choices(list_serial_ports(), QStringLiteral("/sys"), QStringLiteral("/dev/serial/by-id"));
}

// Returns an index into choices, or -1 if no port stands out. A saved name wins, then the first
// outgoing port, then the highest-numbered Bluetooth port not known to be incoming. With a lone
// USB adapter and nothing saved the result is -1.
int default_serial_kiss_port(const std::vector<SerialPortChoice>& choices, const QString& saved) {
  if (choices.empty()) return -1;
  if (!saved.isEmpty()) {
    for (std::size_t i = 0; i < choices.size(); ++i) {
      if (choices[i].name == saved) return static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].direction == SerialPortDirection::Outgoing) return static_cast<int>(i);
  }
  int best = -1;
  int bestNumber = -1;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const SerialPortChoice& c = choices[i];
    if (!c.bluetooth || c.direction == SerialPortDirection::Incoming) continue;
    const int number = serial_port_number(c.name);
    if (number < 0) continue;
    // With rfcomm0 and rfcomm1 both of unknown direction, 1 beats 0 and rfcomm1 is chosen. On
    // equal numbers the earlier entry stays.
    if (number > bestNumber) {
      bestNumber = number;
      best = static_cast<int>(i);
    }
  }
  return best;
}

QString serial_port_direction_label(SerialPortDirection direction) {
  switch (direction) {
    case SerialPortDirection::Incoming: return QCoreApplication::translate("SerialPorts", "incoming");
    case SerialPortDirection::Outgoing: return QCoreApplication::translate("SerialPorts", "outgoing");
    case SerialPortDirection::Unknown: break;
  }
  return {};
}

// Reads just the digits at the end: ttyUSB12 gives 12 and a name without a final digit gives -1.
// Digits too large for an int also give -1, so callers can take any negative result as "no
// number".
int serial_port_number(const QString& name) {
  if (name.isEmpty() || !name.back().isDigit()) return -1;
  qsizetype start = name.size();
  while (start > 0 && name[start - 1].isDigit()) --start;
  bool ok = false;
  const int value = name.mid(start).toInt(&ok, 10);
  return ok ? value : -1;
}

bool serial_port_is_bluetooth(const QString& name, const QString& description) {
  return description.contains("bluetooth", Qt::CaseInsensitive) || name.contains("rfcomm", Qt::CaseInsensitive) ||
         name.contains("bluetooth", Qt::CaseInsensitive);
}

SerialPortDirection serial_port_direction_from_instance_id(const QString& id) {
  if (!id.startsWith("BTHENUM", Qt::CaseInsensitive)) return SerialPortDirection::Unknown;
  // Narrows the id step by step to the address: the part after the last backslash, then up to the
  // first underscore, then after the last ampersand. From rfcomm&0&001122334455_0 this leaves
  // 001122334455.
  QString part = id.mid(id.lastIndexOf('\\') + 1);
  const qsizetype underscore = part.indexOf('_');
  if (underscore >= 0) part.truncate(underscore);
  part = part.mid(part.lastIndexOf('&') + 1);
  // Has to come before the zero test, because all_of is true for an empty range and would report
  // an id without an address as incoming.
  if (part.isEmpty()) return SerialPortDirection::Unknown;
  if (std::all_of(part.begin(), part.end(), [](QChar c) { return c == '0'; })) return SerialPortDirection::Incoming;
  return SerialPortDirection::Outgoing;
}

}  // namespace tandrel::desktop
