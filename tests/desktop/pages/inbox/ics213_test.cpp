// The ICS-213 form as text, its mailbox name, budgets and the dialog; the
// mail-ask interval's clamps and sentences.

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "desktop/engine/services/mail_ask_interval.h"
#include "desktop/pages/inbox/forms.h"
#include "tests/desktop/profile/profile_test_support.h"

namespace {

using namespace tandrel::desktop;

// The title counts in any letter case and after leading blank space, but it must open the text and
// carry its hyphen. The last two cases fail for one reason each: a space in place of the hyphen,
// and a title in the middle of a sentence.
TEST(Ics213Text, RecognisedTitles) {
  struct Case {
    const char* text;
    bool form;
  };
  for (const Case& k : {Case{"ICS-213 GENERAL MESSAGE\n", true}, Case{"\n\n   ics-213 general message", true},
                        Case{"ICS 213 GENERAL MESSAGE", false}, Case{"see the ICS-213 below", false}}) {
    EXPECT_EQ(Ics213::looksLikeForm(QString::fromUtf8(k.text)), k.form) << k.text;
  }
  // A failed parse must leave the caller's form as it was, so a field is filled beforehand and
  // looked at afterwards.
  Ics213 untouched;
  untouched.to = QStringLiteral("kept");
  EXPECT_FALSE(Ics213::parse(QStringLiteral("hello"), untouched));
  EXPECT_EQ(untouched.to, QStringLiteral("kept"));
}

// First writes a form and reads it back, then reads forms laid out differently from what serialize
// produces.
TEST(Ics213Text, RoundTripsAndReadsWhatOthersWrite) {
  Ics213 form;
  form.to = QStringLiteral("  W1AW ");
  form.from = QStringLiteral("AB1CD");
  form.subject = QStringLiteral("Shelter status");
  form.date = QStringLiteral("2026-12-01");
  form.time = QStringLiteral("13:45Z");
  // The blank line and the line that looks like a label both belong to the message. Once MESSAGE:
  // is reached, a TO: must not replace the addressee.
  form.message = QStringLiteral("Line one\n\nTO: not the addressee\nLast line");
  form.signature = QStringLiteral("   ");
  const QString text = form.serialize();
  // Date and time share one line, and the spaces around the addressee are trimmed on writing.
  EXPECT_EQ(text, QStringLiteral("ICS-213 GENERAL MESSAGE\nTO: W1AW\nFROM: AB1CD\nSUBJECT: Shelter status\n"
                                 "DATE: 2026-12-01  TIME: 13:45Z\nMESSAGE:\nLine one\n\nTO: not the addressee\n"
                                 "Last line\n"));  // a blank signature writes no line
  Ics213 back;
  ASSERT_TRUE(Ics213::parse(text, back));
  // Compared with the trimmed name and not with form.to, which still has its spaces.
  EXPECT_EQ(back.to, QStringLiteral("W1AW"));
  EXPECT_EQ(back.message, form.message);
  EXPECT_TRUE(back.signature.isEmpty());

  struct Case {
    const char* text;
    const char* to;
    const char* date;
    const char* time;
    const char* message;
    const char* signature;
  };
  // Between them the cases hold a short title, labels in lower case, a date without a time, and
  // blank lines ahead of the body, which are dropped. The line break before SIGNATURE: is not part
  // of the message: in the first case it ends at "second", without CR or LF.
  const Case cases[] = {
      // CR LF: labels still read; inner message lines keep their CR.
      {"ICS-213\r\nTO: K1ABC\r\nDATE: 2026-01-02\r\nMESSAGE:\r\nfirst\r\nsecond\r\nSIGNATURE: Ops\r\n", "K1ABC",
       "2026-01-02", "", "first\r\nsecond", "Ops"},
      // Text on the MESSAGE: line itself is the message's first line.
      {"ICS-213\nMESSAGE: urgent water\nmore\n", "", "", "", "urgent water\nmore", ""},
      {"ICS-213\ndate: 2026-05-01 time: 10:00Z\nmessage:\n\n\nbody\nsignature: Chief\n", "", "2026-05-01", "10:00Z",
       "body", "Chief"},
  };
  for (const Case& k : cases) {
    // A fresh form for each case, so that a field left unset cannot pass with the value of the
    // case before.
    Ics213 f;
    ASSERT_TRUE(Ics213::parse(QString::fromUtf8(k.text), f)) << k.text;
    EXPECT_EQ(f.to, QString::fromUtf8(k.to)) << k.text;
    EXPECT_EQ(f.date, QString::fromUtf8(k.date)) << k.text;
    EXPECT_EQ(f.time, QString::fromUtf8(k.time)) << k.text;
    EXPECT_EQ(f.message, QString::fromUtf8(k.message)) << k.text;
    EXPECT_EQ(f.signature, QString::fromUtf8(k.signature)) << k.text;
  }
}

TEST(Ics213Text, MailboxNames) {
  struct Case {
    const char* date;
    const char* time;
    const char* from;
    const char* name;
  };
  // The name is built from date, time and sender. 2024-05-01 with 13:45Z gives 2405011345, and
  // Relay-1 loses its hyphen and capital to give relay1. Where no digit is left the middle part
  // stays empty, hence the two hyphens, and a sender without usable characters becomes "form".
  for (const Case& k : {Case{"2024-05-01", "13:45Z", "Relay-1", "ics213-2405011345-relay1.txt"},
                        Case{"", "", "", "ics213--form.txt"}, Case{"x", "y", "!!", "ics213--form.txt"}}) {
    Ics213 f;
    f.date = QString::fromUtf8(k.date);
    f.time = QString::fromUtf8(k.time);
    f.from = QString::fromUtf8(k.from);
    EXPECT_EQ(f.mailboxName(), QString::fromUtf8(k.name));
  }
}

TEST(Ics213Budget, ByWaveform) {
  const QString name = QStringLiteral("ics213-2405011345-ab1cd.txt");
  // This budget is a fixed 2048 bytes.
  EXPECT_EQ(ics213_byte_budget(FormBearer::Fsq, QStringLiteral("ab1cd"), QStringLiteral("w1aw"), name), 2048U);
  EXPECT_GT(ics213_byte_budget(FormBearer::Ax1200, QStringLiteral("ab1cd"), QStringLiteral("w1aw"), name), 0U);
  // On AX1200 the names take their share of the budget. A recipient of 217 characters uses it up,
  // and the result must stop at zero, since an unsigned count that went below would turn into a
  // huge budget.
  EXPECT_EQ(ics213_byte_budget(FormBearer::Ax1200, QStringLiteral("ab1cd"), QString(217, QLatin1Char('w')), name), 0U);
  EXPECT_EQ(ics213_group_byte_budget(FormBearer::Ax1200, QStringLiteral("ab1cd"), QStringLiteral("net")), 4096U);
  EXPECT_EQ(ics213_group_byte_budget(FormBearer::Fsq, QStringLiteral("ab1cd"), QStringLiteral("net")), 2048U);
  EXPECT_GT(ics213_group_byte_budget(FormBearer::Hx48, QStringLiteral("ab1cd"), QStringLiteral("net")), 0U);
  EXPECT_TRUE(ics213_reader_hint(FormBearer::Fsq).startsWith(QStringLiteral("Sent as labeled plain text")));
  // A value outside the named bearers gets no hint at all.
  EXPECT_TRUE(ics213_reader_hint(static_cast<FormBearer>(9)).isEmpty());
}

// Tests the Send button at the last byte that fits and at the first that does not, for a group
// form with a budget of 200 and for a form to one station, which may grow past its budget as a
// file.
TEST(Ics213Dialog, CountsAgainstTheBudget) {
  keldrin::test::qtApp();
  Ics213Dialog group(QStringLiteral("net"), QStringLiteral("ab1cd"), 200, nullptr, true);
  group.show();
  auto* message = group.findChild<QPlainTextEdit*>(QStringLiteral("icsMessage"));
  QPushButton* send = nullptr;
  for (QPushButton* b : group.findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("Send form")) send = b;
  }
  // The button is found by its label, so a changed label ends the test here instead of in a null
  // pointer.
  ASSERT_NE(send, nullptr);
  EXPECT_FALSE(group.fileAtFarEnd());
  // The size of the form with an empty message. The letters typed next take one byte each in
  // UTF-8, so with a base of 90 the message gets 110 letters and the whole form comes to 200.
  const int base = static_cast<int>(group.result().serialize().toUtf8().size());
  message->setPlainText(QString(200 - base, QLatin1Char('a')));
  EXPECT_TRUE(send->isEnabled());  // exactly at the budget
  QTest::keyClicks(message, QStringLiteral("b"));
  EXPECT_FALSE(send->isEnabled());

