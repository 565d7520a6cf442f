#pragma once

// The programs an operator opens a diagnostic bundle with: unzip, Python's
// zipfile, wave and json modules, and sox. A test that needs one skips,
// naming it, when it is not installed; `scripts/setup.sh test` installs them.

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace keldrin::test {

// Empty when every program is on the PATH; else the sentence a skip gives.
inline QString missingOutsideTools(const QStringList& programs) {
  QStringList missing;
  for (const QString& program : programs) {
    if (QStandardPaths::findExecutable(program).isEmpty()) missing << program;
  }
  if (missing.isEmpty()) return {};
  return QStringLiteral("not installed: %1 (scripts/setup.sh test installs it)").arg(missing.join(QStringLiteral(", ")));
}

// Skips the calling test, naming what is missing, unless every program is there.
#define KELDRIN_SKIP_WITHOUT_OUTSIDE_TOOLS(...)                                            \
  do {                                                                                    \
    const QString keldrinMissingTools = keldrin::test::missingOutsideTools({__VA_ARGS__}); \
    if (!keldrinMissingTools.isEmpty()) GTEST_SKIP() << keldrinMissingTools.toStdString(); \
  } while (false)

struct OutsideToolRun {
  int exitCode = -1;
  QByteArray out;
  QByteArray err;
};

inline OutsideToolRun runOutsideTool(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  OutsideToolRun run;
  if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
    process.kill();
    process.waitForFinished(5000);
    run.err = program.toUtf8() + " did not finish";
    return run;
  }
  run.exitCode = process.exitCode();
  run.out = process.readAllStandardOutput();
  run.err = process.readAllStandardError();
  return run;
}

// Python's reading of a bundle: every member's CRC; the member names in
// order ("members a,b,..."); every row of a .jsonl member one JSON object,
// parsed strictly (no NaN or Infinity, no key twice, a line feed after every
// row), "rows <name> <count>"; a .json member the same; every .wav member
// opened by the wave module, "wav <name> <channels> <bits> <rate> <frames>",
// and extracted into `wavFolder` for other programs. Any failure ends it
// with a non-zero status and the reason on standard error.
inline OutsideToolRun pythonReadsBundle(const QString& zipPath, const QString& wavFolder) {
  static const char* const kScript = R"(
import io, json, sys, wave, zipfile

def refuse(word):
    raise ValueError('not JSON: ' + word)

def unique(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError('a key twice')
    return dict(pairs)

def strict(text):
    return json.loads(text, parse_constant=refuse, object_pairs_hook=unique)

z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
if bad is not None:
    sys.exit('bad CRC: ' + bad)
print('members ' + ','.join(z.namelist()))
for name in z.namelist():
    data = z.read(name)
    if name.endswith('.jsonl'):
        text = data.decode('utf-8')
        if text and not text.endswith('\n'):
            sys.exit(name + ': the last row has no line feed')
        rows = text.split('\n')[:-1] if text else []
        for number, row in enumerate(rows, 1):
            try:
                if not isinstance(strict(row), dict):
                    raise ValueError('not an object')
            except ValueError as e:
                sys.exit('%s line %d: %s: %s' % (name, number, e, row))
        print('rows %s %d' % (name, len(rows)))
    elif name.endswith('.json'):
        try:
            strict(data.decode('utf-8'))
        except ValueError as e:
            sys.exit('%s: %s' % (name, e))
        print('rows %s 1' % name)
    elif name.endswith('.wav'):
        w = wave.open(io.BytesIO(data))
        print('wav %s %d %d %d %d' % (name, w.getnchannels(), 8 * w.getsampwidth(), w.getframerate(), w.getnframes()))
        z.extract(name, sys.argv[2])
)";
  return runOutsideTool(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(kScript), zipPath, wavFolder});
}

// `sox --i` of a file as its fields ("Channels" -> "1", "Sample Rate" ->
// "48000", ...); empty when sox cannot read it.
inline QMap<QString, QString> soxInfo(const QString& path) {
  const OutsideToolRun run = runOutsideTool(QStringLiteral("sox"), {QStringLiteral("--i"), path});
  QMap<QString, QString> fields;
  if (run.exitCode != 0) return fields;
  for (const QString& line : QString::fromUtf8(run.out).split(QLatin1Char('\n'))) {
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (colon > 0) fields.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
  }
  return fields;
}

}  // namespace keldrin::test
