#pragma once

// Which rig control program the station talks to and the rig as last read,
// as plain values: a page that shows them needs no rig service's header.

#include <QString>

#include <cstdint>

#include "core/rig/rig_controller.h"

namespace tandrel::desktop {

enum class RigBackend : std::int32_t { none = 0, flrig = 1, rigctld = 2 };

std::uint16_t defaultRigPort(RigBackend backend);

struct RigLinkConfig {
  RigBackend backend = RigBackend::none;
  QString host = QStringLiteral("127.0.0.1");
  std::uint16_t port = 0;
  std::int32_t poll_ms = 1000;
  bool poll_while_tx = false;
};

struct RigSnapshot {
  RigState state;
  RigCapabilities capabilities;
  QString description;
  bool active = false;
};

bool rigSnapshotsEqual(const RigSnapshot& a, const RigSnapshot& b);

}  // namespace tandrel::desktop
