#include "desktop/widgets/help_link.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStatusBar>
#include <QToolButton>
#include <QUrl>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "desktop/profile/app_paths.h"

// Resources of a static library are registered by hand, outside any namespace.
static void helpLinkInitGuideResource() {
  static const bool done = [] {
    Q_INIT_RESOURCE(operator_guide);
    return true;
  }();
  (void)done;
}

namespace tandrel::desktop {

namespace {

constexpr char kHelpGuideFile[] = "Keldrin_Help.html";
constexpr char kHelpSectionFile[] = "Keldrin_Help_section.html";
constexpr int kHelpStatusMs = 8000;

QString helpTr(const char* text) { return QCoreApplication::translate("tandrel::desktop::MainWindow", text); }

// The path written, or empty; an older file is replaced only by a whole one.
QString writeInto(const QString& folder, const QString& name, const QByteArray& bytes) {
  if (folder.isEmpty()) return {};
  if (!QDir().mkpath(folder)) return {};
  const QString path = QDir::cleanPath(folder + QLatin1Char('/') + name);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return {};
  }
  if (!file.commit()) return {};
  return path;
}

#ifdef Q_OS_UNIX
// A folder only this user can enter: made 0700, or an existing one kept only
// when it is a real folder (no link) owned by this user, then closed to others.
bool helpFolderIsPrivate(const QString& folder) {
  const QByteArray native = QFile::encodeName(folder);
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) return false;
  return true;
}
#endif

}  // namespace

QString helpGuideFolder() { return paths::rootDir() + QStringLiteral("/help"); }

QString helpFallbackFolder() {
  const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
  if (temp.isEmpty()) return {};
#ifdef Q_OS_UNIX
  // The shared temporary folder is open to every user: a fixed name there
  // could be made first by someone else, so the name carries the user and the
  // folder must be this user's own.
  const QString folder = temp + QStringLiteral("/Keldrin-") + QString::number(::geteuid());
  if (!helpFolderIsPrivate(folder)) return {};
  return folder;
#else
  return temp + QStringLiteral("/Keldrin");
#endif
}

QByteArray operatorGuideHtml() {
  helpLinkInitGuideResource();
  QFile guide(QStringLiteral(":/tandrel/Keldrin_Help.html"));
  if (!guide.open(QIODevice::ReadOnly)) return {};
  return guide.readAll();
}

QString cleanHelpAnchor(const QString& anchor) {
  for (const QChar c : anchor) {
    const char16_t u = c.unicode();
    const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                    u == u'-' || u == u'_';
    if (!ok) return {};
  }
  return anchor;
}

QByteArray helpRedirectPage(const QString& anchor) {
  const QString clean = cleanHelpAnchor(anchor);
  QByteArray target(kHelpGuideFile);
  if (!clean.isEmpty()) {
    target += '#';
    target += clean.toLatin1();
  }
  QByteArray page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Keldrin operator guide</title>"
      "<meta http-equiv=\"refresh\" content=\"0; url=%1\"><script>location.replace(\"%1\");</script></head>"
      "<body><a href=\"%1\">Open the Keldrin operator guide</a></body></html>\n";
  page.replace("%1", target);
  return page;
}

namespace {

QtMessageHandler g_beforeGuideOpen = nullptr;

// Qt says on the terminal when it finds no browser; the window says so
// already, with where the guide lies, so that line is dropped.
void quietMissingLauncher(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QLatin1String("Unable to detect a launcher"))) return;
  if (g_beforeGuideOpen) g_beforeGuideOpen(type, context, message);
}

bool openQuietly(const QUrl& url) {
  g_beforeGuideOpen = qInstallMessageHandler(quietMissingLauncher);
  const bool opened = QDesktopServices::openUrl(url);
  qInstallMessageHandler(g_beforeGuideOpen);
  return opened;
}

}  // namespace

QString openOperatorGuide(const QString& anchor) {
  const QByteArray html = operatorGuideHtml();
  if (html.isEmpty()) return helpTr("The operator guide is not in this build.");
  QString folder = helpGuideFolder();
  QString guidePath = writeInto(folder, QString::fromLatin1(kHelpGuideFile), html);
  if (guidePath.isEmpty()) {
    folder = helpFallbackFolder();
    guidePath = writeInto(folder, QString::fromLatin1(kHelpGuideFile), html);
  }
  if (guidePath.isEmpty()) return helpTr("Could not write the operator guide to disk, so there is nothing to open.");
  QString target = guidePath;
  const QString clean = cleanHelpAnchor(anchor);
  if (!clean.isEmpty()) {
    const QString page = writeInto(folder, QString::fromLatin1(kHelpSectionFile), helpRedirectPage(clean));
    if (!page.isEmpty()) target = page;
  }
  if (openQuietly(QUrl::fromLocalFile(target))) {
    return helpTr("Opened the operator guide in your web browser.");
  }
  // The window never shows the data root: the copy it names for opening by
  // hand lies in the user's own temporary folder.
  const QString fallback = helpFallbackFolder();
  const QString copy = fallback == folder ? guidePath : writeInto(fallback, QString::fromLatin1(kHelpGuideFile), html);
  if (copy.isEmpty()) return helpTr("No browser would open the operator guide.");
  return helpTr("No browser would open the operator guide. It is at %1").arg(QDir::toNativeSeparators(copy));
}

QToolButton* makeHelpButton(const QString& anchor, const QString& topic) {
  auto* button = new QToolButton;
  button->setObjectName(QStringLiteral("cardHelpButton"));
  button->setProperty("helpAnchor", anchor);
  button->setText(QStringLiteral("?"));
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::TabFocus);
  button->setToolTip(helpTr("Open the operator guide at this section"));
  button->setAccessibleName(topic.isEmpty() ? helpTr("Help") : helpTr("Help: %1").arg(topic));
  QObject::connect(button, &QToolButton::clicked, button, [button, anchor] {
    const QString sentence = openOperatorGuide(anchor);
    if (auto* main = qobject_cast<QMainWindow*>(button->window())) main->statusBar()->showMessage(sentence, kHelpStatusMs);
  });
  return button;
}

}  // namespace tandrel::desktop
