/*
 * Builds one settings key as a QString from a compile-time literal.
 */
#include "desktop/pages/onboarding_plan.h"

namespace tandrel::desktop {

QString onboarding_version_key() { return QStringLiteral("station/onboarding_version"); }

}  // namespace tandrel::desktop
