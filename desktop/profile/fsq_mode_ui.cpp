#include "desktop/profile/fsq_mode_ui.h"

#include <QCoreApplication>

#include <cmath>

namespace tandrel::desktop {

namespace {

QString fsqModeText(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

QString fsqModeTr(const char* text) { return QCoreApplication::translate("QObject", text); }

}  // namespace

QString fsqModeKey() { return QStringLiteral("station/mode"); }

QString payloadCrcKey() { return QStringLiteral("station/payload_crc"); }

QString fsqModeLabel(FsqMode mode) { return fsqModeText(fsq_mode_info(mode).label); }

FsqMode savedFsqMode(const QSettings& settings) {
  const QByteArray label = settings.value(fsqModeKey()).toString().trimmed().toUtf8();
  if (const auto mode = fsq_mode_from_label(std::string_view(label.constData(), std::size_t(label.size())))) {
    return *mode;
  }
  bool ok = false;
  const int speed = settings.value(QStringLiteral("station/speed"), 1).toInt(&ok);
  if (ok && speed >= 0 && speed <= 3) {
    if (const auto mode = fsq_mode_for(static_cast<Speed>(speed), 1)) return *mode;
  }
  return FsqMode::fsq3;
}

void saveFsqMode(QSettings& settings, FsqMode mode) {
  const FsqModeInfo& info = fsq_mode_info(mode);
  settings.setValue(fsqModeKey(), fsqModeText(info.label));
  // Older versions read only the speed; they understand single-lane modes.
  if (info.single_lane) settings.setValue(QStringLiteral("station/speed"), static_cast<int>(info.speed));
}

bool savedPayloadCrc(const QSettings& settings) { return settings.value(payloadCrcKey(), false).toBool(); }

void savePayloadCrc(QSettings& settings, bool on) { settings.setValue(payloadCrcKey(), on); }

bool payloadCrcForMode(FsqMode mode, bool saved) { return fsq_mode_sends_payload_crc(mode, saved); }

QString fsqModeSummary(FsqMode mode) {
  const FsqModeInfo& info = fsq_mode_info(mode);
  const QString first = fsqModeTr("%1 Bd · %2 · %3")
                            .arg(QString::number(info.baud, 'f', 1), fsqModeText(info.width_text),
                                 fsqModeText(fsq_mode_channel_note(info.channel)));
  if (info.single_lane) return fsqModeTr("%1 · decodes on fldigi and FSQCall").arg(first);
  const auto single = fsq_mode_for(info.speed, 1);
  const QString sharing = info.whole_channel ? fsqModeTr("takes the whole channel (single slot)")
                                             : fsqModeTr("shares the channel");
  return fsqModeTr("%1 · Keldrin only · %2 · %3 dB less sensitive than %4")
      .arg(first, sharing, QString::number(10.0 * std::log10(double(info.lanes)), 'f', 1),
           fsqModeLabel(single.value_or(FsqMode::fsq3)));
}

}  // namespace tandrel::desktop
