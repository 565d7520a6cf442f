// Writing a letter: counters and hints by byte count, the quote, Send and
// the station lists; the Holding window over the same letters.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "desktop/pages/inbox/heard_station_picker.h"
#include "desktop/pages/inbox/holding_dialog.h"
#include "desktop/pages/inbox/mail_compose_dialog.h"
#include "tests/desktop/pages/inbox/mail_test_support.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::MailHub;
using keldrin::test::MailPrompts;
using keldrin::test::chatsChild;

// Drives a compose dialog as an operator would, through its widgets. It takes the hub by raw
// pointer, so the MailHub must be declared before it and outlive it. A widget is looked up anew at
// each call.
struct Compose {
  explicit Compose(MailHub& h) : dialog(h.hub.get()) {}
  // The two combo boxes are told apart only by their order in the dialog: recipient first, carrier
  // second. Another combo box created ahead of them would shift both.
  QComboBox* to() { return dialog.findChildren<QComboBox*>().at(0); }
  QComboBox* via() { return dialog.findChildren<QComboBox*>().at(1); }
  QPlainTextEdit* letter() { return dialog.findChild<QPlainTextEdit*>(); }
  QString counter() { return chatsChild<QLabel>(dialog, "mailComposeCounter")->text(); }
  QString hint() { return chatsChild<QLabel>(dialog, "mailComposeHint")->text(); }
  QLabel* warning() { return chatsChild<QLabel>(dialog, "mailComposeWarning"); }
  QPushButton* send() { return chatsChild<QPushButton>(dialog, "mailComposeSend"); }
  MailComposeDialog dialog;
};

// `n` bytes of words: a letter that long in one unbroken word costs the text
// layout minutes to wrap, and no operator writes one.
QString mailComposeWords(int n) {
  // Every eighth character is a space, which gives the layout a place to wrap. All characters are
  // ASCII, so characters and bytes agree.
  QString text;
  text.reserve(n);
  while (text.size() < n) text += text.size() % 8 == 7 ? QLatin1Char(' ') : QLatin1Char('a');
  // The dialog does not count blank space at the end, so a closing space would make the letter one
  // byte short: for n = 8 the eighth character would be that space.
  if (text.endsWith(QLatin1Char(' '))) text.back() = QLatin1Char('a');
  return text;
}

// Walks the length of a letter over both of its limits, the 768 bytes of one FSQ frame and the 256
// KB for mail. The counter, its colour, the warning, the hint and Send are compared at each
// length.
TEST(MailComposeCounter, BytesAgainstTheFrameAndTheMailLimit) {
  MailHub h;
  Compose c(h);
  // Shown before the checks, because isVisible is false for every child of a window that is not
  // shown.
  c.dialog.show();
  EXPECT_EQ(c.counter(), QStringLiteral("0 / 768 bytes (FSQ)"));
  EXPECT_TRUE(c.hint().startsWith(QStringLiteral("Held at this station.")));
  EXPECT_FALSE(c.send()->isEnabled());
  // With the recipient filled in, the text alone decides whether Send is enabled in the cases
  // below.
  QTest::keyClicks(c.to()->lineEdit(), QStringLiteral("w1abc"));

  struct Case {
    QString text;
    QString counter;
    bool red;
    bool send;
    bool longHint;
  };
  const QString e = QStringLiteral("é");  // two bytes in UTF-8
  // The second case has 771 characters but counts 768, as blank space at both ends is left out.
  // The accented letter takes two bytes, so 262142 + 2 = 262144 is exactly 256 KB and still goes
  // as a file; one byte more is refused, and the counter returns to its short form in red.
  const std::vector<Case> cases = {
      {QString(768, QLatin1Char('a')), QStringLiteral("768 / 768 bytes (FSQ)"), false, true, false},
      {QStringLiteral("  ") + QString(768, QLatin1Char('a')) + QStringLiteral("\n"),
       QStringLiteral("768 / 768 bytes (FSQ)"), false, true, false},
      {QString(769, QLatin1Char('a')),
       QStringLiteral("769 bytes — over the 768-byte FSQ limit, so this letter travels as a file transfer (up to "
                      "256 KB)"),
       false, true, true},
      {mailComposeWords(262142) + e,
       QStringLiteral("262144 bytes — over the 768-byte FSQ limit, so this letter travels as a file transfer (up "
                      "to 256 KB)"),
       false, true, true},
      {mailComposeWords(262143) + e, QStringLiteral("262145 / 768 bytes (FSQ)"), true, false, false},
  };
  for (const Case& k : cases) {
    c.letter()->setPlainText(k.text);
    EXPECT_EQ(c.counter(), k.counter) << k.text.size();
    // The counter has a style sheet only while it is red, so an empty one stands for the normal
    // colour.
    EXPECT_EQ(c.dialog.findChild<QLabel*>(QStringLiteral("mailComposeCounter"))->styleSheet().isEmpty(), !k.red);
    EXPECT_EQ(c.send()->isEnabled(), k.send) << k.text.size();
    EXPECT_EQ(c.warning()->isVisible(), k.red);
    EXPECT_EQ(c.hint().contains(QStringLiteral("no longer fits in a single FSQ frame")), k.longHint);
  }
  // The last case, one byte over the limit, is still in the dialog here.
  EXPECT_TRUE(c.warning()->text().startsWith(QStringLiteral("This letter is past the 256 KB limit for mail.")));
  // The 262145-byte letter typed without a recipient: no warning, Send still off.
  c.to()->setEditText(QString());
  EXPECT_FALSE(c.warning()->isVisible());
  EXPECT_FALSE(c.send()->isEnabled());
}

