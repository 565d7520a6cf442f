/*
 * Builds the table of radio providers once and answers lookups from it. buildBearerRegistry fills
 * seven rows through two small helpers, then marks the rows that cannot be chosen and gives them a
 * note saying why. Every lookup goes through bearer_registry, so labels, capabilities and
 * availability stay as they were at the first call.
 */
#include "desktop/links/bearer_registry.h"

#include <QCoreApplication>

#include "desktop/links/radio_technology.h"

namespace tandrel::desktop {

namespace {

// Translations are looked up by this context name together with the source text, so renaming
// "Bearers" would lose the existing ones.
QString bearersTr(const char* text) { return QCoreApplication::translate("Bearers", text); }

// Sets what all rows share, the three service flags and the valid mark; the arguments carry what
// differs.
BearerCapabilities bearerCapabilities(std::uint64_t maxFrameBytes, std::array<std::uint32_t, 3> levels,
                                      bool binaryFrames, bool extendedWaveform) {
  BearerCapabilities c;
  c.max_frame_bytes = maxFrameBytes;
  c.service_flags = {true, true, true};
  c.native_levels = levels;
  c.binary_frames = binaryFrames;
  c.extended_waveform = extendedWaveform;
  c.valid = true;
  return c;
}

// Leaves availability and note at their defaults, Available and empty. A row that cannot be chosen
// has to be changed after this call, before it goes into the table.
BearerDescriptor bearerRow(const char* id, QString label, QString group, std::uint32_t providerClass,
                           std::uint32_t linkProtocol, std::uint32_t waveform, BearerCapabilities capabilities,
                           std::array<bool, 7> rowFlags) {
  BearerDescriptor d;
  d.provider_id = QString::fromLatin1(id);
  d.label = std::move(label);
  d.group = std::move(group);
  d.provider_class = providerClass;
  d.link_protocol = linkProtocol;
  d.waveform = waveform;
  d.capabilities = capabilities;
  d.row_flags = rowFlags;
  return d;
}

std::vector<BearerDescriptor> buildBearerRegistry() {
  const QString builtIn = bearersTr("Built-in");
  const QString external = bearersTr("External TNC");
  const std::array<bool, 7> kissFlags{false, false, false, false, true, false, false};
  // One set of capabilities for the four KISS rows, whose native levels are all 0, unlike those of
  // the built-in modems.
  const BearerCapabilities kiss = bearerCapabilities(384, {0, 0, 0}, true, false);
  std::vector<BearerDescriptor> rows;
  rows.push_back(bearerRow(kProviderNativeFsq, bearersTr("FSQ++"), builtIn, 0, 0, 1,
                           bearerCapabilities(0, {2, 2, 1}, false, false), {true, true, true, true, true, true, false}));
  rows.push_back(bearerRow(kProviderNativeAx1200, bearersTr("AX1200"), builtIn, 0, 0, 2,
                           bearerCapabilities(384, {2, 2, 1}, true, false),
                           {true, true, true, true, true, false, false}));
  rows.push_back(bearerRow(kProviderNativeHx48, bearersTr("HX48"), builtIn, 0, 0, 3,
                           bearerCapabilities(384, {2, 2, 1}, true, true), {true, true, true, true, true, false, false}));
  BearerDescriptor managed = bearerRow(kProviderManagedDirewolf, bearersTr("Dire Wolf (managed)"),
                                       bearersTr("Managed desktop"), 1, 1, 2, kiss, kissFlags);
  // The row stays in the table although it cannot be chosen, so that find_bearer still finds it
  // and its note can be shown as the reason.
  managed.availability = BearerAvailability::Reserved;
  managed.note = bearersTr(
      "Managed Dire Wolf is reserved until its process-containment and distribution review completes.");
  rows.push_back(std::move(managed));
  BearerDescriptor ble = bearerRow(kProviderKissBle, ax25_link_kind_label(Ax25LinkKind::BluetoothKiss), external, 2,
                                   1, 2, kiss, kissFlags);
  // Asked once, while the table is built. Without Bluetooth the row is kept and marked, so a saved
  // choice of it is still recognised instead of counting as unknown.
  if (!ax25_link_kind_available(Ax25LinkKind::BluetoothKiss)) {
    ble.availability = BearerAvailability::NotInThisBuild;
    ble.note = bearersTr("This build was compiled without Bluetooth support.");
  }
  rows.push_back(std::move(ble));
  rows.push_back(bearerRow(kProviderKissSerial, ax25_link_kind_label(Ax25LinkKind::SerialKiss), external, 2, 1, 2,
                           kiss, kissFlags));
  rows.push_back(bearerRow(kProviderKissTcp, ax25_link_kind_label(Ax25LinkKind::NetworkKiss), external, 2, 1, 2,
                           kiss, kissFlags));
  return rows;
}

}  // namespace

const std::vector<BearerDescriptor>& bearer_registry() {
  // A function-local static: concurrent first callers see one built table.
  static const std::vector<BearerDescriptor> registry = buildBearerRegistry();
  return registry;
}

const BearerDescriptor* find_bearer(const QString& provider_id) {
  for (const BearerDescriptor& row : bearer_registry()) {
    // The loop variable must remain a reference: the returned pointer refers to the table's own
    // row. The table is const and never grows once built, so the pointer stays good.
    if (row.provider_id == provider_id) return &row;
  }
  return nullptr;
}

// False for an unknown id as well as for a reserved row or one not in this build. Use find_bearer
// where the difference matters.
bool provider_selectable(const QString& provider_id) {
  const BearerDescriptor* row = find_bearer(provider_id);
  return row != nullptr && row->availability == BearerAvailability::Available;
}

bool hx48_selectable() { return provider_selectable(QString::fromLatin1(kProviderNativeHx48)); }

}  // namespace tandrel::desktop
