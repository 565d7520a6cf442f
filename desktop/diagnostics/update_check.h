#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <optional>

#include "desktop/profile/update_choice.h"

class QNetworkAccessManager;
class QNetworkReply;
class QSettings;

namespace tandrel::desktop {

// The opt-in check for a newer release: its settings, its result and the
// sentences the wizard, the Settings page and the update dialog share.
enum class UpdateOutcome { None, UpToDate, UpdateAvailable, CouldNotCheck };

struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::None;
  QString latestVersion;  // as the feed gave it; only for UpdateAvailable
  QString detail;         // the failure reason; only for CouldNotCheck
};

// In the order the decision tests them; only Go connects.
enum class UpdateCheckDecision { TestIsolated, NotAnswered, TurnedOff, CheckedRecently, Go };

// Tells open views that the check's choice or last result was just written.
class UpdateSettingsNotifier : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 Q_SIGNALS:
  void changed();
};

QObject* updateSettingsNotifier();

bool updateCheckTestIsolated();
bool updateQuestionApplies();

// storeUpdateChoice, and tells open views.
void saveUpdateCheckEnabled(QSettings& settings, bool on);
bool updateCheckActive(const QSettings& settings);
void recordUpdateCheckStarted(QSettings& settings, const QDateTime& now);
void recordUpdateCheckResult(QSettings& settings, const UpdateResult& result);
// recordUpdateCheckResult's write alone, for a write handed to the settings
// writer: its views are told once it has landed (announceUpdateSettings).
void storeUpdateCheckResult(QSettings& settings, const UpdateResult& result);
// Tells open views that the check's choice or last result was just written.
void announceUpdateSettings();
QDateTime lastUpdateCheckTime(const QSettings& settings);

UpdateCheckDecision decideUpdateCheck(const QSettings& settings, const QDateTime& now, bool testIsolated);
// `now` is the caller's local date and time.
QString updateStatusText(const QSettings& settings, const QDateTime& now);

QString updateWhatIsSentText();
QString updateCheckboxText();
QString updateQuestionTitle();
QString updateQuestionYesText();
QString updateQuestionNoText();
QString updateQuestionText();
QString updateAvailableText(const QString& latest, const QString& current);

// Where the release's version file is; a build setting (the host is named in
// updateWhatIsSentText).
inline constexpr char kUpdateFeedUrl[] = "https://keldrin.org/release/latest.json";

struct UpdateCheckerConfig {
  QUrl feedUrl = QUrl(QString::fromLatin1(kUpdateFeedUrl));
  int timeoutMs = 8000;
  bool allowLoopbackHttp = false;  // plain HTTP, to localhost or a loopback address only
};

struct ReleaseVersion {
  qint64 major = 0;
  qint64 minor = 0;
  qint64 patch = 0;
  friend bool operator==(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// N.N.N, each part 0 or one to nine digits without a leading zero.
std::optional<ReleaseVersion> parseReleaseVersion(const QString& text);
bool isNewerVersion(const QString& candidate, const QString& current);
UpdateResult judgeUpdateReply(const QByteArray& body, const QString& currentVersion);
// Same host (any letter case) and the same port, 443 for https and 80 for
// anything else when none is given; schemes are not compared.
bool sameServer(const QUrl& a, const QUrl& b);

// Readies on a pool thread, once per process, what the first request to
// `feedUrl` would otherwise ready on the thread that makes it, here the
// window's: the TLS backend with its libraries and the default TLS
// configuration, and the system's proxy lookup (which answers from a thread
// of its own that starts with the first question). Qt does each once, under
// its own locks, so a request made while this still runs waits for it there
// instead of doing it twice.
void warmUpdateRequest(const QUrl& feedUrl);

// The one request of the check: a GET of the version file, HTTPS only, no
// redirect to another server, a deadline, at most 4096 bytes read. It never
// downloads or runs anything. `finished` comes once per accepted start.
class UpdateChecker : public QObject {
  Q_OBJECT
 public:
  explicit UpdateChecker(UpdateCheckerConfig config, QObject* parent = nullptr);
  ~UpdateChecker() override;

  void start(const QString& currentVersion);
  void complete(const UpdateResult& result);
  void fail(const QString& detail);

 Q_SIGNALS:
  void finished(const tandrel::desktop::UpdateResult& result);

 private Q_SLOTS:
  void onReadyRead();
  void onReplyFinished();
  void onDeadline();

 private:
  bool addressAccepted() const;
  void dropReply();

  UpdateCheckerConfig config_;
  QNetworkAccessManager* manager_ = nullptr;
  QPointer<QNetworkReply> reply_;
  QTimer deadline_;
  QByteArray body_;
  QString currentVersion_;
  bool completed_ = true;
};

}  // namespace tandrel::desktop

Q_DECLARE_METATYPE(tandrel::desktop::UpdateResult)
Q_DECLARE_METATYPE(tandrel::desktop::UpdateCheckDecision)
