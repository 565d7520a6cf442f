// Diagnostic recording switched on and off from the hub (the recorder is
// made on first use and kept with everything it holds), and the bundle:
// its parts gathered on the GUI thread, saved on a thread of its own.

#include <QDateTime>
#include <QMetaObject>

#include <optional>
#include <vector>

#include "core/audio/portaudio_device.h"
#include "core/station/callsign.h"
#include "desktop/diagnostics/diagnostic_recorder.h"
#include "desktop/diagnostics/event_loop_watchdog.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/radio/channel_history_json.h"
#include "desktop/links/radio_technology.h"

namespace tandrel::desktop {

void EngineController::setDiagnosticRecording(bool on) {
  if (diagnosticRecorder) {
    if (diagnosticRecorder->enabled() == on) return;
    diagnosticRecorder->setEnabled(on);
    if (!on) {
      Q_EMIT diagnosticRecordingChanged(false);
      return;
    }
  } else {
    if (!on) return;
    diagnosticRecorder = std::make_unique<DiagnosticRecorder>();
    diagnosticRecorder->setEnabled(true);
  }
  diagnosticRecorder->note(QStringLiteral("recorder"), QStringLiteral("diagnostic recording enabled"));
  diagnosticRecorder->emphasis(rxEmphasisStateJson());
  Q_EMIT diagnosticRecordingChanged(true);
}

bool EngineController::diagnosticRecording() const { return diagnosticRecorder && diagnosticRecorder->enabled(); }

QString audioDeviceForBundle(int index, const QString& savedKey, const std::vector<platform::AudioDeviceInfo>& devices) {
  if (index == -1) return QStringLiteral("system default");
  if (index == -2) return QStringLiteral("none (receive only)");
  const platform::AudioDeviceInfo* found = nullptr;
  for (const auto& d : devices) {
    if (d.index == index) {
      found = &d;
      break;
    }
  }
  if (savedKey.isEmpty()) return found ? audioDeviceKey(*found) : QStringLiteral("device %1 (not found)").arg(index);
  if (found && audioDeviceKey(*found) == savedKey) return savedKey;
  return QStringLiteral("%1 (device %2 at Start; the device list has changed since)").arg(savedKey).arg(index);
}

namespace {

QString nothingRecorded() { return EngineController::tr("Nothing recorded yet — turn on diagnostic recording first."); }

QString padded(const char* label) { return QString::fromLatin1(label).leftJustified(17, QLatin1Char(' ')); }

}  // namespace

EngineController::DiagnosticBundleParts EngineController::diagnosticBundleParts() {
  DiagnosticBundleRows rows;
  DiagnosticBundleParts parts = gatherDiagnosticBundle(rows);
  parts.channelHistory = diagnosticBundleChannelHistory(rows);
  return parts;
}

QByteArray EngineController::diagnosticBundleChannelHistory(const DiagnosticBundleRows& rows) {
  if (rows.reader.path.isEmpty()) return channel_history_json_lines(rows.rows, rows.audioStartMs);
  const long long cutoff = rows.audioStartMs ? *rows.audioStartMs - 60000 : 0;
  return channel_history_json_lines(ChannelLog::loadAllOnOwnConnection(rows.reader, 2, cutoff), rows.audioStartMs);
}

EngineController::DiagnosticBundleParts EngineController::gatherDiagnosticBundle(DiagnosticBundleRows& rows) {
  DiagnosticBundleParts parts;
  rows = DiagnosticBundleRows{};
  if (!diagnosticRecorder) return parts;
  DiagnosticRecorder& r = *diagnosticRecorder;
  r.emphasis(rxEmphasisStateJson());
  drainHxReceiveAttempts();
  if (slowestUiRefresh.first) {
    r.note(QStringLiteral("ui-refresh"), QStringLiteral("slowest individual refresh: %1 at %2 ms")
                                             .arg(QString::fromLatin1(slowestUiRefresh.first))
                                             .arg(static_cast<double>(slowestUiRefresh.second) / 1000.0, 0, 'f', 1));
  }
  if (stallCount > 0) {
    const PumpStall& w = worstStall;
    r.note(QStringLiteral("pump"),
           QStringLiteral("%1 stalls over 60 ms; worst %2 ms (%3 ms inside the previous turn, %4 ms outside it); "
                          "slowest step there was %5 at %6 ms")
               .arg(stallCount)
               .arg(w.gapMs)
               .arg(w.insideMs)
               .arg(w.gapMs - w.insideMs)
               .arg(w.slowestSection ? QString::fromLatin1(w.slowestSection) : QStringLiteral("(none timed)"))
               .arg(w.slowestSectionMs));
  } else {
    r.note(QStringLiteral("pump"), QStringLiteral("no turn was more than 60 ms late"));
  }
  for (const watchdog::Offender& o : watchdog::offenders()) r.note(QStringLiteral("gui-stall"), watchdog::noteLine(o));
  r.note(QStringLiteral("rx-audio"), rxRecoveries != 0
                                         ? QStringLiteral("%1 automatic receive-audio restart(s)").arg(rxRecoveries)
                                         : QStringLiteral("no automatic receive-audio restarts"));

  const RadioConfig& c = radioConfig;
  const std::vector<platform::AudioDeviceInfo> devices = platform::list_audio_devices();
  QString emphasis = QStringLiteral("off");
  if (c.adaptiveRxEmphasis) {
    emphasis = QStringLiteral("adaptive");
  } else if (c.rxPreemphasis) {
    emphasis = QStringLiteral("manual (%1 Hz corner)").arg(c.rxPreemphasisCornerHz);
  }
  QString text = QStringLiteral("Keldrin diagnostic bundle\n");
  const auto line = [&text](const char* label, const QString& value) {
    text += padded(label) + value + QLatin1Char('\n');
  };
  line("version:", QStringLiteral("%1 (%2)").arg(QString::fromUtf8(version_string().data(),
                                                                   static_cast<qsizetype>(version_string().size())),
                                                QString::fromUtf8(git_commit().data(),
                                                                  static_cast<qsizetype>(git_commit().size()))));
  line("saved:", QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
  line("callsign:", localEndpoint().toUpper());
  line("technology:", radioTechnologyLabel(c.technology));
  line("device rate:", QStringLiteral("%1 Hz").arg(c.sampleRate));
  line("audio input:", audioDeviceForBundle(c.inputDevice, c.inputDeviceKey, devices));
  line("audio output:", audioDeviceForBundle(c.outputDevice, c.outputDeviceKey, devices));
  line("busy margin:", QStringLiteral("%1 dB").arg(QString::number(c.squelch, 'g', 15)));
  line("rx emphasis:", emphasis);
  line("net mode:", netMode ? QStringLiteral("ON") : QStringLiteral("off"));
  line("radio running:", running() ? QStringLiteral("yes") : QStringLiteral("no"));
  if (primaryKind() == 4 || impl_->companionHx48Runtime) {
    text += QStringLiteral("\n--- HX48 modem configuration (as applied) ---\n") + hx48ConfigurationText() +
            QLatin1Char('\n');
  }
  if (primaryKind() == 2 || impl_->companionAx1200Runtime) {
    text += QStringLiteral("\n--- AX1200 modem configuration (as applied) ---\n") + ax1200ConfigurationText() +
            QLatin1Char('\n');
  }
  parts.sessionText = text;

  if (channelLog) {
    const QDateTime start = r.windowStart();
    if (start.isValid()) rows.audioStartMs = start.toMSecsSinceEpoch();
    // Read by whoever saves, on a connection of its own; only a log that a
    // second connection would hold up is read here.
    rows.reader = channelLog->ownReader();
    if (rows.reader.path.isEmpty()) {
      const long long cutoff = rows.audioStartMs ? *rows.audioStartMs - 60000 : 0;
      rows.rows = channelLog->loadAll(2);
      std::erase_if(rows.rows, [cutoff](const ChannelLog::Entry& row) { return row.atMs < cutoff; });
    }
  }
  parts.hx48Summary = hx48SummaryJson();
  return parts;
}

QString EngineController::diagnosticBundleContents() const {
  const double seconds = diagnosticRecorder ? diagnosticRecorder->windowSeconds() : 0.0;
  const QString call = localEndpoint().toUpper();
  QStringList lines;
  lines << tr("The bundle will hold:")
        << tr("• up to 10 minutes of the receive audio (%1 s recorded now), which includes what this station sent;")
               .arg(QString::number(seconds, 'f', 0))
        << tr("• the text, sender and destination of every Channel row of the last 2 hours;")
        << tr("• the HX48 receive attempts, with the bytes of bodies that failed their check;")
        << tr("• this station's callsign (%1), the names of its sound cards and its radio settings.")
               .arg(call.isEmpty() ? tr("not set") : call)
        << QString()
        << tr("Nothing leaves this computer until you send the file yourself.");
  return lines.join(QLatin1Char('\n'));
}

QString EngineController::saveDiagnosticBundle(const QString& path) {
  if (!diagnosticRecorder) return nothingRecorded();
  const DiagnosticBundleParts parts = diagnosticBundleParts();
  return diagnosticRecorder->saveBundle(path, parts.sessionText, parts.channelHistory, parts.hx48Summary);
}

QString EngineController::saveDiagnosticBundleInBackground(const QString& path) {
  if (!diagnosticRecorder) return nothingRecorded();
  if (bundleSaving) return tr("A diagnostic bundle is still being saved. Try again when it is done.");
  if (bundleThread.joinable()) bundleThread.join();
  // What only the GUI thread may read is gathered here; the channel rows,
  // the costliest part of the gathering, are read and written by the save's
  // own thread.
  DiagnosticBundleRows rows;
  DiagnosticBundleParts parts = gatherDiagnosticBundle(rows);
  bundleSaving = true;
  DiagnosticRecorder* recorder = diagnosticRecorder.get();
  bundleThread = std::thread([this, recorder, path, parts = std::move(parts), rows = std::move(rows)] {
    const QByteArray channelHistory = diagnosticBundleChannelHistory(rows);
    const QString error = recorder->saveBundle(path, parts.sessionText, channelHistory, parts.hx48Summary);
    // The hub joins this thread before it goes, so the queued call finds it.
    QMetaObject::invokeMethod(
        this,
        [this, path, error] {
          bundleSaving = false;
          Q_EMIT diagnosticBundleSaved(path, error);
        },
        Qt::QueuedConnection);
  });
  return {};
}

}  // namespace tandrel::desktop