// The radio is not running, so sending means storing. The test follows the hint before Send, the
// sentence after it, and the letter in the hub's sent mail.
TEST(MailComposeSend, HeldHereIsStoredAndReportedThenACarrierIsNamed) {
  MailHub h;
  Compose c(h);
  c.dialog.show();
  QTest::keyClicks(c.to()->lineEdit(), QStringLiteral("w9new"));
  QTest::keyClicks(c.letter(), QStringLiteral("  Meet on the net tonight.  "));
  EXPECT_EQ(c.hint(), QStringLiteral("Held here. With the radio running, it is announced as soon as you send; after "
                                     "that it waits until W9NEW is heard."));
  // Typing the self-delivery entry in another case names a carrier.
  c.via()->setEditText(QStringLiteral("this station (deliver it yourself)"));
  // A typed carrier is taken as a name and shown in capitals, even when it differs from the entry
  // of the list by letter case alone. Choosing entry 0 returns to delivery from here.
  EXPECT_TRUE(c.send()->text().startsWith(QStringLiteral("Leave with THIS STATION")));
  c.via()->setCurrentIndex(0);
  EXPECT_EQ(c.send()->text(), QStringLiteral("Send"));
  QTest::mouseClick(c.send(), Qt::LeftButton);
  EXPECT_EQ(c.dialog.result(), QDialog::Accepted);
  EXPECT_EQ(c.dialog.resultText,
            QStringLiteral("Held for W9NEW. It goes out when the radio is started. Watch Holding for its progress."));
  bool found = false;
  for (const MailMessage& m : h.hub->sentMail()) {
    // The store keeps the recipient in lower case, while hints and results show it in capitals.
    if (m.final_recipient == QStringLiteral("w9new")) {
      found = true;
      EXPECT_EQ(m.body, QStringLiteral("Meet on the net tonight."));  // trimmed, whole
    }
  }
  EXPECT_TRUE(found);
}

