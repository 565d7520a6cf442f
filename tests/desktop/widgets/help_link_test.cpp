/*
 * Checks how the operator guide is written to disk and opened at a section. The first tests take
 * the pure parts: cleaning an anchor, building the redirect page and finding the sections in the
 * built-in guide. The others call openOperatorGuide inside a scratch data root and temporary
 * folder, and compare the files left behind, the address opened and the sentence returned. A
 * HelpUrlCatcher in scope plays a working browser; without one, opening fails and the fallback
 * sentence is tested.
 */
#include "desktop/widgets/help_link.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QStatusBar>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::readText;

// Takes the browser's place for file addresses while a test runs. The
// handler must be a slot taking a QUrl; a text browser's setSource is one,
// and the tests build without moc.
class HelpUrlCatcher {
 public:
  HelpUrlCatcher() {
    // forget() sets an empty address, which also raises this signal, so empty addresses are not
    // recorded.
    QObject::connect(&browser_, &QTextBrowser::sourceChanged, &browser_, [this](const QUrl& url) {
      if (!url.isEmpty()) opened.append(url);
    });
    // The handler is registered for the whole process and not for one test. The destructor has to
    // remove it, or later calls would go to a browser_ that no longer exists.
    QDesktopServices::setUrlHandler("file", &browser_, "setSource");
  }
  ~HelpUrlCatcher() { QDesktopServices::unsetUrlHandler("file"); }
  // Forget the page shown, so the same address opened again is seen again.
  void forget() { browser_.setSource(QUrl()); }
  QList<QUrl> opened;

 private:
  QTextBrowser browser_;
};

// A scratch data root and a scratch temporary folder.
class HelpLinkTest : public ::testing::Test {
 protected:
  // The temporary folder lies inside the scratch root, so its path is known only here; this is why
  // tmpdir_ is an optional filled in late. TearDown resets it while scratch_ still exists.
  void SetUp() override {
    keldrin::test::qtApp();
    tmp_ = scratch_.base() + "/tmp";
    QDir().mkpath(tmp_);
    tmpdir_.emplace(tmp_);
  }
  void TearDown() override { tmpdir_.reset(); }
  // The name carries the effective user id, so user 1000 gets Keldrin-1000 and two users of one
  // temporary folder do not meet under the same name.
  QString fallback() const { return tmp_ + "/Keldrin-" + QString::number(::geteuid()); }
  // The data root cannot be made: a file stands where its parent should be.
  void blockDataRoot() {
    // A folder cannot be made beneath a regular file whatever the user's rights, so this works for
    // root as well, where permission bits would not stop the write.
    keldrin::test::writeText(scratch_.base() + "/blocked", "a file");
    paths::setRootDir(scratch_.base() + "/blocked/root");
  }

  keldrin::test::ScratchRoot scratch_;
  QString tmp_;
  std::optional<keldrin::test::TmpdirAt> tmpdir_;
};

TEST(HelpLink, AnchorsAreLettersDigitsDashAndUnderscore) {
  // A bad anchor becomes empty as a whole and is not stripped: "a b" gives "" and not "ab". The
  // accented letter shows that only ASCII letters pass.
  const std::vector<std::pair<QString, QString>> cases = {
      {"settings-mail", "settings-mail"}, {"radio_cat2", "radio_cat2"}, {"", ""},       {"a b", ""},
      {"a.b", ""},                       {"a#b", ""},                  {"x\"y", ""},    {QStringLiteral("caf\u00e9"), ""},
  };
  for (const auto& [anchor, clean] : cases) EXPECT_EQ(cleanHelpAnchor(anchor), clean) << anchor.toStdString();
}

TEST(HelpLink, RedirectPageBytes) {
  // The anchor has to appear in all three ways of moving on: the refresh tag, the script and the
  // link. The whole page is compared, so any change to its wording has to be made here too.
  EXPECT_EQ(helpRedirectPage("settings-mail"),
            QByteArray("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Keldrin operator guide</title>"
                       "<meta http-equiv=\"refresh\" content=\"0; url=Keldrin_Help.html#settings-mail\">"
                       "<script>location.replace(\"Keldrin_Help.html#settings-mail\");</script></head>"
                       "<body><a href=\"Keldrin_Help.html#settings-mail\">Open the Keldrin operator guide</a>"
                       "</body></html>\n"));
  const QByteArray top =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Keldrin operator guide</title>"
      "<meta http-equiv=\"refresh\" content=\"0; url=Keldrin_Help.html\">"
      "<script>location.replace(\"Keldrin_Help.html\");</script></head>"
      "<body><a href=\"Keldrin_Help.html\">Open the Keldrin operator guide</a></body></html>\n";
  // Without an anchor the # goes as well, and the page points at the top of the guide.
  EXPECT_EQ(helpRedirectPage(""), top);
  // Nothing of a bad anchor reaches the page's script.
  EXPECT_EQ(helpRedirectPage("\");alert(1);//"), top);
}

