#pragma once

// Arguments for xvfb-run. Its -a takes the first display number whose lock
// file is free, from 99 up, and the server claims it only later: two test
// processes starting at once can pick the same number, and the loser's
// program then finds no display. Each process starts its search at a
// number of its own (its tests run one at a time); a test that runs two
// servers at once gives the second `own` 1 (up to 3), a number of its own
// within the process's.

#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace keldrin::test {

inline QStringList xvfbRunArguments(const QString& screen, const QStringList& command, int own = 0) {
  const qint64 first = 100 + (QCoreApplication::applicationPid() % 5000) * 4 + own;
  return QStringList{QStringLiteral("-a"), QStringLiteral("-n"), QString::number(first), QStringLiteral("-s"),
                     QStringLiteral("-screen 0 ") + screen} +
         command;
}

}  // namespace keldrin::test