// A letter written on the page leaves its sentence on the page, not in a
// box waiting for OK; once the letter's state moves the sentence gives way to
// it, so "asking them now" never stands beside a delivered letter.
TEST(MailPageCompose, TheSentenceFollowsTheLetterItWasWrittenFor) {
  MailHub h;
  MailPrompts prompts;
  InboxPage& page = h.makeMailPage();
  // The hook is given the dialog while the click on Compose below is being handled, so it has to
  // fill in and send the letter by itself.
  InboxPage::setComposeHookForTest([](MailComposeDialog& dialog) {
    QTest::keyClicks(dialog.findChildren<QComboBox*>().at(0)->lineEdit(), QStringLiteral("w9new"));
    dialog.findChildren<QComboBox*>().at(1)->setEditText(QStringLiteral("k1abc"));
    QTest::keyClicks(dialog.findChild<QPlainTextEdit*>(), QStringLiteral("Meet on the net tonight."));
    QTest::mouseClick(chatsChild<QPushButton>(dialog, "mailComposeSend"), Qt::LeftButton);
  });
  QTest::mouseClick(chatsChild<QPushButton>(page, "inboxComposeButton"), Qt::LeftButton);
  // The hook is static and would otherwise act on the compose dialog of a later test.
  InboxPage::setComposeHookForTest(nullptr);
  EXPECT_TRUE(prompts.asked.empty());  // nothing holds the window until OK
  auto* notice = chatsChild<QLabel>(page, "mailLetterNotice");
  EXPECT_FALSE(notice->isHidden());
  EXPECT_EQ(notice->text(), QStringLiteral("Held for W9NEW. K1ABC is asked to carry it when the radio is started. "
                                           "Watch Holding for its progress."));
  // A copy of the stored letter. The steps below change it and write it back under the same id,
  // which is how the page recognises it.
  std::optional<MailMessage> letter;
  for (const MailMessage& m : h.hub->sentMail()) {
    if (m.final_recipient == QStringLiteral("w9new")) letter = m;
  }
  ASSERT_TRUE(letter);
  page.refresh();  // nothing moved: the sentence stands
  EXPECT_TRUE(notice->text().startsWith(QStringLiteral("Held for W9NEW.")));

  struct Step {
    const char* state;
    const char* by;
    const char* shown;
  };
  // The first step names the carrier chosen when the letter was written, since delivered_by is
  // still empty; the second names whoever delivered it, as stored.
  const Step steps[] = {
      {"transferred", "", "Mail for W9NEW: Left with K1ABC."},
      {"delivered", "k1abc", "Mail for W9NEW: Delivered by k1abc."},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.state);
    letter->custody_state = QString::fromLatin1(s.state);
    letter->delivered_by = QString::fromLatin1(s.by);
    // Written straight to the store, in place of a report from the air; the page learns of it at
    // the refresh that follows.
    ASSERT_TRUE(h.store->upsert(*letter));
    page.refresh();
    EXPECT_EQ(notice->text(), QString::fromUtf8(s.shown));
    EXPECT_FALSE(notice->isHidden());
  }
  // Gone from the store, the letter leaves nothing for the sentence to tell.
  h.store->erase(letter->id);
  page.refresh();
  EXPECT_TRUE(notice->isHidden());
}

