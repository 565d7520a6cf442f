/*
 * Words the state of the background HX48 decode queue for display, from nothing but the pending
 * count passed in.
 */
#include "desktop/engine/radio/hx48_recovery_status.h"

#include <QCoreApplication>

namespace tandrel::desktop {

namespace {

// All texts share one translation context, so changing its name would detach the existing
// translations. Without a matching translation Qt returns the text given here.
QString recoveryTr(const char* text) { return QCoreApplication::translate("Hx48RecoveryStatus", text); }

}  // namespace

QString hx48_recovery_summary_segment(std::uint64_t pending) {
  // An empty string lets the caller append the result unconditionally.
  if (pending == 0) return {};
  return recoveryTr(" · recovering %1").arg(pending);
}

Hx48RecoveryStatusLabel hx48_recovery_status(std::optional<std::uint64_t> pending) {
  // No value means there is no receiver to ask, which differs from a receiver with zero frames
  // pending.
  if (!pending) return {QStringLiteral("—"), QString()};
  if (*pending == 0) return {recoveryTr("Idle"), QStringLiteral("#8a97a5")};
  // One frame has its own text because the general one is worded in the plural.
  if (*pending == 1) return {recoveryTr("Recovering 1 frame…"), QStringLiteral("#e0a23c")};
  return {recoveryTr("Recovering %1 frames…").arg(*pending), QStringLiteral("#e0a23c")};
}

QString hx48_recovery_tooltip() {
  return recoveryTr("A HX48 frame that failed its first decode gets a second, slower try in the background, which can take "
            "several seconds. While this reads Recovering, that frame may still arrive late — even after you have "
            "transmitted. Nothing waits on it: you can transmit as usual.");
}

}  // namespace tandrel::desktop
