/*
 * Turns a byte count into a short translated text, picking the unit from the number already
 * rounded for display; size_unit_label supplies the unit's name.
 */
#include "desktop/profile/size_text.h"

#include <QCoreApplication>

#include <cmath>

namespace tandrel::desktop {

QString size_unit_label(SizeUnit unit) {
  switch (unit) {
    case SizeUnit::kilobytes:
      return QCoreApplication::translate("size", "KB");
    case SizeUnit::megabytes:
      return QCoreApplication::translate("size", "MB");
    case SizeUnit::gigabytes:
      return QCoreApplication::translate("size", "GB");
    default:
      return QCoreApplication::translate("size", "B");
  }
}

QString size_text(std::uint64_t bytes) {
  if (bytes < 1024) return QCoreApplication::translate("size", "%1 B").arg(bytes);
  // Tenths of the unit, rounded before the unit is chosen, so 1048575 bytes
  // read 1 MB rather than 1024 KB.
  double v = static_cast<double>(bytes) / 1024.0;
  double tenths = std::round(10.0 * v);
  SizeUnit unit = SizeUnit::kilobytes;
  // 10240 tenths are 1024 of the unit, where the next one takes over. Gigabytes are the last, so
  // larger counts stay in them.
  if (tenths >= 10240.0) {
    v /= 1024.0;
    tenths = std::round(10.0 * v);
    unit = SizeUnit::megabytes;
    if (tenths >= 10240.0) {
      tenths = std::round(10.0 * v / 1024.0);
      unit = SizeUnit::gigabytes;
    }
  }
  // A zero tenth is dropped: 1536 bytes give 15 tenths and read 1.5 KB, 2048 give 20 and read 2
  // KB.
  const QString number = std::fmod(tenths, 10.0) != 0.0 ? QString::number(tenths / 10.0, 'f', 1)
                                                        : QString::number(tenths / 10.0, 'f', 0);
  return QCoreApplication::translate("size", "%1 %2").arg(number, size_unit_label(unit));
}

}  // namespace tandrel::desktop
