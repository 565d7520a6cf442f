#pragma once

// The serial ports offered for a KISS TNC and for serial PTT, with what the
// operator needs to tell them apart: the device's own name, whether the port
// is a Bluetooth serial link and, for those, which way it was set up.

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace tandrel::desktop {

enum class SerialPortDirection : std::uint8_t {
  Unknown = 0,
  Incoming = 1,  // waits for the remote device to connect
  Outgoing = 2,  // reaches one remote device (the radio)
};

struct SerialPortChoice {
  QString name;         // e.g. /dev/ttyUSB0
  QString description;  // the device's own name; empty when unknown
  bool bluetooth = false;
  SerialPortDirection direction = SerialPortDirection::Unknown;
};

// This machine's ports, one row per port in the order of list_serial_ports.
std::vector<SerialPortChoice> list_serial_port_choices();
// The same over given names and system folders (the kernel's /sys and the
// /dev/serial/by-id folder), for tests.
std::vector<SerialPortChoice> list_serial_port_choices(const std::vector<std::string>& names, const QString& sysRoot,
                                                       const QString& byIdDir);

// The index to preselect for a KISS TNC, -1 for none.
int default_serial_kiss_port(const std::vector<SerialPortChoice>& choices, const QString& saved);
QString serial_port_direction_label(SerialPortDirection direction);
// The trailing decimal number of a port name, -1 for none.
int serial_port_number(const QString& name);
bool serial_port_is_bluetooth(const QString& name, const QString& description);
// From a Bluetooth device instance id: "BTHENUM\...&<remote address>_...";
// a zero address is the port kept for incoming connections.
SerialPortDirection serial_port_direction_from_instance_id(const QString& id);

}  // namespace tandrel::desktop
