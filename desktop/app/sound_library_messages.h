#pragma once

#include <QLoggingCategory>

namespace tandrel::desktop {

// The sound libraries' own messages: debug level, off unless asked for with
// QT_LOGGING_RULES="keldrin.sound.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcSoundLibraries)

// Sends what ALSA and JACK print while PortAudio probes for devices (the
// "ALSA lib ..." lines of absent cards, "jack server is not running") to
// lcSoundLibraries instead of the terminal. Reaches the libraries only when
// they are already loaded (PortAudio links them); otherwise does nothing.
// Call once, before the first probe.
void routeSoundLibraryMessages();

}  // namespace tandrel::desktop
