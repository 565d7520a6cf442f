#pragma once

#include <QString>

#include "core/runtimes/radio_technology.h"

namespace tandrel::desktop {

// "FSQ", "AX1200" or "HX48"; any value other than 1 and 2 reads as FSQ.
QString radioTechnologyLabel(RadioTechnology technology);

}  // namespace tandrel::desktop
