// The desktop's readers of what another run or another program wrote: the
// profile's settings file, the JSON inside it, the JSON-lines stores, the
// evidence JSON of the channel log's rows, the update check's reply, an echo
// request from the air, a Bluetooth UUID and the serial-port listing's
// texts. The first byte picks the reader, the rest is what it reads.
//
// Nothing may crash or hang, and what a reader accepts must survive being
// written back and read again where the pair is meant to agree.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "desktop/diagnostics/update_check.h"
#include "desktop/links/ble_kiss_client.h"
#include "desktop/links/serial_ports.h"
#include "desktop/pages/band_claim.h"
#include "desktop/pages/file_settings.h"
#include "desktop/engine/mail_ask_interval.h"
#include "desktop/profile/airtime_settings.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/profile/station_style.h"
#include "desktop/stores/channel_log_evidence.h"
#include "desktop/stores/json_lines.h"
#include "desktop/stores/known_callsign_settings.h"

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
  (void)local_identity_from_json(text);
  (void)parse_u64(text);
}

void readers_update_reply(const QByteArray& bytes) {
  (void)judgeUpdateReply(bytes, QStringLiteral("1.4.2"));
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
    default:
      readers_serial_text(bytes);
      break;
  }
  return 0;
}
