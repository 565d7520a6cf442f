// The update checker against a server of the test's own on 127.0.0.1: what
// it asks, and what it makes of every kind of answer.

#include "desktop/diagnostics/update_check.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "tests/desktop/diagnostics/local_feed.h"
#include "tests/support/qstring_print.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::checkerApp;
using keldrin::test::httpReply;
using keldrin::test::LocalFeed;

// Runs the checker once and returns every result it gave.
std::vector<UpdateResult> runCheck(UpdateChecker& checker, const QString& version = QStringLiteral("1.0.0")) {
  // Collects every result instead of stopping at the first, so callers can assert that exactly one
  // came.
  std::vector<UpdateResult> results;
  QEventLoop loop;
  const auto connection = QObject::connect(&checker, &UpdateChecker::finished, &loop, [&](const UpdateResult& r) {
    results.push_back(r);
    loop.quit();
  });
  QTimer guard;  // a hung check fails the test instead of hanging it
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  // Twice the longest timeout configured here, 10000 ms, so the checker's own timeout comes first.
  // If the guard does fire, the returned list is empty and the caller's size check fails.
  guard.start(20000);
  // Starting before exec works only because the checker never emits from inside start: a quit sent
  // before the loop runs would be lost, and the wait would last until the guard.
  checker.start(version);
  loop.exec();
  QCoreApplication::processEvents();  // a second `finished` would show here
  QObject::disconnect(connection);
  return results;
}

// One server behaviour and the result it must lead to. The answer also gets the feed, for its port
// and for the count of chunks left to send.
struct ServerCase {
  const char* name;
  std::function<void(QTcpSocket*, LocalFeed&)> answer;
  UpdateOutcome outcome;
  QString detail;  // empty: any network error text
  // The text then comes from the network layer, so the test only asks that there is some.
  bool networkError = false;
  bool closedEarly = false;
};

