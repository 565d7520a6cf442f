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

inline QStringList xvfbRunArguments(const QString& screen, const QStringList& command) {
  return QStringList{qEnvironmentVariable("KELDRIN_SOURCE_DIR") + QStringLiteral("/tests/desktop/xvfb_own_display.sh"),
                     screen} +
         command;
}

}  // namespace keldrin::test
