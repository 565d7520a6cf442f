/*
 * Decides whether a check for a newer version may run, fetches a small JSON reply over the
 * network, judges it and turns the stored outcome into text for the user. The free functions share
 * two settings keys, the start time and the result word, which the record functions write and the
 * decision and status functions read. UpdateChecker runs one request at a time: start sends it,
 * the reply's signals gather the body, and judgeUpdateReply compares versions. Success, failure
 * and timeout all end in complete, which emits finished. The checker itself touches no settings,
 * so its caller must consult decideUpdateCheck and record the start and the result.
 */
#include "desktop/diagnostics/update_check.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>
#include <QThreadPool>
#include <QtNetwork/qtnetworkglobal.h>
#if QT_CONFIG(ssl)
#include <QSslConfiguration>
#include <QSslSocket>
#endif

#include <mutex>

namespace tandrel::desktop {

namespace {

// Both keys name data already saved on users' machines: renaming one makes the earlier value read
// as missing.
const QString kLastCheckTime = QStringLiteral("updates/last_check_time");
const QString kLastCheckResult = QStringLiteral("updates/last_check_result");

QString updateTr(const char* text) { return QCoreApplication::translate("UpdateCheck", text); }

}  // namespace

// The downcast holds because updateSettingsNotifier returns the address of its one static
// UpdateSettingsNotifier.
void announceUpdateSettings() { Q_EMIT static_cast<UpdateSettingsNotifier*>(updateSettingsNotifier())->changed(); }

// Built on the first call and owned by this function, so callers may connect to it but must not
// delete it.
QObject* updateSettingsNotifier() {
  static UpdateSettingsNotifier notifier;
  return &notifier;
}

// Only the exact value "1" isolates; "0", "true" or an empty variable leaves checks possible.
bool updateCheckTestIsolated() {
  return qEnvironmentVariableIsSet("KELDRIN_TEST_ISOLATE") &&
         qEnvironmentVariable("KELDRIN_TEST_ISOLATE") == QLatin1String("1");
}

bool updateQuestionApplies() { return !updateCheckTestIsolated(); }

// Stores before announcing, so a slot called directly by the signal already reads the new choice.
void saveUpdateCheckEnabled(QSettings& settings, bool on) {
  storeUpdateChoice(settings, on);
  announceUpdateSettings();
}

bool updateCheckActive(const QSettings& settings) {
  return updateQuestionAnswered(settings) && loadUpdateCheckEnabled(settings);
}

// Written when a check starts, so an attempt that never gets an answer still counts towards the
// daily limit. The old result is cleared so that it can't be shown beside the new time.
void recordUpdateCheckStarted(QSettings& settings, const QDateTime& now) {
  settings.setValue(kLastCheckTime, now.toUTC().toString(Qt::ISODate));
  settings.setValue(kLastCheckResult, QString());
}

void recordUpdateCheckResult(QSettings& settings, const UpdateResult& result) {
  storeUpdateCheckResult(settings, result);
  announceUpdateSettings();
}

// Stores the word without announcing it; recordUpdateCheckResult does both. The words must match
// those compared in updateStatusText, and an outcome other than the two tested here is kept as
// could_not_check.
void storeUpdateCheckResult(QSettings& settings, const UpdateResult& result) {
  QString word = QStringLiteral("could_not_check");
  if (result.outcome == UpdateOutcome::UpToDate) word = QStringLiteral("up_to_date");
  if (result.outcome == UpdateOutcome::UpdateAvailable) word = QStringLiteral("update_available");
  settings.setValue(kLastCheckResult, word);
}

// Gives an invalid QDateTime for a missing or unreadable time, which decideUpdateCheck and
// updateStatusText both treat as never checked.
QDateTime lastUpdateCheckTime(const QSettings& settings) {
  const QDateTime when = QDateTime::fromString(settings.value(kLastCheckTime).toString(), Qt::ISODate);
  return when.isValid() ? when.toUTC() : QDateTime();
}

// The first reason that applies wins, so a test run is reported as isolated whatever the settings
// hold. The wait is 86400 seconds, not a calendar day: after a check at 10:00, 09:59 the next day
// is 86340 seconds later and still held back, while 10:00 gives Go.
UpdateCheckDecision decideUpdateCheck(const QSettings& settings, const QDateTime& now, bool testIsolated) {
  if (testIsolated) return UpdateCheckDecision::TestIsolated;
  if (!updateQuestionAnswered(settings)) return UpdateCheckDecision::NotAnswered;
  if (!loadUpdateCheckEnabled(settings)) return UpdateCheckDecision::TurnedOff;
  const QDateTime last = lastUpdateCheckTime(settings);
  // A last check in the future (the clock was set back) does not hold one back.
  if (last.isValid() && last <= now && last.secsTo(now) < 86400) return UpdateCheckDecision::CheckedRecently;
  return UpdateCheckDecision::Go;
}

// Pass now in local time, since its date is compared with the local date of the last check. A
// check at 23:50 viewed at 00:10 reads "yesterday 23:50", though only 20 minutes have passed.
QString updateStatusText(const QSettings& settings, const QDateTime& now) {
  if (!updateQuestionAnswered(settings))
    return updateTr("Not chosen yet. Keldrin makes no connection to check until you choose.");
  if (!loadUpdateCheckEnabled(settings)) return updateTr("Turned off. Keldrin makes no connection to check.");
  const QDateTime last = lastUpdateCheckTime(settings);
  if (!last.isValid()) return updateTr("Not checked yet.");
  const QDateTime local = last.toLocalTime();
  const QDate today = now.date();
  QString when;
  if (local.date() == today) {
    when = updateTr("today %1").arg(local.toString(QStringLiteral("HH:mm")));
  } else if (local.date() == today.addDays(-1)) {
    when = updateTr("yesterday %1").arg(local.toString(QStringLiteral("HH:mm")));
  } else {
    when = local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  }
  const QString result = settings.value(kLastCheckResult).toString();
  if (result == QLatin1String("update_available")) return updateTr("Last checked %1, a newer version is available.").arg(when);
  if (result == QLatin1String("up_to_date")) return updateTr("Last checked %1, up to date.").arg(when);
  return updateTr("Could not reach the update site (tried %1).").arg(when);
}

// These promises describe code elsewhere: the daily limit is in decideUpdateCheck, and the version
// goes out in the User-Agent header set by UpdateChecker::start. Change them together.
QString updateWhatIsSentText() {
  return updateTr(
      "Keldrin contacts keldrin.org once when it starts (at most once a day) to learn whether a newer "
      "version exists. That request reveals your IP address and the Keldrin version, as any web request does. "
      "It sends no callsign, message or other data.");
}

QString updateCheckboxText() { return updateTr("Check for updates when Keldrin starts"); }
QString updateQuestionTitle() { return updateTr("Check for updates when Keldrin starts?"); }
QString updateQuestionYesText() { return updateTr("Yes, check for updates"); }
QString updateQuestionNoText() { return updateTr("No, don't check"); }

QString updateQuestionText() {
  return updateWhatIsSentText() + QLatin1Char(' ') +
         updateTr("If you say no, Keldrin makes no such connection. You can change this later in Settings, About & "
                  "storage, Updates.");
}

QString updateAvailableText(const QString& latest, const QString& current) {
  // The two-argument arg fills both places in one pass, so a "%2" inside latest would not be
  // replaced in turn.
  return updateTr("Keldrin %1 is available. You have %2.").arg(latest, current);
}

namespace {

// In bytes. A body of exactly 4096 is accepted.
constexpr qint64 kUpdateReplyLimit = 4096;

UpdateResult couldNotCheck(const QString& detail) { return UpdateResult{UpdateOutcome::CouldNotCheck, {}, detail}; }

// Compares numbers, not text, so 1.10.0 is greater than 1.9.5. Equal versions give false.
bool versionGreater(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.patch > b.patch;
}

// Fills in the scheme's default port, so an https address with no port equals the same one with
// :443.
int effectivePort(const QUrl& url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }

}  // namespace

// Accepts exactly three dot-separated numbers with no leading zeros, signs, spaces or suffix:
// "1.2.3" passes, "1.02.3" and "1.2.3-beta" don't. Nine digits at most per part keeps toLongLong
// from overflowing.
std::optional<ReleaseVersion> parseReleaseVersion(const QString& text) {
  static const QRegularExpression pattern(
      QStringLiteral("\\A(0|[1-9][0-9]{0,8})\\.(0|[1-9][0-9]{0,8})\\.(0|[1-9][0-9]{0,8})\\z"));
  const QRegularExpressionMatch match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  return ReleaseVersion{match.captured(1).toLongLong(), match.captured(2).toLongLong(), match.captured(3).toLongLong()};
}

// False also when either text is not a N.N.N version, so false doesn't prove that current is up to
// date.
bool isNewerVersion(const QString& candidate, const QString& current) {
  const auto a = parseReleaseVersion(candidate);
  const auto b = parseReleaseVersion(current);
  return a && b && versionGreater(*a, *b);
}

// Needs no network or settings. With current 2.3.0, a reply of {"version":"2.10.0"} gives
// UpdateAvailable, while 2.3.0 or an older 2.2.9 gives UpToDate. The size is tested before
// parsing, so an oversized body never reaches the JSON parser.
UpdateResult judgeUpdateReply(const QByteArray& body, const QString& currentVersion) {
  if (body.size() > kUpdateReplyLimit) return couldNotCheck(QStringLiteral("reply too large"));
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject())
    return couldNotCheck(QStringLiteral("reply is not a version file"));
  const QJsonValue version = document.object().value(QStringLiteral("version"));
  if (!version.isString()) return couldNotCheck(QStringLiteral("reply has no usable version"));
  const auto latest = parseReleaseVersion(version.toString());
  if (!latest) return couldNotCheck(QStringLiteral("reply has no usable version"));
  const auto current = parseReleaseVersion(currentVersion);
  if (!current) return couldNotCheck(QStringLiteral("this build's version is not N.N.N"));
  if (versionGreater(*latest, *current)) return UpdateResult{UpdateOutcome::UpdateAvailable, version.toString(), {}};
  return UpdateResult{UpdateOutcome::UpToDate, {}, {}};
}

