// The desktop's readers of what another run or another program wrote: the
// profile's settings file, the JSON inside it, the JSON-lines stores, the
// evidence JSON of the channel log's rows, the update check's reply, an echo
// request from the air, a Bluetooth UUID, the serial-port listing's texts and
// the kernel's files it reads them from. The first byte picks the reader, the
// rest is what it reads.
//
// Nothing may crash or hang, and what a reader accepts must survive being
// written back and read again where the pair is meant to agree.

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include <string>

#include "desktop/diagnostics/update_check.h"
#include "desktop/engine/services/mail_ask_interval.h"
#include "desktop/links/ble_kiss_client.h"
#include "desktop/links/serial_ports.h"
#include "desktop/pages/common/band_claim.h"
#include "desktop/pages/common/file_settings.h"
#include "desktop/profile/airtime_settings.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/profile/station_style.h"
#include "desktop/stores/channel_log/channel_log.h"
#include "desktop/stores/channel_log/channel_log_evidence.h"
#include "desktop/stores/json_lines.h"
#include "desktop/stores/memory/known_callsign_settings.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;
using namespace tandrel::desktop::channel_evidence;

// One folder for the run; each input's file is written over the last one.
const QString& readers_folder() {
  static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/keldrin-fuzz-readers-XXXXXX"));
  static const QString path = dir.path();
  return path;
}

QString readers_file(const QString& name, const QByteArray& bytes) {
  const QString path = readers_folder() + QLatin1Char('/') + name;
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
  return path;
}

void readers_settings(const QByteArray& bytes) {
  QSettings settings(readers_file(QStringLiteral("profile.ini"), bytes), QSettings::IniFormat);
  SettingsValueNotes notes;
  (void)loadFileSettings(settings, &notes);
  (void)settingsValueNotesText(notes);
  (void)loadSubscribedGroups(settings);
  (void)loadDefaultChatVerified(settings);
  (void)loadMailAskInterval(settings);
  (void)loadBandClaim(settings);
  (void)loadAirtimeSettings(settings);
  (void)loadEchoSettings(settings);
  (void)loadRelaySettings(settings);
  (void)loadStationStyleKeys(settings, true);
  (void)loadStationStyleKeys(settings, false);
  (void)loadUpdateCheckEnabled(settings);
  (void)updateQuestionAnswered(settings);
  const std::vector<KnownCallsignEntry> known = loadKnownCallsignEntries(settings);
  // Written back in the value's own form, the entries read the same.
  if (knownCallsignEntriesFromValue(knownCallsignValue(known)) != known) __builtin_trap();
}

void readers_json_lines(const QByteArray& bytes) {
  const QString path = readers_file(QStringLiteral("store.jsonl"), bytes);
  const auto objects = jsonlines::read(path);
  if (!objects) return;
  for (const QJsonObject& object : *objects) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      (void)jsonlines::truncated(it.value());
      (void)jsonlines::wholeInt32(it.value());
      (void)jsonlines::text(it.value());
      (void)channel_evidence::read_u64(object, it.key().toUtf8().constData());
    }
    (void)jsonlines::compact(object);
  }
}

void readers_evidence(const QByteArray& bytes) {
  const QString text = QString::fromUtf8(bytes);
  if (const auto observation = observation_from_json(text)) (void)observation_json(*observation);
  if (const auto packet = packet_from_json(text)) (void)packet_json(*packet);
  if (const auto note = local_note_from_json(text)) (void)local_note_json(*note);
  const QString identity = local_identity_from_json(text);
  if (!identity.isEmpty()) (void)local_identity_json(identity);
  (void)parse_u64(text);
  // A row's evidence as the channel log reads it back, and written again.
  ChannelLog::Entry entry;
  read_entry_evidence(text, entry);
  ChannelLog::Entry again;
  read_entry_evidence(entry_evidence_json(entry), again);
  if (again.observation.has_value() != entry.observation.has_value() ||
      again.packet.has_value() != entry.packet.has_value()) {
    __builtin_trap();
  }
}

