#pragma once

// Short labels of the waveform and speed traffic used ("FSQ-6", "AX1200",
// "HX48-FM 2400/F0"), for rows of mail, file transfers and the HX48 channel
// log. The hub's own choices of label are members of EngineController.

#include <QString>

#include "core/fsq/fsq_engine.h"
#include "core/hx48/receive_source.h"

namespace tandrel::desktop {

// "FSQ", "AX1200" or "HX48"; empty for any other value.
QString waveform_label(ReceiveSource source);
// The FSQ speed the engine transmits with: that of the head on slot 0;
// empty when it has none.
QString fsq_send_profile_label(const FsqEngine& engine);

}  // namespace tandrel::desktop