  Ics213Dialog one(QStringLiteral("w1aw"), QStringLiteral("ab1cd"), 100);
  auto* text = one.findChild<QPlainTextEdit*>(QStringLiteral("icsMessage"));
  QTest::keyClicks(one.findChild<QLineEdit*>(QStringLiteral("icsSubject")), QStringLiteral("Water"));
  text->setPlainText(QString(500, QLatin1Char('a')));
  // 500 letters are well past the budget of 100. To one station that does not block the form but
  // turns it into a file, whose own limit is tested below.
  EXPECT_TRUE(one.fileAtFarEnd());
  const Ics213 r = one.result();
  EXPECT_EQ(r.to, QStringLiteral("W1AW"));
  EXPECT_EQ(r.subject, QStringLiteral("Water"));
  EXPECT_TRUE(r.time.endsWith(QLatin1Char('Z')));
  const int over = static_cast<int>(r.serialize().toUtf8().size());
  // over includes the 500 letters, so over - 500 is what the rest of the form takes. If over is
  // 600, the rest is 100 and the message gets 65436 letters, 65536 bytes in all.
  text->setPlainText(QString(500 + 65536 - over, QLatin1Char('a')));
  // Starts as false, so the check also fails when no such button is found.
  bool enabled = false;
  for (QPushButton* b : one.findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("Send form")) enabled = b->isEnabled();
  }
  EXPECT_TRUE(enabled);  // exactly 65536 bytes
  // One byte more, 65537, is too many even for a file.
  QTest::keyClicks(text, QStringLiteral("z"));
  for (QPushButton* b : one.findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("Send form")) {
      EXPECT_FALSE(b->isEnabled());
    }
  }
}

