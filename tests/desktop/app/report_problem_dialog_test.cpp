/*
 * Checks the address of the report form and the dialog that leads to it. The URL tests need no
 * window: they compare the encoded query and decode it again. The dialog tests find the widgets by
 * object name through ReportDialogRig, click them and count the signals. The dialog asks its owner
 * by signal for recording or a saved bundle, and the owner answers through setRecordingOn() and
 * setSaveBlocked(). Those tests call qtApp() first, since widgets need a QApplication.
 */
#include "desktop/app/report_problem_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSysInfo>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>

#include "core/station/callsign.h"
#include "tests/desktop/app/app_test_support.h"

namespace {

using namespace tandrel::desktop;

// An empty fact loses its name as well as its value: the second case has neither "build=" nor
// "waveform=".
TEST(ReportFormUrl, FactsGoInOrderAndEmptyOnesAreLeftOut) {
  struct Case {
    ReportFacts facts;
    QByteArray query;
  };
  const std::vector<Case> cases = {
      {{"0.9.1", "abc1234", "Debian GNU/Linux 12 (bookworm)", "HX48 1200/FEC"},
       "version=0.9.1&build=abc1234&os=Debian%20GNU%2FLinux%2012%20%28bookworm%29&waveform=HX48%201200%2FFEC"},
      {{"0.9.1", "", "Debian", ""}, "version=0.9.1&os=Debian"},
      {{"", "", "", "FSQ-3"}, "waveform=FSQ-3"},
      // A plus must not come back as a space, nor an ampersand split the query.
      {{"1.0+git", "", "", "A&B=C"}, "version=1.0%2Bgit&waveform=A%26B%3DC"},
  };
  for (const Case& c : cases) {
    const QUrl url = reportFormUrl(c.facts);
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.path(), "/report/");
    // Compared fully encoded, because a decoded form would hide whether the slash and the brackets
    // were escaped.
    EXPECT_EQ(url.query(QUrl::FullyEncoded).toLatin1(), c.query);
    // Reads the query as a receiver would: "1.0%2Bgit" gives "1.0+git" again, and an item left out
    // reads as empty, which equals the empty fact.
    const QUrlQuery back(url);
    EXPECT_EQ(back.queryItemValue("version", QUrl::FullyDecoded), c.facts.version);
    EXPECT_EQ(back.queryItemValue("waveform", QUrl::FullyDecoded), c.facts.waveform);
  }
  // hasQuery() is true even for a bare "?", so this also rules out a trailing one.
  EXPECT_FALSE(reportFormUrl({}).hasQuery());
}

TEST(ReportFormUrl, CurrentFactsAreThisBuilds) {
  const ReportFacts f = currentReportFacts("AX1200");
  EXPECT_EQ(f.version.toStdString(), std::string(tandrel::version_string()));
  EXPECT_EQ(f.build.toStdString(), std::string(tandrel::git_commit()));
  EXPECT_EQ(f.os, QSysInfo::prettyProductName());
  EXPECT_EQ(f.waveform, "AX1200");
}

// How often a signal was emitted.
template <typename Signal>
std::shared_ptr<int> reportCount(ReportProblemDialog* d, Signal signal) {
  // The lambda and the caller share the counter, so neither can outlive it. With the dialog as
  // context object, the connection ends with the dialog.
  auto n = std::make_shared<int>(0);
  QObject::connect(d, signal, d, [n] { ++*n; });
  return n;
}

// The dialog must stay declared above the pointers: members are initialised in declaration order,
// and the pointers are looked up in it. The dialog owns the widgets, and a name that is not found
// gives null.
struct ReportDialogRig {
  explicit ReportDialogRig(bool recording, const QString& blocked)
      : dialog(nullptr, {"0.9.1", "abc", "Debian GNU/Linux 12 (bookworm)", "FSQ-3"}, recording, blocked),
        save(dialog.findChild<QPushButton*>("reportSaveBundleButton")),
        record(dialog.findChild<QPushButton*>("reportTurnOnRecordingButton")),
        note(dialog.findChild<QLabel*>("reportRecordingNote")),
        status(dialog.findChild<QLabel*>("reportStatus")) {}
  ReportProblemDialog dialog;
  QPushButton* save;
  QPushButton* record;
  QLabel* note;
  QLabel* status;
};