void readers_update_reply(const QByteArray& bytes) {
  const UpdateResult result = judgeUpdateReply(bytes, QStringLiteral("1.4.2"));
  // The judged reply is kept in the settings and shown from there.
  {
    QSettings settings(readers_file(QStringLiteral("update.ini"), {}), QSettings::IniFormat);
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1767000000000, Qt::UTC);
    saveUpdateCheckEnabled(settings, true);
    (void)decideUpdateCheck(settings, now, false);
    recordUpdateCheckStarted(settings, now);
    recordUpdateCheckResult(settings, result);
    (void)updateCheckActive(settings);
    (void)lastUpdateCheckTime(settings);
    (void)updateStatusText(settings, now);
    (void)updateStatusText(settings, now.addDays(40));
    (void)decideUpdateCheck(settings, now.addDays(40), false);
    if (result.outcome == UpdateOutcome::UpdateAvailable) {
      (void)updateAvailableText(result.latestVersion, QStringLiteral("1.4.2"));
    }
  }
  const QString text = QString::fromUtf8(bytes);
  if (const auto version = parseReleaseVersion(text)) {
    const QString again = QString::number(version->major) + QLatin1Char('.') +
                          QString::number(version->minor) + QLatin1Char('.') +
                          QString::number(version->patch);
    if (parseReleaseVersion(again) != version) __builtin_trap();
  }
  (void)isNewerVersion(text, QStringLiteral("1.4.2"));
}

void readers_echo(std::uint8_t how, const QByteArray& bytes) {
  const DirectedCommand command = (how & 1) != 0 ? DirectedCommand::DelayedRepeat : DirectedCommand::Repeat;
  const EchoAsk ask = readEchoAsk(command, bytes);
  if (!ask.valid) return;
  (void)fsqEchoBody(ask, (how & 2) != 0);
  (void)echoRowFromArgument(echoActionArgument(ask));
}

void readers_ble_uuid(const QByteArray& bytes) {
  BleUuid uuid;
  (void)ble_parse_uuid(bytes.toStdString(), uuid);
}

void readers_serial_text(const QByteArray& bytes) {
  const QString text = QString::fromUtf8(bytes);
  (void)serial_port_direction_from_instance_id(text);
  (void)serial_port_number(text);
  (void)serial_port_is_bluetooth(text, text);
  const int half = static_cast<int>(text.size() / 2);
  (void)serial_port_is_bluetooth(text.left(half), text.mid(half));
}

// NUL-separated: a tty's name, its USB product and maker, an RFCOMM port's
// address and the port saved in the settings, laid out as the kernel's
// folders list them.
void readers_serial_listing(const QByteArray& bytes) {
  const QList<QByteArray> parts = bytes.split('\0');
  const auto part = [&](int i) { return i < parts.size() ? parts[i] : QByteArray(); };
  QString tty;
  for (const char c : part(0)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) tty += QLatin1Char(c);
  }
  if (tty.isEmpty()) return;
  const QTemporaryDir dir(readers_folder() + QStringLiteral("/sys-XXXXXX"));
  const QString sys = dir.path();
  const QString usb = sys + QStringLiteral("/devices/usb1/1-1");
  const QString device = usb + QStringLiteral("/1-1:1.0/") + tty;
  QDir().mkpath(device);
  QDir().mkpath(sys + QStringLiteral("/class/tty/") + tty);
  QFile::link(device, sys + QStringLiteral("/class/tty/") + tty + QStringLiteral("/device"));
  const auto put = [](const QString& path, const QByteArray& text) {
    QFile file(path);
    if (!text.isEmpty() && file.open(QIODevice::WriteOnly)) file.write(text);
  };
  put(usb + QStringLiteral("/product"), part(1));
  put(usb + QStringLiteral("/manufacturer"), part(2));
  put(sys + QStringLiteral("/class/tty/") + tty + QStringLiteral("/address"), part(3));
  const std::vector<std::string> names = {"/dev/" + tty.toStdString(), "/dev/rfcomm0", "/dev/ttyS0"};
  const std::vector<SerialPortChoice> choices =
      list_serial_port_choices(names, sys, sys + QStringLiteral("/by-id"));
  if (choices.size() != names.size()) __builtin_trap();
  for (const SerialPortChoice& choice : choices) (void)serial_port_direction_label(choice.direction);
  const int chosen = default_serial_kiss_port(choices, QString::fromUtf8(part(4)));
  if (chosen < -1 || chosen >= static_cast<int>(choices.size())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int argc = 1;
  static char name[] = "fuzz_stored_readers";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  if (size == 0) return 0;
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  switch (data[0] & 0x07) {
    case 0:
      readers_settings(bytes);
      break;
    case 1:
      readers_json_lines(bytes);
      break;
    case 2:
      readers_evidence(bytes);
      break;
    case 3:
      readers_update_reply(bytes);
      break;
    case 4:
      readers_echo(data[0] >> 3, bytes);
      break;
    case 5:
      readers_ble_uuid(bytes);
      break;
    case 6:
      readers_serial_text(bytes);
      break;
    default:
      readers_serial_listing(bytes);
      break;
  }
  return 0;
}