// The hub refuses a letter to this station itself, although it was typed in lower case. The dialog
// must then stay open with the text intact, so that the operator can correct it.
TEST(MailComposeSend, ARefusalStaysInRedWithTheLetterKept) {
  MailHub h;
  Compose c(h);
  c.dialog.show();
  QTest::keyClicks(c.to()->lineEdit(), QStringLiteral("ab1cd"));  // this station itself
  QTest::keyClicks(c.letter(), QStringLiteral("to myself"));
  QTest::mouseClick(c.send(), Qt::LeftButton);
  EXPECT_NE(c.dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(c.warning()->isVisible());
  EXPECT_EQ(c.warning()->text(), QStringLiteral("That is this station's own callsign."));
  EXPECT_EQ(c.letter()->toPlainText(), QStringLiteral("to myself"));
  QTest::keyClicks(c.letter(), QStringLiteral("!"));
  EXPECT_FALSE(c.warning()->isVisible());  // the next edit clears it
}

// The quote box adds or removes a block of text that the operator can edit as well. Unticking may
// take out the block only as it was put in; once it is edited it counts as the operator's own
// words and stays.
TEST(MailComposeQuote, TheQuoteGoesInAndOutOnlyWhileUnchanged) {
  MailHub h;
  Compose c(h);
  c.dialog.setReplyContext(QStringLiteral("q9abc"), QStringLiteral("  The original.  "));
  c.dialog.show();
  auto* box = chatsChild<QCheckBox>(c.dialog, "mailQuoteCheck");
  EXPECT_EQ(c.dialog.windowTitle(), QStringLiteral("Reply"));
  EXPECT_EQ(c.to()->currentText(), QStringLiteral("Q9ABC"));
  EXPECT_TRUE(box->isVisible());
  EXPECT_TRUE(box->isChecked());
  // The original is trimmed and the block opens with two line breaks, which leaves room above it
  // for the answer.
  const QString block = QStringLiteral("\n\n----- previous conversation -----\nThe original.");
  EXPECT_EQ(c.dialog.quotedBlock(), block);
  EXPECT_EQ(c.letter()->toPlainText(), block);
  // The cursor stands ahead of the quote, so typing starts the reply and does not add to the
  // quoted text.
  EXPECT_EQ(c.letter()->textCursor().position(), 0);
  box->setChecked(false);
  EXPECT_EQ(c.letter()->toPlainText(), QString());
  box->setChecked(true);
  // One changed word is enough: the block is no longer found as it was inserted, so unticking
  // leaves it and shows the note.
  c.letter()->setPlainText(c.letter()->toPlainText().replace(QStringLiteral("original"), QStringLiteral("edited")));
  box->setChecked(false);
  EXPECT_TRUE(c.letter()->toPlainText().contains(QStringLiteral("The edited.")));
  EXPECT_TRUE(chatsChild<QLabel>(c.dialog, "mailQuoteNote")->isVisible());
  box->setChecked(true);  // the divider is still there: nothing added
  EXPECT_EQ(c.letter()->toPlainText().count(QStringLiteral("previous conversation")), 1);

  // An original of nothing but spaces leaves nothing to quote, so the box is not offered.
  Compose empty(h);
  empty.dialog.setReplyContext(QStringLiteral("q9abc"), QStringLiteral("   "));
  empty.dialog.show();
  EXPECT_FALSE(chatsChild<QCheckBox>(empty.dialog, "mailQuoteCheck")->isVisible());
}

TEST(MailComposeSize, InitialSizeFollowsTheParentWindow) {
  MailHub h;
  EXPECT_EQ(MailComposeDialog(h.hub.get()).size(), QSize(640, 520));
  // The small parent gives the same 640 by 520 as no parent at all. For the large one the expected
  // size is 60 percent of its width and 70 percent of its height: 1200 of 2000 and 840 of 1200.
  for (const auto& [parent, expected] : {std::pair{QSize(800, 600), QSize(640, 520)},
                                         std::pair{QSize(2000, 1200), QSize(1200, 840)}}) {
    QWidget window;
    window.resize(parent);
    EXPECT_EQ(MailComposeDialog(h.hub.get(), &window).size(), expected);
  }
}

TEST(MailComposeStations, HeardStationsOnceSortedWithoutOwnOrEmpty) {
  MailHub h;
  tandrel::MultiChannelSnapshot snapshot;
  // Six entries come down to three: w1abc is listed twice, AB1CD is this station in another letter
  // case, and one name is blank.
  for (const char* name : {"w1abc", "AB1CD", " ", "W1AB", "w1abc", "k2zz"}) {
    tandrel::HeardStation s;
    s.call = name;
    s.display = name;
    snapshot.heard.push_back(s);
  }
  // Set before the dialog is built, so that its two lists can be filled from the same stations.
  h.hub->setFsqSnapshotForTest(snapshot);
  EXPECT_EQ(heard_station_choices(*h.hub, QStringLiteral("ab1cd")), (QList<QString>{"K2ZZ", "W1AB", "W1ABC"}));
  Compose c(h);
  EXPECT_EQ(c.via()->count(), 4);  // the self entry, then the three
  // No recipient is chosen beforehand; the first station heard must not become the addressee by
  // accident.
  EXPECT_EQ(c.to()->currentIndex(), -1);
  EXPECT_EQ(c.to()->count(), 3);
}

TEST(MailHolding, ExpiryTexts) {
  struct Case {
    qint64 seconds;
    const char* text;
  };
  // Times are cut down to whole units, so 59 seconds is "0 min" and 3599 is "59 min". Days begin
  // at 48 hours, not 24: 47 hours and 59 minutes still reads "47 h". Zero and anything past due is
  // "now".
  for (const Case& k : {Case{-5, "now"}, Case{0, "now"}, Case{59, "0 min"}, Case{3599, "59 min"},
                        Case{47 * 3600 + 59 * 60, "47 h"}, Case{48 * 3600, "2 d"}}) {
    EXPECT_EQ(holding_expiry_text(k.seconds), QString::fromUtf8(k.text)) << k.seconds;
  }
}

TEST(MailHolding, TheHeldLettersAreListedAndGivenUp) {
  MailHub h;
  MailPrompts prompts;
  HoldingDialog dialog(h.hub.get());
  dialog.show();
  auto* table = chatsChild<QTableWidget>(dialog, "holdingTable");
  ASSERT_EQ(table->rowCount(), 2);  // out0 and out1 are still held
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Holding — 2 letter(s)"));
  EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("—"));
  EXPECT_FALSE(chatsChild<QPushButton>(dialog, "holdingViewButton")->isEnabled());
  // With no row selected, Down picks one, and that enables the buttons that act on a letter.
  QTest::mouseClick(chatsChild<QPushButton>(dialog, "holdingDownButton"), Qt::LeftButton);
  const std::string first = dialog.selectedId();
  EXPECT_FALSE(first.empty());
  EXPECT_TRUE(chatsChild<QPushButton>(dialog, "holdingGiveUpButton")->isEnabled());
  EXPECT_FALSE(chatsChild<QPushButton>(dialog, "holdingSendNowButton")->isEnabled());  // no radio runs
  // Give up, answered No, keeps it; Yes gives it up and it leaves the list.
  prompts.button = QMessageBox::No;
  QTest::mouseClick(chatsChild<QPushButton>(dialog, "holdingGiveUpButton"), Qt::LeftButton);
  EXPECT_EQ(table->rowCount(), 2);
  prompts.button = QMessageBox::Yes;
  QTest::mouseClick(chatsChild<QPushButton>(dialog, "holdingGiveUpButton"), Qt::LeftButton);
  // Two questions for two clicks: the answer No left the row selected, so the second click asked
  // about the same letter.
  ASSERT_EQ(prompts.asked.size(), 2U);
  EXPECT_EQ(prompts.asked[1].text, QStringLiteral("Stop holding this letter? It will not be delivered."));
  EXPECT_EQ(table->rowCount(), 1);
  // Finished letters, shown on request, are greyed and do not count.
  chatsChild<QCheckBox>(dialog, "holdingShowFinished")->setChecked(true);
  EXPECT_GT(table->rowCount(), 1);
  // The title still says one, because the finished letters now in the table are not held.
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Holding — 1 letter(s)"));
  // The last row is a finished letter: it can still be read, but there is nothing left to give up.
  table->selectRow(table->rowCount() - 1);
  EXPECT_EQ(table->item(table->rowCount() - 1, 3)->text(), QStringLiteral("—"));
  EXPECT_FALSE(chatsChild<QPushButton>(dialog, "holdingGiveUpButton")->isEnabled());
  EXPECT_TRUE(chatsChild<QPushButton>(dialog, "holdingViewButton")->isEnabled());
}