TEST(ReportProblemDialog, RecordingAndSavingFollowTheOwner) {
  keldrin::test::qtApp();
  ReportDialogRig r(false, reportNothingRecordedReason());
  ASSERT_TRUE(r.save && r.record && r.note && r.status);
  EXPECT_EQ(r.dialog.objectName(), "reportProblemDialog");
  EXPECT_EQ(r.dialog.windowTitle(), "Report a problem");
  EXPECT_TRUE(r.dialog.isModal());
  EXPECT_FALSE(r.save->isEnabled());
  EXPECT_EQ(r.save->toolTip(), reportNothingRecordedReason());
  EXPECT_EQ(r.note->text(), reportRecordingNote(false));
  // The dialog is never shown here, so isVisible() would be false regardless; isVisibleTo() tells
  // whether the button would appear with it.
  EXPECT_TRUE(r.record->isVisibleTo(&r.dialog));

  auto recording = reportCount(&r.dialog, &ReportProblemDialog::recordingRequested);
  auto saving = reportCount(&r.dialog, &ReportProblemDialog::saveBundleRequested);
  // The test plays the owner. The slot runs inside click(), so the checks after the click already
  // see the new state.
  QObject::connect(&r.dialog, &ReportProblemDialog::recordingRequested, &r.dialog,
                   [&] { r.dialog.setRecordingOn(true); });
  r.record->click();
  EXPECT_EQ(*recording, 1);
  EXPECT_FALSE(r.record->isVisibleTo(&r.dialog));
  EXPECT_EQ(r.note->text(),
            "Recording is on. The bundle will hold the last ten minutes of receive audio and the decode history.");

  r.save->click();  // disabled: nothing
  EXPECT_EQ(*saving, 0);
  // Recording being on did not free the button, as the click above showed. An empty reason does,
  // and the tooltip then describes the action.
  r.dialog.setSaveBlocked(QString());
  EXPECT_TRUE(r.save->isEnabled());
  EXPECT_EQ(r.save->toolTip(), "Write the receive audio and the decode history into one ZIP.");
  r.save->click();
  EXPECT_EQ(*saving, 1);

  ReportDialogRig on(true, QString());
  EXPECT_FALSE(on.record->isVisibleTo(&on.dialog));
  EXPECT_TRUE(on.save->isEnabled());
}

TEST(ReportProblemDialog, OpeningReportsTheOutcome) {
  keldrin::test::qtApp();
  ReportDialogRig r(true, QString());
  QList<QUrl> asked;
  bool answer = false;
  // The return value is the outcome the dialog reports. Capturing by reference lets a later change
  // of answer steer the next click.
  r.dialog.setUrlOpener([&](const QUrl& url) {
    asked.append(url);
    return answer;
  });
  r.dialog.findChild<QPushButton*>("reportFormButton")->click();
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0], reportFormUrl({"0.9.1", "abc", "Debian GNU/Linux 12 (bookworm)", "FSQ-3"}));
  const QString encoded = asked[0].toString(QUrl::FullyEncoded);
  EXPECT_TRUE(encoded.contains("os=Debian%20GNU%2FLinux%2012%20%28bookworm%29"));
  EXPECT_EQ(r.status->text(), "No browser would open it. The address is " + encoded);
  // Plain text keeps the label from taking any of the address as markup.
  EXPECT_EQ(r.status->textFormat(), Qt::PlainText);

  answer = true;
  r.dialog.findChild<QPushButton*>("reportForumButton")->click();
  EXPECT_EQ(r.status->text(), "Opened in your web browser.");
  answer = false;
  r.dialog.findChild<QPushButton*>("reportContactButton")->click();
  // Three clicks, three calls: a failed opening is not tried again.
  ASSERT_EQ(asked.size(), 3);
  EXPECT_EQ(asked[2].path(), "/contact/");
  EXPECT_EQ(asked[2].host(), asked[0].host());
  EXPECT_TRUE(r.status->text().endsWith(asked[2].toString(QUrl::FullyEncoded)));
}

TEST(ReportProblemDialog, CloseRejectsAndEmitsNothing) {
  keldrin::test::qtApp();
  ReportDialogRig r(false, QString());
  auto recording = reportCount(&r.dialog, &ReportProblemDialog::recordingRequested);
  auto saving = reportCount(&r.dialog, &ReportProblemDialog::saveBundleRequested);
  auto rejected = reportCount(&r.dialog, &QDialog::rejected);
  const QList<QPushButton*> buttons = r.dialog.findChildren<QPushButton*>();
  // Form, forum, contact, save, turn on recording, and the button box's Close, which
  // findChildren() reaches because it searches recursively.
  EXPECT_EQ(buttons.size(), 6);
  for (QPushButton* b : buttons) EXPECT_TRUE(b->property("inboxAction").toBool()) << b->text().toStdString();
  r.dialog.show();
  r.dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
  EXPECT_EQ(r.dialog.result(), QDialog::Rejected);
  EXPECT_EQ(*rejected, 1);
  EXPECT_FALSE(r.dialog.isVisible());
  // Shown again because QDialog's close event rejects only a visible dialog.
  r.dialog.show();
  r.dialog.close();
  EXPECT_EQ(r.dialog.result(), QDialog::Rejected);
  EXPECT_EQ(*recording + *saving, 0);
}

}  // namespace
