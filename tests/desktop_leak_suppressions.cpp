// Linked into every desktop test executable. What the leak checker counts at
// exit that is none of ours: fontconfig's pattern caches once a widget has
// matched fonts, libdbus's session connection that the xcb platform opens,
// and what ALSA's, PulseAudio's and PortAudio's device probing keeps once a
// radio has started on the sound layer.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libasound.so\nleak:libpulse\nleak:libportaudio.so\n";
}
