#pragma once

#include <QString>

namespace tandrel::desktop {

// "station/onboarding_version": written by the first-run wizard when the
// operator finishes it; missing reads as 0.
QString onboarding_version_key();

}  // namespace tandrel::desktop
