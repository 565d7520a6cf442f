/*
 * Checks how serial ports are found, described and chosen for a KISS TNC. The listing runs on a
 * small imitation of the system's device folders, built anew for each fixture test, so its results
 * don't depend on the machine. The other tests feed names, descriptions and Windows instance ids
 * straight to the functions that derive a port's number, Bluetooth flag and direction. Those
 * properties then decide which port is preselected when the saved one is not in the list.
 */
#include "desktop/links/serial_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

namespace fs = std::filesystem;
using D = SerialPortDirection;

// Creates the parent folders and ends the text with a newline, as sysfs attributes do, so the code
// that reads them has to strip it.
void serialPortsTestWrite(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

// A /sys and /dev of our own: a USB adapter (maker and product two folders
// above its tty), a USB modem named only by udev's by-id link, an RFCOMM
// port bound to a radio and one waiting for incoming connections.
class SerialPortListing : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path sys = dir_.path() / "sys";
    const fs::path usb = sys / "devices/pci0/usb1/1-1";
    serialPortsTestWrite(usb / "manufacturer", "FTDI");
    serialPortsTestWrite(usb / "product", "FT232R USB UART");
    fs::create_directories(usb / "1-1:1.0/ttyUSB0");
    fs::create_directories(sys / "class/tty/ttyUSB0");
    // The listing has to follow this link and climb: ttyUSB0 lies in 1-1:1.0, which lies in 1-1,
    // where the maker and product files are.
    fs::create_symlink(usb / "1-1:1.0/ttyUSB0", sys / "class/tty/ttyUSB0/device");
    serialPortsTestWrite(sys / "class/tty/rfcomm0/address", "00:11:22:33:44:aa");
    // An all-zero address means that no radio is bound to the port, which is how the listing tells
    // an incoming port from an outgoing one.
    serialPortsTestWrite(sys / "class/tty/rfcomm1/address", "00:00:00:00:00:00");
    const fs::path dev = dir_.path() / "dev";
    serialPortsTestWrite(dev / "ttyACM0", "");
    serialPortsTestWrite(dev / "ttyUSB0", "");
    fs::create_directories(dev / "serial/by-id");
    // ttyACM0 has no entry under the class folder, so the name of this link is the sole source for
    // its description.
    fs::create_symlink(dev / "ttyACM0", dev / "serial/by-id/usb-Radio_Maker_TNC_42-if00");
    sys_ = QString::fromStdString(sys.string());
    byId_ = QString::fromStdString((dev / "serial/by-id").string());
    dev_ = dev.string();
  }
  keldrin::test::TempDir dir_{"keldrin-serial-ports"};
  QString sys_, byId_;
  std::string dev_;
};

