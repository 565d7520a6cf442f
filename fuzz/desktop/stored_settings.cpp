// The desktop's readers of a settings file another run, another build or a
// hand edit left behind: the profile's "tandrel.ini" (the settings pages'
// values, the known callsigns' JSON inside it, relay, echo, airtime, file,
// band and station-style keys, the station's identity, the receive emphasis
// records, the chats' standing routes and the group lists) and the profiles'
// registry ("profiles.ini"). An even first byte reads the rest as a profile's
// settings file, an odd one as the registry.
//
// Each input gets a folder of its own. Nothing may crash or hang, and what a
// reader makes of a file must read the same once written back.

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "desktop/diagnostics/update_check.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/radio/rx_emphasis.h"
#include "desktop/engine/services/mail_ask_interval.h"
#include "desktop/pages/chats/route_store.h"
#include "desktop/pages/common/band_claim.h"
#include "desktop/pages/common/file_settings.h"
#include "desktop/profile/airtime_settings.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/profile/settings_readers.h"
#include "desktop/profile/station_identity.h"
#include "desktop/profile/station_style.h"
#include "desktop/stores/memory/known_callsign_settings.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;

void settings_same(bool same) {
  if (!same) __builtin_trap();
}

QString settings_file(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.path() + QLatin1Char('/') + name;
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
  return path;
}

// The receive path the seeds' emphasis record was stored under.
RxEmphasisPath settings_rx_path() {
  RxEmphasisPath path;
  path.identity = QStringLiteral("ALSA/USB Audio CODEC");
  path.rxProfile = RxProfile::Balanced;
  path.sampleRateHz = 48000;
  return path;
}

// Reads every value the pages and the hub read, writes each back to a second
// file as its own writer does and reads that again.
void settings_profile(const QTemporaryDir& dir, const QByteArray& bytes) {
  QSettings settings(settings_file(dir, QStringLiteral("tandrel.ini"), bytes), QSettings::IniFormat);
  QSettings again(dir.path() + QStringLiteral("/again.ini"), QSettings::IniFormat);

  SettingsValueNotes notes;
  const FileSettings files = loadFileSettings(settings, &notes);
  (void)readSettingWord(settings, QStringLiteral("station/style"), QStringLiteral("home"),
                        {QStringLiteral("home"), QStringLiteral("relay"), QStringLiteral("quiet")}, &notes);
  (void)settingsValueNotesText(notes);
  (void)loadSubscribedGroups(settings);
  (void)loadDefaultChatVerified(settings);
  saveFileSettings(again, files);
  SettingsValueNotes againNotes;
  (void)loadFileSettings(again, &againNotes);
  settings_same(againNotes.empty());

  const int interval = loadMailAskInterval(settings);
  saveMailAskInterval(again, interval);
  settings_same(loadMailAskInterval(again) == interval);
  const BandClaim claim = loadBandClaim(settings);
  saveBandClaim(again, claim);
  settings_same(loadBandClaim(again) == claim);
  const AirtimeSettings airtime = loadAirtimeSettings(settings);
  saveAirtimeSettings(again, airtime);
  settings_same(loadAirtimeSettings(again) == airtime);
  const EchoSettings echo = loadEchoSettings(settings);
  (void)echoOptionsFor(echo);
  saveEchoSettings(again, echo);
  settings_same(loadEchoSettings(again) == echo);
  (void)isExistingRelayProfile(settings);
  const RelaySettings relay = loadRelaySettings(settings);
  (void)legacyRelayMirror(relay);
  saveRelaySettings(again, relay);
  settings_same(loadRelaySettings(again) == relay);
  migrateRelaySettings(again);
  for (const bool hx48 : {false, true}) {
    const StationStyleKeys keys = loadStationStyleKeys(settings, hx48);
    const StationStyleMatch match = matchStationStyle(keys);
    (void)stationStyleSelectorText(match);
    (void)stationStyleDifferences(keys, stationStyleKeys(StationStyle::Community));
    writeStationStyleKeys(again, keys, hx48);
    (void)loadStationStyleKeys(again, hx48);
  }
  (void)loadUpdateCheckEnabled(settings);
  (void)updateQuestionAnswered(settings);
  (void)lastUpdateCheckTime(settings);
  (void)updateStatusText(settings, QDateTime::fromMSecsSinceEpoch(1767000000000));

  const std::vector<KnownCallsignEntry> known = loadKnownCallsignEntries(settings);
  settings_same(knownCallsignEntriesFromValue(knownCallsignValue(known)) == known);
  saveKnownCallsignEntries(again, known);
  settings_same(loadKnownCallsignEntries(again) == known);

  const StationIdentity identity = load_station_identity(settings);
  (void)describe_station_identity_problem(validate_station_identity(identity));
  for (const RadioTechnology technology : kWaveforms) (void)identity.identityFor(technology);
  save_station_identity(again, identity);
  (void)load_station_identity(again);

  const RxEmphasisPath path = settings_rx_path();
  const auto record = load_rx_emphasis_record(settings, path);
  for (const bool adaptive : {false, true}) {
    (void)rx_emphasis_seed_source_name(rx_emphasis_seed_decision(path, adaptive, record.has_value(),
                                                                 record.value_or(RxEmphasisRecord{}), 1767000000));
  }
  if (record) {
    store_rx_emphasis_record(again, path, *record);
    const auto stored = load_rx_emphasis_record(again, path);
    settings_same(stored && stored->windows == record->windows && stored->updatedAt == record->updatedAt);
    forget_rx_emphasis_records(again);
    settings_same(!load_rx_emphasis_record(again, path));
  }

  const QStringList own{QStringLiteral("k1abc"), QStringLiteral("k1abc-7"), QStringLiteral("k1abc")};
  const ChatRouteTable routes = decode_chat_routes(settings.value(QStringLiteral("chats/routes")).toStringList(), own);
  settings_same(decode_chat_routes(encode_chat_routes(routes), own) == routes);
  const LocalOnlyTable localOnly =
      decode_chat_local_only(settings.value(QStringLiteral("chats/local_only")).toStringList());
  settings_same(decode_chat_local_only(encode_chat_local_only(localOnly)) == localOnly);
  (void)local_only_by_peer(localOnly);
  for (auto it = localOnly.begin(); it != localOnly.end(); ++it) {
    (void)local_only_for_send(it.value());
    (void)effective_local_only(it.value(), true);
  }
  for (auto it = routes.begin(); it != routes.end(); ++it) {
    (void)route_valid_on(it.value(), it.key().waveform);
    (void)route_waveform_word(it.key().waveform);
  }

  for (const char* key : {"ax1200/groups", "fsq/groups"}) {
    const std::vector<std::string> groups = parseAxGroups(settings.value(QLatin1String(key)).toString());
    QStringList joined;
    for (const std::string& group : groups) joined << QString::fromStdString(group);
    settings_same(parseAxGroups(joined.join(QLatin1Char(','))) == groups);
  }

  QString warning;
  if (refuseUnreadableCallsign(settings, &warning)) settings_same(!warning.isEmpty());
}

