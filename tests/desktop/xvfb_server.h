#pragma once

// Runs a command in a virtual X server of its own. xvfb-run -a takes the
// first display number whose lock file is free and the server claims it
// only later, so two test processes starting at once could pick the same
// number and the loser's program found no display. The script this starts
// lets the X server pick a free display itself (-displayfd).
//   child.start(xvfbProgram(), xvfbRunArguments("1600x900x24", {program, args...}));

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace keldrin::test {

inline QString xvfbProgram() { return QStringLiteral("sh"); }

// A program that found its fresh server refusing it says this and ends
// before it has touched anything; seen now and then on a loaded machine
// running many servers at once, with the server alive and taking other
// clients. Such a run says nothing of the program: it is run again on a
// new server, up to `kXServerTries` runs in all.
constexpr int kXServerTries = 3;
inline bool xDisplayRefused(const QString& output) {
  return output.contains(QLatin1String("could not connect to display"));
}
// Makes one run through `once`, which says whether that run was refused its
// display, and runs again while it was, up to `tries` runs.
template <typename Once>
void runUntilDisplayTaken(Once once, int tries = kXServerTries) {
  for (int attempt = 1; attempt <= tries; ++attempt) {
    if (!once()) return;
  }
}

inline QStringList xvfbRunArguments(const QString& screen, const QStringList& command) {
  return QStringList{qEnvironmentVariable("KELDRIN_SOURCE_DIR") + QStringLiteral("/tests/desktop/xvfb_own_display.sh"),
                     screen} +
         command;
}

}  // namespace keldrin::test