TEST_F(SerialPortListing, OneRowPerPortWithNameBluetoothAndDirection) {
  // The rfcomm names lie under the real /dev while their addresses come from the imitation tree,
  // so the lookup goes by the last part of the path.
  const std::vector<std::string> names = {dev_ + "/ttyUSB0", dev_ + "/ttyACM0", "/dev/rfcomm0", "/dev/rfcomm1",
                                          "/dev/ttyS4"};
  const auto rows = list_serial_port_choices(names, sys_, byId_);
  ASSERT_EQ(rows.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(rows[i].name.toStdString(), names[i]);
  EXPECT_EQ(rows[0].description, "FTDI FT232R USB UART");
  EXPECT_FALSE(rows[0].bluetooth);
  EXPECT_EQ(rows[0].direction, D::Unknown);
  EXPECT_EQ(rows[1].description, "usb-Radio_Maker_TNC_42-if00");
  EXPECT_EQ(rows[1].direction, D::Unknown);
  EXPECT_TRUE(rows[2].bluetooth);
  EXPECT_EQ(rows[2].direction, D::Outgoing);
  // The address is shown in upper case although the file holds it in lower case.
  EXPECT_TRUE(rows[2].description.contains("00:11:22:33:44:AA"));
  EXPECT_TRUE(rows[3].bluetooth);
  EXPECT_EQ(rows[3].direction, D::Incoming);
  // A port without details still gets its row, with an empty description.
  EXPECT_TRUE(rows[4].description.isEmpty());
  EXPECT_EQ(rows[4].direction, D::Unknown);
  EXPECT_FALSE(rows[4].bluetooth);
  // The machine's own list has the same shape, whatever ports it has.
  for (const SerialPortChoice& c : list_serial_port_choices()) EXPECT_FALSE(c.name.isEmpty());
}

// The direction comes from the address after the last "&" of a BTHENUM id: all zeros is incoming,
// 001122334455 is outgoing. The prefix may be in lower case. An id from another bus, or one with
// no digits before the "_", stays Unknown.
TEST(SerialPorts, DirectionFromInstanceId) {
  EXPECT_EQ(serial_port_direction_from_instance_id(
                "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\\7&1A2B&0&000000000000_00000000"),
            D::Incoming);
  EXPECT_EQ(serial_port_direction_from_instance_id(
                "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1A2B&0&001122334455_C00000000"),
            D::Outgoing);
  EXPECT_EQ(serial_port_direction_from_instance_id("bthenum\\x\\7&1&0&001122334455_1"), D::Outgoing);
  EXPECT_EQ(serial_port_direction_from_instance_id("USB\\VID_0403&PID_6001\\A1"), D::Unknown);
  EXPECT_EQ(serial_port_direction_from_instance_id("BTHENUM\\x\\7&1&_1"), D::Unknown);
}

TEST(SerialPorts, NumbersBluetoothAndLabels) {
  EXPECT_EQ(serial_port_number("COM12"), 12);
  EXPECT_EQ(serial_port_number("/dev/ttyUSB3"), 3);
  // 0 is a valid number, which is why a name without one gives -1.
  EXPECT_EQ(serial_port_number("COM0"), 0);
  EXPECT_EQ(serial_port_number("COM"), -1);
  EXPECT_EQ(serial_port_number(""), -1);
  // Too large for a 32-bit int, so it counts as having no number instead of wrapping around.
  EXPECT_EQ(serial_port_number("COM99999999999"), -1);
  // Either the description or an rfcomm name is enough, and the name is matched regardless of
  // case.
  EXPECT_TRUE(serial_port_is_bluetooth("COM7", "Standard Serial over Bluetooth link (COM7)"));
  EXPECT_TRUE(serial_port_is_bluetooth("/dev/RFCOMM2", ""));
  EXPECT_FALSE(serial_port_is_bluetooth("COM3", "USB Serial Port (COM3)"));
  EXPECT_EQ(serial_port_direction_label(D::Incoming), "incoming");
  EXPECT_EQ(serial_port_direction_label(D::Outgoing), "outgoing");
  EXPECT_TRUE(serial_port_direction_label(D::Unknown).isEmpty());
  EXPECT_TRUE(serial_port_direction_label(static_cast<D>(7)).isEmpty());
}

SerialPortChoice serialPortsChoice(const char* name, bool bt, D dir) { return {name, {}, bt, dir}; }

TEST(SerialPorts, DefaultKissPort) {
  const std::vector<SerialPortChoice> withOutgoing = {serialPortsChoice("COM3", false, D::Unknown),
                                                      serialPortsChoice("COM9", false, D::Unknown),
                                                      serialPortsChoice("COM5", true, D::Outgoing)};
  // A saved port that is still listed wins, even over the outgoing Bluetooth port at index 2; with
  // COM1 or nothing saved, that outgoing port is taken.
  EXPECT_EQ(default_serial_kiss_port(withOutgoing, "COM9"), 1);
  EXPECT_EQ(default_serial_kiss_port(withOutgoing, "COM1"), 2);
  EXPECT_EQ(default_serial_kiss_port(withOutgoing, ""), 2);
  const std::vector<SerialPortChoice> bluetooth = {
      serialPortsChoice("COM4", true, D::Unknown), serialPortsChoice("COM20", true, D::Incoming),
      serialPortsChoice("COM12", true, D::Unknown), serialPortsChoice("COM12", true, D::Unknown),
      serialPortsChoice("BT", true, D::Unknown)};
  // No outgoing port here, so the highest number among the Bluetooth ports of unknown direction
  // wins. COM20 is passed over as incoming, 12 beats 4, the first of the two COM12 rows is kept,
  // and "BT" has no number.
  EXPECT_EQ(default_serial_kiss_port(bluetooth, "COM9"), 2);
  const std::vector<SerialPortChoice> plain = {serialPortsChoice("COM3", false, D::Unknown)};
  // A plain port is not preselected on a guess; -1 means no choice, as it does for an empty list.
  EXPECT_EQ(default_serial_kiss_port(plain, ""), -1);
  EXPECT_EQ(default_serial_kiss_port({}, "COM3"), -1);
}

}  // namespace
}  // namespace tandrel::desktop
