/*
 * Redirects the messages of ALSA and JACK into a Qt logging category by installing callbacks
 * through each library's own setter. The setters are looked up at run time with dlsym, so this
 * code needs neither library at link time, and a missing library or symbol just skips that step.
 */
#include "desktop/app/sound_library_messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>

namespace tandrel::desktop {

Q_LOGGING_CATEGORY(lcSoundLibraries, "keldrin.sound", QtInfoMsg)

namespace {

// The libraries' handler types, as their headers declare them.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err, const char* fmt, ...);
using AlsaSetErrorHandler = int (*)(AlsaErrorHandler);
using AlsaStrerror = const char* (*)(int);
using JackMessageFunction = void (*)(const char*);
using JackSetMessageFunction = void (*)(JackMessageFunction);

// Filled in before the ALSA handler is installed, since the handler reads it; stays null when the
// symbol is not found.
AlsaStrerror g_alsa_strerror = nullptr;

extern "C" void soundLibrariesAlsaMessage(const char* file, int line, const char* function, int err, const char* fmt,
                                          ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  // Cuts a message longer than 1023 characters and still terminates it.
  std::vsnprintf(text, sizeof text, fmt ? fmt : "", args);
  va_end(args);
  // Only a nonzero code adds a reason: -2 appends ": No such file or directory", 0 appends
  // nothing.
  const char* reason = err != 0 && g_alsa_strerror ? g_alsa_strerror(err) : nullptr;
  qCDebug(lcSoundLibraries, "ALSA lib %s:%d:(%s) %s%s%s", file ? file : "?", line, function ? function : "?", text,
          reason ? ": " : "", reason ? reason : "");
}

extern "C" void soundLibrariesJackMessage(const char* text) {
  qCDebug(lcSoundLibraries, "JACK: %s", text ? text : "");
}

// A handle of a library already in the process, never one loaded here.
void* loadedLibrary(const char* name) { return ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD); }

}  // namespace

void routeSoundLibraryMessages() {
  if (void* alsa = loadedLibrary("libasound.so.2")) {
    g_alsa_strerror = reinterpret_cast<AlsaStrerror>(::dlsym(alsa, "snd_strerror"));
    if (auto set = reinterpret_cast<AlsaSetErrorHandler>(::dlsym(alsa, "snd_lib_error_set_handler")))
      set(soundLibrariesAlsaMessage);
  }
  if (void* jack = loadedLibrary("libjack.so.0")) {
    // Each setter is looked up by itself, so one that is absent does not keep the other from being
    // set.
    for (const char* setter : {"jack_set_error_function", "jack_set_info_function"}) {
      if (auto set = reinterpret_cast<JackSetMessageFunction>(::dlsym(jack, setter))) set(soundLibrariesJackMessage);
    }
  }
}

}  // namespace tandrel::desktop