TEST(UpdateChecker, OneAnswerPerServerReply) {
  checkerApp();
  LocalFeed other;  // a second port to redirect to
  const std::vector<ServerCase> cases = {
      {"newer version",
       [](QTcpSocket* s, LocalFeed&) { s->write(httpReply("200 OK", R"({"version":"9.9.9"})")); },
       UpdateOutcome::UpdateAvailable, QString()},
      {"same version",
       [](QTcpSocket* s, LocalFeed&) { s->write(httpReply("200 OK", R"({"version":"1.0.0","x":1})")); },
       UpdateOutcome::UpToDate, QString()},
      {"never answers", [](QTcpSocket*, LocalFeed&) {}, UpdateOutcome::CouldNotCheck, "timed out"},
      {"garbage", [](QTcpSocket* s, LocalFeed&) { s->write(httpReply("200 OK", "hello, world")); },
       UpdateOutcome::CouldNotCheck, "reply is not a version file"},
      {"404", [](QTcpSocket* s, LocalFeed&) { s->write(httpReply("404 Not Found", "{}")); },
       UpdateOutcome::CouldNotCheck, "HTTP 404"},
      {"redirect to another host",
       [](QTcpSocket* s, LocalFeed& feed) {
         // Same port, other host name. Were the redirect followed to this feed, it would show as a
         // second request in the count below.
         s->write(httpReply("302 Found", "", "Location: http://localhost:" + QByteArray::number(feed.port()) +
                                                  "/latest.json\r\n"));
       },
       UpdateOutcome::CouldNotCheck, QString(), true},
      {"redirect to another port",
       [&other](QTcpSocket* s, LocalFeed&) {
         // Same host, other port, so a followed redirect would land in the other feed, which must
         // end the test without a request.
         s->write(httpReply("302 Found", "",
                            "Location: http://127.0.0.1:" + QByteArray::number(other.port()) + "/latest.json\r\n"));
       },
       UpdateOutcome::CouldNotCheck, QString(), true},
      {"4096 bytes are judged",
       [](QTcpSocket* s, LocalFeed&) {
         QByteArray body = R"({"version":"1.2.0"})";
         // The JSON is 19 bytes, so 4077 spaces bring it to the limit exactly. Trailing spaces are
         // valid JSON, so the version is still read.
         body += QByteArray(4096 - body.size(), ' ');
         s->write(httpReply("200 OK", body));
       },
       UpdateOutcome::UpdateAvailable, QString()},
      {"4097 bytes",
       [](QTcpSocket* s, LocalFeed&) {
         QByteArray body = R"({"version":"1.2.0"})";
         // One space more than the case above. The JSON is still valid, so only the size can be
         // the reason for the refusal.
         body += QByteArray(4097 - body.size(), ' ');
         s->write(httpReply("200 OK", body));
       },
       UpdateOutcome::CouldNotCheck, "reply too large"},
      {"chunked 10 MB",
       [](QTcpSocket* s, LocalFeed& feed) {
         feed.dripLeft = 160;  // 160 chunks of 64 KiB, each once the last has gone
         // Chunked encoding announces no total, so the client can only find the reply too large by
         // counting what arrives.
         s->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         // The window's thread is held while the server pushes, as a busy
         // machine holds it: only Qt's network thread reads meanwhile, and a
         // client that reads no further ahead than its limit stops the
         // server long before the end.
         QElapsedTimer held;
         held.start();
         while (feed.dripLeft > 0 && held.elapsed() < 3000) s->waitForBytesWritten(50);
       },
       UpdateOutcome::CouldNotCheck, "reply too large", false, true},
      {"Content-Length 5000, aborted at the first read",
       [](QTcpSocket* s, LocalFeed&) {
         // Only 11 bytes of the body are sent and nothing follows. The refusal must therefore come
         // from the announced length; a client waiting for the rest would report a timeout
         // instead.
         s->write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n{\"version\":");
       },
       UpdateOutcome::CouldNotCheck, "reply too large"},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    LocalFeed feed;
    feed.answer = [&c, &feed](QTcpSocket* socket) { c.answer(socket, feed); };
    UpdateCheckerConfig config;
    config.feedUrl = feed.url();
    // The feed speaks plain http, which the checker refuses unless this is set.
    config.allowLoopbackHttp = true;
    // Short only where the timeout is the answer: a loaded machine must not
    // turn a reply into "timed out".
    config.timeoutMs = c.detail == "timed out" ? 500 : 10000;
    UpdateChecker checker(config);
    const std::vector<UpdateResult> results = runCheck(checker);
    // ASSERT, because front() on an empty vector is undefined.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().outcome, c.outcome);
    if (c.networkError) {
      EXPECT_FALSE(results.front().detail.isEmpty());
    } else {
      EXPECT_EQ(results.front().detail, c.detail);
    }
    if (c.outcome == UpdateOutcome::UpdateAvailable) {
      EXPECT_FALSE(results.front().latestVersion.isEmpty());
    }
    // Holds for the redirect and failure cases too: the checker neither follows nor retries.
    ASSERT_EQ(feed.requests.size(), 1u);
    const QByteArray& request = feed.requests.front();
    EXPECT_TRUE(request.startsWith("GET /latest.json HTTP/1.1\r\n"));
    EXPECT_TRUE(request.contains("\r\nUser-Agent: Keldrin/1.0.0\r\n"));
    // Without a header of its own, Qt asks for compressed replies and unpacks them itself.
    EXPECT_TRUE(request.contains("\r\nAccept-Encoding: identity\r\n"));
    EXPECT_FALSE(request.toLower().contains("\r\ncookie:"));
    // The server sees the client go while it still has bytes to send. The
    // close reaches it through the event loop, which the wait runs; the
    // bound only stops a client that never goes.
    if (c.closedEarly) {
      QTimer tick;  // wakes the wait at least every 10 ms
      tick.start(10);
      const QDeadlineTimer bound(20000);
      while (!feed.closedEarly && !bound.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      EXPECT_TRUE(feed.closedEarly) << "chunks still to send: " << feed.dripLeft;
    }
  }
  EXPECT_TRUE(other.requests.empty());
}

// Runs one checker twice in turn. Each run must send one request and give one result, and nothing
// the first reply set may appear in the second request.
TEST(UpdateChecker, ReusedSendsNoCookieItWasGivenAndIgnoresASecondStart) {
  checkerApp();
  LocalFeed feed;
  feed.answer = [](QTcpSocket* s) {
    s->write(httpReply("200 OK", R"({"version":"1.0.0"})", "Set-Cookie: track=me\r\n"));
  };
  UpdateCheckerConfig config;
  config.feedUrl = feed.url();
  config.allowLoopbackHttp = true;
  UpdateChecker checker(config);
  EXPECT_EQ(runCheck(checker).size(), 1u);
  // Connected between the runs, so it counts the second run's signals alone, independently of
  // runCheck's own list.
  std::vector<UpdateResult> results;
  QObject::connect(&checker, &UpdateChecker::finished, [&results](const UpdateResult& r) { results.push_back(r); });
  EXPECT_EQ(runCheck(checker).size(), 1u);
  ASSERT_EQ(feed.requests.size(), 2u);
  EXPECT_FALSE(feed.requests.back().toLower().contains("cookie"));
  EXPECT_EQ(results.size(), 1u);
}

TEST(UpdateChecker, RefusedAddressesAnswerAfterStartReturns) {
  checkerApp();
  struct Case {
    const char* url;
    bool loopbackHttp;
    bool refused;
  };
  // The flag admits plain http to a loopback host and nothing wider: another host or another
  // scheme is still refused, and so is loopback without the flag. The last case shows that the
  // host's letter case does not matter.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/latest.json", false, true},
      {"http://example.org/latest.json", true, true},
      {"ftp://localhost/latest.json", true, true},
      {"http://LocalHost:9/latest.json", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    UpdateCheckerConfig config;
    config.feedUrl = QUrl(QString::fromLatin1(c.url));
    config.allowLoopbackHttp = c.loopbackHttp;
    // Matters for the last case, which gets past the address check and goes on to the network.
    config.timeoutMs = 2000;
    UpdateChecker checker(config);
    // Counts signals emitted while start is still running. The real listener is connected only
    // afterwards, which loses nothing because the answer arrives through the event loop.
    int during = 0;
    const auto counting = QObject::connect(&checker, &UpdateChecker::finished, [&during] { ++during; });
    checker.start("1.0.0");
    EXPECT_EQ(during, 0);  // never from inside start
    QObject::disconnect(counting);
    std::vector<UpdateResult> results;
    QEventLoop loop;
    QObject::connect(&checker, &UpdateChecker::finished, &loop, [&](const UpdateResult& r) {
      results.push_back(r);
      loop.quit();
    });
    loop.exec();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().outcome, UpdateOutcome::CouldNotCheck);
    // Compares two booleans, so the last case must fail with some other text than the refusal.
    EXPECT_EQ(results.front().detail == "the address is not https", c.refused) << results.front().detail.toStdString();
  }
}

