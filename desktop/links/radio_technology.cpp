#include "desktop/links/radio_technology.h"

namespace tandrel::desktop {

QString radioTechnologyLabel(RadioTechnology technology) {
  switch (technology) {
    case RadioTechnology::Ax1200:
      return QStringLiteral("AX1200");
    case RadioTechnology::Hx48:
      return QStringLiteral("HX48");
    default:
      return QStringLiteral("FSQ");
  }
}

}  // namespace tandrel::desktop