bool sameServer(const QUrl& a, const QUrl& b) {
  return a.host(QUrl::FullyDecoded).compare(b.host(QUrl::FullyDecoded), Qt::CaseInsensitive) == 0 &&
         effectivePort(a) == effectivePort(b);
}

// Makes Qt do its first TLS setup and proxy lookup on a pool thread; the returned values are
// dropped. Only the first call in the process does anything, even if a later one brings another
// address. The URL is captured by value because the task may run after this function has returned.
void warmUpdateRequest(const QUrl& feedUrl) {
  static std::once_flag once;
  std::call_once(once, [feedUrl] {
    // The global pool's end waits for the task, so it never outlives the application.
    QThreadPool::globalInstance()->start([feedUrl] {
#if QT_CONFIG(ssl)
      if (QSslSocket::supportsSsl()) (void)QSslConfiguration::defaultConfiguration();
#endif
      (void)QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(feedUrl));
    });
  });
}

UpdateChecker::UpdateChecker(UpdateCheckerConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)) {
  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, &UpdateChecker::onDeadline);
}

// Ends a running request without emitting finished.
UpdateChecker::~UpdateChecker() { dropReply(); }

// Any https host passes. Plain http needs allowLoopbackHttp and either "localhost" or a literal
// loopback address such as 127.0.0.1. QHostAddress parses without a name lookup, so another name
// that resolves to loopback is refused.
bool UpdateChecker::addressAccepted() const {
  const QUrl& url = config_.feedUrl;
  const QString host = url.host(QUrl::FullyDecoded);
  if (!url.isValid() || host.isEmpty()) return false;
  if (url.scheme() == QLatin1String("https")) return true;
  if (!config_.allowLoopbackHttp || url.scheme() != QLatin1String("http")) return false;
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

// A call while a request is running is ignored, including its currentVersion. Otherwise the state
// of the previous run is reset first, since complete does nothing while completed_ is set.
void UpdateChecker::start(const QString& currentVersion) {
  if (reply_) return;
  completed_ = false;
  body_.clear();
  currentVersion_ = currentVersion;
  if (!addressAccepted()) {
    // Through the event loop, so `finished` never comes from inside start.
    QTimer::singleShot(0, this, [this] { fail(QStringLiteral("the address is not https")); });
    return;
  }
  QNetworkRequest request(config_.feedUrl);
  request.setRawHeader("User-Agent", "Keldrin/" + currentVersion.toUtf8());
  // Asks for an uncompressed body, so the bytes counted against the limit are the bytes sent.
  request.setRawHeader("Accept-Encoding", "identity");
  // Replaces the header Qt would otherwise fill from the system's language.
  request.setRawHeader("Accept-Language", "*");
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  request.setMaximumRedirectsAllowed(3);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  if (!manager_) manager_ = new QNetworkAccessManager(this);
  reply_ = manager_->get(request);
  // Qt holds no more than one byte past the limit ahead of this checker: a
  // server that sends without end is held back by the connection, instead
  // of filling memory until the abort takes effect on Qt's own thread.
  reply_->setReadBufferSize(kUpdateReplyLimit + 1);
  connect(reply_, &QNetworkReply::readyRead, this, &UpdateChecker::onReadyRead);
  connect(reply_, &QNetworkReply::finished, this, &UpdateChecker::onReplyFinished);
  // One deadline covers the whole exchange, redirects included; arriving data doesn't extend it.
  deadline_.start(config_.timeoutMs);
}

void UpdateChecker::onReadyRead() {
  if (completed_ || !reply_) return;
  // A declared length over the limit ends the check before the body is read. The count after
  // reading covers replies that declare no length.
  const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
  if (length.isValid() && length.toLongLong() > kUpdateReplyLimit) {
    fail(QStringLiteral("reply too large"));
    return;
  }
  body_ += reply_->readAll();
  if (body_.size() > kUpdateReplyLimit) fail(QStringLiteral("reply too large"));
}

void UpdateChecker::onReplyFinished() {
  if (completed_ || !reply_) return;
  // Takes the bytes not yet delivered through readyRead; the size is tested again below because of
  // them.
  body_ += reply_->readAll();
  // Qt reports a server's 4xx and 5xx as errors too; those are answers, told
  // by their status below. Everything else is the network layer's failure.
  const int error = reply_->error();
  // These ranges are Qt's error codes, not HTTP statuses. A 404 arrives as error 203, passes here
  // and is reported as "HTTP 404" below, while an unknown host is error 3 and fails with Qt's own
  // text.
  const bool serverAnswer = (error >= 201 && error <= 299) || (error >= 401 && error <= 499);
  if (error != QNetworkReply::NoError && !serverAnswer) {
    fail(reply_->errorString());
    return;
  }
  const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status != 200) {
    fail(QStringLiteral("HTTP %1").arg(status));
    return;
  }
  // url() is the address after redirects, so this tests the server that really answered.
  if (!sameServer(reply_->url(), config_.feedUrl)) {
    fail(QStringLiteral("answered from another address"));
    return;
  }
  if (body_.size() > kUpdateReplyLimit) {
    fail(QStringLiteral("reply too large"));
    return;
  }
  complete(judgeUpdateReply(body_, currentVersion_));
}

void UpdateChecker::onDeadline() { complete(couldNotCheck(QStringLiteral("timed out"))); }

// The order matters: abort can emit finished at once, so the pointer is cleared and the signals
// disconnected first, or onReplyFinished would run again from inside. deleteLater is needed
// because this may be running in a slot called by the reply itself.
void UpdateChecker::dropReply() {
  if (!reply_) return;
  QNetworkReply* reply = reply_;
  reply_ = nullptr;
  disconnect(reply, nullptr, this, nullptr);
  reply->abort();
  reply->deleteLater();
}

// The single way out of a check: completed_ lets only the first outcome through, so finished comes
// at most once per start. It is emitted last, when the timer is stopped and reply_ is null, so a
// slot may call start again directly.
void UpdateChecker::complete(const UpdateResult& result) {
  if (completed_) return;
  completed_ = true;
  deadline_.stop();
  dropReply();
  Q_EMIT finished(result);
}

void UpdateChecker::fail(const QString& detail) { complete(couldNotCheck(detail)); }

}  // namespace tandrel::desktop
