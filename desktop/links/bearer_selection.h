#pragma once

// The operator's saved choice of radio back-end ("radio/provider_id"), kept
// in step with the older "radio/technology" and "ax1200/link_kind" keys, and
// the runtime the engine hub builds for a provider id.

#include <QSettings>
#include <QString>

#include "core/runtimes/bearer_ids.h"

namespace tandrel::desktop {

struct ProviderSelection {
  // The trimmed saved id when well-formed; empty otherwise.
  QString saved_id;
  // Always one the registry lists as selectable.
  QString provider_id;
  // No usable saved id: the effective one comes from the older keys.
  bool from_legacy = false;
  // The saved id is well-formed but cannot be chosen: the older keys decide.
  bool saved_unavailable = false;
};

struct RuntimeProduct {
  RuntimeProductKind kind = RuntimeProductKind::None;
  QString error;  // translated; empty unless kind is None
};

// Writes the id as given and, for an id with an older pair, that pair too.
void saveProviderSelection(QSettings& settings, const QString& provider_id);
ProviderSelection savedProviderSelection(const QSettings& settings);
// The waveform of the saved back-end when it names a known one; otherwise the
// older "radio/technology" key's.
RadioTechnology savedSelectionTechnology(const QSettings& settings);
RuntimeProduct runtime_product_for(const QString& provider_id);

}  // namespace tandrel::desktop