TEST(HelpLink, GuideIsInTheResourcesWithTheSectionsTheCardsUse) {
  const QByteArray html = operatorGuideHtml();
  ASSERT_FALSE(html.isEmpty());
  EXPECT_TRUE(html.startsWith("<!doctype html>"));
  for (const char* id : {"radio-audio", "radio-ptt", "radio-cat", "radio-ax1200", "radio-receivers", "multirx-setup",
                         "radio-fsq-receive", "radio-live", "settings-station", "settings-style", "settings-known",
                         "settings-replies", "settings-relaying", "settings-mail", "settings-receive-files",
                         "settings-shared", "settings-presence", "settings-chats", "settings-groups",
                         "settings-appearance", "settings-alerts", "settings-files", "settings-updates",
                         "settings-about"}) {
    // The closing quote is part of the search, so a longer id that merely starts with the name
    // does not count.
    EXPECT_TRUE(html.contains(QByteArray("id=\"") + id + "\"")) << id;
  }
}

TEST_F(HelpLinkTest, SectionOpensThroughTheRedirectPageBesideTheGuide) {
  HelpUrlCatcher browser;
  EXPECT_EQ(openOperatorGuide("settings-mail"), "Opened the operator guide in your web browser.");
  const QString help = scratch_.root() + "/help";
  // An ASSERT, since the next line reads the first entry and an empty list would crash.
  ASSERT_EQ(browser.opened.size(), 1);
  // The opened address carries no fragment; the section is named only inside the redirect page.
  EXPECT_EQ(browser.opened[0], QUrl::fromLocalFile(help + "/Keldrin_Help_section.html"));
  EXPECT_EQ(QByteArray::fromStdString(readText(help + "/Keldrin_Help.html")), operatorGuideHtml());
  EXPECT_EQ(QByteArray::fromStdString(readText(help + "/Keldrin_Help_section.html")), helpRedirectPage("settings-mail"));
  // A second section reuses the one page.
  browser.forget();
  // The address is the same as before, and the text browser would not signal it again had forget()
  // not cleared it first.
  openOperatorGuide("radio-cat");
  ASSERT_EQ(browser.opened.size(), 2);
  EXPECT_EQ(browser.opened.last(), browser.opened[0]);
  EXPECT_EQ(QByteArray::fromStdString(readText(help + "/Keldrin_Help_section.html")), helpRedirectPage("radio-cat"));
  // Hidden files are listed too, so a leftover temporary file would make the count more than 2.
  EXPECT_EQ(QDir(help).entryList(QDir::Files | QDir::Hidden).size(), 2);
  EXPECT_FALSE(QFileInfo::exists(fallback()));
}

TEST_F(HelpLinkTest, BadAnchorOpensTheTopAndWritesNoPage) {
  HelpUrlCatcher browser;
  const QList<QString> anchors = {"two words", "a.b", "#x", ""};
  for (const QString& anchor : anchors) {
    browser.forget();
    openOperatorGuide(anchor);
    EXPECT_EQ(browser.opened.last(), QUrl::fromLocalFile(scratch_.root() + "/help/Keldrin_Help.html"));
  }
  // Each anchor opened exactly one address, so last() in the loop never read an entry from an
  // earlier round.
  EXPECT_EQ(browser.opened.size(), anchors.size());
  EXPECT_FALSE(QFileInfo::exists(scratch_.root() + "/help/Keldrin_Help_section.html"));
}

TEST_F(HelpLinkTest, UnwritableRootFallsBackToAFolderOfTheUsersOwn) {
  blockDataRoot();
  HelpUrlCatcher browser;
  EXPECT_EQ(openOperatorGuide("settings-mail"), "Opened the operator guide in your web browser.");
  ASSERT_EQ(browser.opened.size(), 1);
  EXPECT_EQ(browser.opened[0], QUrl::fromLocalFile(fallback() + "/Keldrin_Help_section.html"));
  EXPECT_TRUE(QFileInfo::exists(fallback() + "/Keldrin_Help.html"));
  struct stat st {};
  // lstat looks at the name itself, so a link standing there would be examined instead of its
  // target.
  ASSERT_EQ(::lstat(QFile::encodeName(fallback()).constData(), &st), 0);
  // The mask keeps the nine permission bits, and 0700 leaves access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The fixed shared name of older versions is not used.
  EXPECT_FALSE(QFileInfo::exists(tmp_ + "/Keldrin"));
}