TEST(MailAskIntervalSetting, ClampsOnLoadAndSave) {
  keldrin::test::qtApp();
  QTemporaryDir dir;
  // The settings live in a file of the temporary folder, so the user's own are neither read nor
  // changed.
  QSettings settings(dir.filePath(QStringLiteral("t.ini")), QSettings::IniFormat);
  // Nothing is stored yet, which gives the default of 600 seconds.
  EXPECT_EQ(loadMailAskInterval(settings), 600);
  struct Case {
    const char* stored;
    int loaded;
  };
  // Zero, negative and unreadable values count as not set and give the default, not the nearest
  // limit. Positive values are pulled into 30 to 3600: 29 becomes 30 and 3601 becomes 3600.
  for (const Case& k : {Case{"", 600}, Case{"ten", 600}, Case{"0", 600}, Case{"-5", 600}, Case{"1", 30},
                        Case{"29", 30}, Case{"30", 30}, Case{"3600", 3600}, Case{"3601", 3600}, Case{"100000", 3600}}) {
    settings.setValue(QStringLiteral("mail/ask_interval_s"), QString::fromLatin1(k.stored));
    EXPECT_EQ(loadMailAskInterval(settings), k.loaded) << k.stored;
  }
  // Saving applies the same limits, so 10 is stored as 30 and 7200 as 3600, while 450 lies inside
  // and stays.
  for (const auto& [saved, stored] : {std::pair{10, 30}, std::pair{7200, 3600}, std::pair{450, 450}}) {
    saveMailAskInterval(settings, saved);
    EXPECT_EQ(settings.value(QStringLiteral("mail/ask_interval_s")).toInt(), stored);
  }
}

TEST(MailAskIntervalSetting, Texts) {
  struct Case {
    std::int64_t seconds;
    const char* interval;
    const char* age;
    const char* wait;
  };
  // The three texts round differently from one minute on. The interval is exact, the age rounds
  // down and the wait rounds up, so 61 seconds is "1 minute" ago but "2 minutes" to go, and nobody
  // is told to ask again too early. Zero reads as one second, and an hour stays in minutes.
  for (const Case& k : {Case{0, "1 second", "1 second", "1 second"}, Case{59, "59 seconds", "59 seconds", "59 seconds"},
                        Case{60, "1 minute", "1 minute", "1 minute"},
                        Case{61, "1 minute 1 second", "1 minute", "2 minutes"},
                        Case{119, "1 minute 59 seconds", "1 minute", "2 minutes"},
                        Case{3600, "60 minutes", "60 minutes", "60 minutes"}}) {
    EXPECT_EQ(mailAskIntervalText(k.seconds), QString::fromUtf8(k.interval)) << k.seconds;
    EXPECT_EQ(mailAskAgeText(k.seconds), QString::fromUtf8(k.age)) << k.seconds;
    EXPECT_EQ(mailAskWaitText(k.seconds), QString::fromUtf8(k.wait)) << k.seconds;
  }
  // The arguments are age, wait and interval in seconds: the same 61 reads as 1 minute ago and as
  // 2 minutes to wait.
  EXPECT_EQ(mailAskRefusalText(61, 61, 600),
            QStringLiteral("You asked everyone or a group for mail 1 minute ago. Asking everyone or a group is limited "
                           "to once every 10 minutes (set under Settings › Mail; the shortest is 30 seconds), so you "
                           "can ask again in 2 minutes, or ask one station now."));
  // Without a wait the closing sentence about asking again is left out.
  const QString note = mailAskLimitNote(90, std::nullopt, 90);
  EXPECT_EQ(note, QStringLiteral("You asked all stations or a group 1 minute ago. Asking them is limited to once every "
                                 "1 minute 30 seconds (set under Settings › Mail)."));
  EXPECT_EQ(mailAskLimitNote(10, 20, 30), QStringLiteral("You asked all stations or a group 10 seconds ago. Asking "
                                                         "them is limited to once every 30 seconds (set under "
                                                         "Settings › Mail). You may ask them again in 20 seconds."));
}

}  // namespace