// Two clicks must give one window, and a closed one must be gone before the next click makes
// another.
TEST(MailPageHolding, OneWindowRaisedAgainANewOneAfterClose) {
  MailHub h;
  InboxPage& page = h.makeMailPage();
  auto* holding = chatsChild<QPushButton>(page, "inboxHoldingButton");
  EXPECT_EQ(holding->text(), QStringLiteral("Holding (2)"));
  QTest::mouseClick(holding, Qt::LeftButton);
  QTest::mouseClick(holding, Qt::LeftButton);
  QList<HoldingDialog*> open = page.findChildren<HoldingDialog*>();
  ASSERT_EQ(open.size(), 1);
  open.front()->close();
  // A closed dialog is deleted by a posted event, and no event loop runs here to deliver it.
  // Without this call the closed window would still be found among the children of the page.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(page.findChildren<HoldingDialog*>().isEmpty());
  QTest::mouseClick(holding, Qt::LeftButton);
  EXPECT_EQ(page.findChildren<HoldingDialog*>().size(), 1);
}

}  // namespace

namespace {

// Here the hub really runs on AX1200, which changes the counter to 128 bytes and limits the
// addresses that can be sent. A name with a suffix must be stopped before the letter reaches the
// store.
TEST(MailComposeSend, OnAx1200ASuffixNameIsWarnedOfAndNothingIsStored) {
  MailHub h;
  MailPrompts prompts;
  tandrel::desktop::RadioConfig config = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  config.technology = tandrel::desktop::RadioTechnology::Ax1200;
  h.hub->start(config);
  ASSERT_TRUE(h.hub->running());
  // Counted before the dialog opens, since the hub already holds sent letters of its own.
  const std::size_t before = h.hub->sentMail().size();
  Compose c(h);
  c.dialog.show();
  EXPECT_EQ(c.counter(), QStringLiteral("0 / 128 bytes (AX1200)"));
  // Typing the name is accepted; the address is checked when Send is clicked.
  QTest::keyClicks(c.to()->lineEdit(), QStringLiteral("w1aw/p"));
  QTest::keyClicks(c.letter(), QStringLiteral("hello"));
  QTest::mouseClick(c.send(), Qt::LeftButton);
  ASSERT_EQ(prompts.asked.size(), 1U);
  EXPECT_EQ(prompts.asked[0].title, QStringLiteral("AX1200 address cannot be sent"));
  EXPECT_TRUE(prompts.asked[0].text.startsWith(QStringLiteral("W1AW/P is an FSQ/HX48 /suffix identity.")));
  // The dialog stays open, so the recipient can still be changed.
  EXPECT_NE(c.dialog.result(), QDialog::Accepted);
  EXPECT_EQ(h.hub->sentMail().size(), before);
  h.hub->stop();
}

}  // namespace