TEST(UpdateCheckerRules, ParseCompareJudgeAndSameServer) {
  // Three plain numbers of at most nine digits each: 999999999 passes and the ten-digit 1234567890
  // does not. A lone zero is fine, but a leading zero, a sign, a prefix, a suffix or a trailing
  // space is not.
  const std::vector<std::pair<QString, bool>> versions = {
      {"1.2.3", true},  {"0.0.0", true},   {"999999999.0.1", true}, {"1234567890.0.0", false},
      {"v1.2.3", false}, {"1.2", false},   {"1.02.3", false},       {"1.2.3 ", false},
      {"1.2.3-beta", false}, {"", false}, {"+1.2.3", false},
  };
  for (const auto& [text, valid] : versions) EXPECT_EQ(parseReleaseVersion(text).has_value(), valid) << text.toStdString();
  EXPECT_EQ(*parseReleaseVersion("1.10.0"), (ReleaseVersion{1, 10, 0}));
  // Parts compare as numbers, so 1.10.0 beats 1.9.9 although it sorts lower as text. If either
  // side cannot be parsed the answer is false, never an offer to update.
  const std::vector<std::tuple<QString, QString, bool>> newer = {
      {"1.1.0", "1.1.0", false}, {"1.10.0", "1.9.9", true}, {"1.0.9", "1.1.0", false},
      {"2.0.0", "x", false},     {"x", "1.0.0", false},     {"1.1.1", "1.1.0", true},
  };
  for (const auto& [candidate, current, expected] : newer)
    EXPECT_EQ(isNewerVersion(candidate, current), expected) << candidate.toStdString() << " " << current.toStdString();
  // A body that is not a JSON object is no version file; an object whose version is missing, not a
  // string or malformed has no usable version. A good reply still fails when the running build's
  // own version cannot be parsed.
  const std::vector<std::tuple<QByteArray, QString, UpdateOutcome, QString>> replies = {
      {R"({"version":2})", "1.0.0", UpdateOutcome::CouldNotCheck, "reply has no usable version"},
      {R"({"other":"1.0.0"})", "1.0.0", UpdateOutcome::CouldNotCheck, "reply has no usable version"},
      {R"({"version":"v1.2.0"})", "1.0.0", UpdateOutcome::CouldNotCheck, "reply has no usable version"},
      {R"(["1.2.0"])", "1.0.0", UpdateOutcome::CouldNotCheck, "reply is not a version file"},
      {"", "1.0.0", UpdateOutcome::CouldNotCheck, "reply is not a version file"},
      {R"({"version":"1.2.0"})", "dev", UpdateOutcome::CouldNotCheck, "this build's version is not N.N.N"},
      {R"({"version":"1.10.0"})", "1.9.9", UpdateOutcome::UpdateAvailable, QString()},
  };
  for (const auto& [body, current, outcome, detail] : replies) {
    const UpdateResult result = judgeUpdateReply(body, current);
    EXPECT_EQ(result.outcome, outcome) << body.toStdString();
    EXPECT_EQ(result.detail, detail) << body.toStdString();
  }
  EXPECT_EQ(judgeUpdateReply(R"({"version":"1.10.0"})", "1.9.9").latestVersion, "1.10.0");
  // Spaces alone are not JSON either, so this message shows that the size is judged before the
  // parsing.
  EXPECT_EQ(judgeUpdateReply(QByteArray(4097, ' '), "1.0.0").detail, "reply too large");
  // Host names compare without regard to case, and a missing port stands for the scheme's default,
  // here 443.
  EXPECT_TRUE(sameServer(QUrl("https://Keldrin.org/a"), QUrl("https://keldrin.ORG:443/b")));
  EXPECT_FALSE(sameServer(QUrl("https://keldrin.org/a"), QUrl("https://keldrin.org:8443/a")));
  // The scheme itself is not compared, only host and effective port: http with an explicit 443
  // matches https, while in the next line http defaults to 80 and does not.
  EXPECT_TRUE(sameServer(QUrl("http://keldrin.org:443/a"), QUrl("https://keldrin.org/a")));
  EXPECT_FALSE(sameServer(QUrl("http://keldrin.org/a"), QUrl("https://keldrin.org/a")));
}

}  // namespace