// The registry as another run left it, then what the operator does with it.
void settings_registry(const QTemporaryDir& dir, const QByteArray& bytes) {
  settings_file(dir, QStringLiteral("profiles.ini"), bytes);
  paths::setRootDir(dir.path());
  profiles::resetForTesting();
  profiles::setRegistryLockWaitForTesting(0);
  QString error;
  if (!profiles::initialize({}, &error)) {
    profiles::resetForTesting();
    return;
  }
  const std::vector<tandrel::desktop::Profile> all = profiles::all();
  settings_same(!all.empty() && profiles::exists(profiles::activeId()));
  for (const tandrel::desktop::Profile& profile : all) {
    settings_same(profiles::byId(profile.id).id == profile.id);
    (void)profiles::idFromName(profile.name);
    (void)profiles::callsignOf(profile.id);
  }
  const QString made = profiles::create(QStringLiteral("Portable"), &error);
  if (!made.isEmpty()) {
    (void)profiles::rename(made, QStringLiteral("Field day"), &error);
    const QString copy = profiles::duplicate(made, QStringLiteral("Field day 2"), &error);
    (void)profiles::activate(made, &error);
    if (!copy.isEmpty()) (void)profiles::remove(copy, &error);
  }
  // What was written reads back as the same list.
  const std::vector<tandrel::desktop::Profile> after = profiles::all();
  profiles::resetForTesting();
  settings_same(profiles::initialize({}, &error) && profiles::all().size() == after.size());
  profiles::resetForTesting();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int argc = 1;
  static char name[] = "fuzz_stored_settings";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  if (size == 0) return 0;
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  const QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/keldrin-fuzz-settings-XXXXXX"));
  if (!dir.isValid()) return 0;
  // Every folder the readers look in (the documents, the data root) is the
  // input's own.
  qputenv("KELDRIN_TEST_DOCUMENTS", dir.path().toUtf8());
  paths::setRootDir(dir.path());
  if ((data[0] & 1) == 0) {
    settings_profile(dir, bytes);
  } else {
    settings_registry(dir, bytes);
  }
  return 0;
}