TEST_F(HelpLinkTest, FallbackFolderThatIsNotTheUsersIsRefused) {
  blockDataRoot();
  const QByteArray folder = QFile::encodeName(fallback());
  const QString decoy = tmp_ + "/decoy";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool refused;
  };
  // Each entry prepares what stands at the fallback name before the guide is opened. The last one
  // calls chmod after mkdir because the umask cuts the mode given to mkdir, and the folder has to
  // be really open to everyone.
  const std::vector<Case> cases = {
      {"another user's folder", [&] { ::mkdir(folder.constData(), 0777); ASSERT_EQ(::chown(folder.constData(), ::geteuid() + 4242, ::getegid()), 0); }, true},
      {"a link to elsewhere", [&] { QDir().mkpath(decoy); ASSERT_TRUE(QFile::link(decoy, fallback())); }, true},
      {"a file", [&] { keldrin::test::writeText(fallback(), "x"); }, true},
      {"an own folder left open", [&] { ::mkdir(folder.constData(), 0777); ::chmod(folder.constData(), 0777); }, false},
  };
  for (const Case& c : cases) {
    // isDir() follows links, so without the second test the recursive removal could empty the
    // decoy folder. QFile::remove takes away the link itself or the plain file, and in the first
    // round, with nothing there, it simply fails.
    if (QFileInfo(fallback()).isDir() && !QFileInfo(fallback()).isSymLink()) {
      QDir(fallback()).removeRecursively();
    } else {
      QFile::remove(fallback());
    }
    c.make();
    // A new catcher for each case starts with an empty list, so the refused cases can expect it to
    // stay empty.
    HelpUrlCatcher browser;
    const QString sentence = openOperatorGuide();
    if (c.refused) {
      EXPECT_EQ(sentence, "Could not write the operator guide to disk, so there is nothing to open.") << c.what;
      EXPECT_TRUE(browser.opened.isEmpty()) << c.what;
      // For the link case this shows that nothing was written through it into the folder it points
      // to.
      EXPECT_FALSE(QFileInfo::exists(decoy + "/Keldrin_Help.html")) << c.what;
    } else {
      EXPECT_EQ(sentence, "Opened the operator guide in your web browser.") << c.what;
      // The user's own folder is accepted but tightened: the read bits for group and others, open
      // a moment ago, must be gone.
      EXPECT_EQ(QFileInfo(fallback()).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions()) << c.what;
    }
  }
}

// Without a browser the sentence names a copy of the guide to open by hand,
// in the user's own temporary folder: the window never shows the data root.
TEST_F(HelpLinkTest, NoBrowserNamesACopyOutsideTheDataRoot) {
  // The offscreen platform opens nothing.
  const QString sentence = openOperatorGuide("settings-mail");
  // The named copy is the guide itself and not the redirect page, although a section was asked
  // for.
  EXPECT_EQ(sentence, "No browser would open the operator guide. It is at " +
                          QDir::toNativeSeparators(fallback() + "/Keldrin_Help.html"));
  // The data root was writable in this test, yet its path must not appear in the sentence.
  EXPECT_FALSE(sentence.contains(QDir::toNativeSeparators(scratch_.root()))) << sentence.toStdString();
  EXPECT_EQ(QByteArray::fromStdString(readText(fallback() + "/Keldrin_Help.html")), operatorGuideHtml());
  // No copy can be made there either: nothing names a place.
  QDir(fallback()).removeRecursively();
  // A plain file now takes the folder's name, so the fallback copy fails as well and the sentence
  // ends without a path.
  keldrin::test::writeText(fallback(), "a file where the folder should be");
  EXPECT_EQ(openOperatorGuide(), "No browser would open the operator guide.");
}

TEST_F(HelpLinkTest, HelpButtonOpensItsSectionAndTellsTheStatusBar) {
  // Made without a parent, the button belongs to the test, which deletes it below.
  QToolButton* bare = makeHelpButton("settings-mail");
  EXPECT_EQ(bare->parent(), nullptr);
  EXPECT_EQ(bare->objectName(), "cardHelpButton");
  EXPECT_EQ(bare->property("helpAnchor").toString(), "settings-mail");
  EXPECT_EQ(bare->text(), "?");
  EXPECT_TRUE(bare->autoRaise());
  EXPECT_EQ(bare->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(bare->focusPolicy(), Qt::TabFocus);
  EXPECT_EQ(bare->toolTip(), "Open the operator guide at this section");
  EXPECT_EQ(bare->accessibleName(), "Help");
  delete bare;

  QMainWindow window;
  QToolButton* button = makeHelpButton("radio-cat", "Rig control (CAT)");
  EXPECT_EQ(button->accessibleName(), "Help: Rig control (CAT)");
  // The window now owns the button, and being inside it gives the button a status bar to write to.
  window.setCentralWidget(button);
  HelpUrlCatcher browser;
  button->click();
  ASSERT_EQ(browser.opened.size(), 1);
  // The redirect page's address is the same for every section, so the page's contents are read to
  // see that the button passed its own anchor.
  EXPECT_EQ(QByteArray::fromStdString(readText(browser.opened[0].toLocalFile())), helpRedirectPage("radio-cat"));
  EXPECT_EQ(window.statusBar()->currentMessage(), "Opened the operator guide in your web browser.");
}

}  // namespace

