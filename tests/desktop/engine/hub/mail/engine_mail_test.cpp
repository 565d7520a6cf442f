// Custody mail on one hub: the Send-now and hold sentences, the durable
// write of bodies and objects, parking and depositing with the radio
// stopped, every custody event type against the stores, and what forged
// traffic from the air can and cannot make the hub keep.

#include <gtest/gtest.h>

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <future>
#include <chrono>
#include <map>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "core/ax25/sha256.h"
#include "core/fsq/fsq_engine.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "desktop/engine/services/mail_service.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/station_identity.h"
#include "desktop/profile/system_error.h"
#include "desktop/stores/memory/background_writer.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::SoloHub;
using tandrel::transport::ZvkMailEvent;
using tandrel::transport::ZvkMailEventType;
using tandrel::transport::ax25::Ax25FsOperation;
using tandrel::transport::ax25::Ax25FsStep;

// The folder that holds the hub's history file. The other readers here start from it: the mail
// journals lie directly in it and the body objects under its mail_objects folder.
QString storeDir() { return QFileInfo(keldrin::test::engineHistoryFile()).absolutePath(); }

// Reads the mail store's file instead of asking the hub, so a test that uses it proves what was
// written and not what is merely in memory. The result is empty both when the file cannot be
// opened and when no line carries the id.
std::optional<QJsonObject> letterOnDisk(const std::string& id) {
  QFile f(storeDir() + QStringLiteral("/zvk_mail_store.jsonl"));
  std::optional<QJsonObject> found;
  if (!f.open(QIODevice::ReadOnly)) return found;
  while (!f.atEnd()) {
    const QJsonDocument doc = QJsonDocument::fromJson(f.readLine());
    // The scan goes on after a match, so where the journal holds several records of one letter the
    // last one is returned, the one that reflects its latest state.
    if (doc.isObject() && doc.object().value(QStringLiteral("id")).toString().toStdString() == id) found = doc.object();
  }
  return found;
}

// The folder's name is the hex of the id's bytes, so "in-0" becomes 696e2d30. The id is passed
// with its length, so a zero byte inside it would be encoded too instead of ending the name.
QString objectFolder(const std::string& id) {
  return storeDir() + QStringLiteral("/mail_objects/") +
         QString::fromLatin1(QByteArray(id.data(), static_cast<qsizetype>(id.size())).toHex());
}

// A hub whose radio ran once on `technology` and stopped, so the mail
// waveform is that one and nothing is on the air.
struct StoppedHub : SoloHub {
  // The default speed is the slow FSQ-3, at which few bytes fit inline; a test that needs a longer
  // inline body has to ask for FSQ-42.
  explicit StoppedHub(RadioTechnology technology = RadioTechnology::Fsq,
                      tandrel::FsqMode fsqMode = tandrel::FsqMode::fsq3) {
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = technology;
    c.fsqMode = fsqMode;
    // The start is needed although the radio is stopped again at once: it is what gives the hub a
    // callsign, a waveform and a speed to judge later letters by.
    hub.start(c);
    hub.stop();
  }
};

// Pins the exact wording the operator reads for each refusal in the table, since the text is built
// from an enum value and a waveform name.
TEST(MailHold, SendNowSentences) {
  keldrin::test::engineApp();
  const std::pair<MailSendNow, const char*> cases[] = {
      {MailSendNow::notRunning, "Not sent: nothing is running on HX48, the waveform this letter goes out on. Start "
                                "the radio (or let HX48 run beside the selection) and press Send now again."},
      {MailSendNow::receiveOnly, "Not sent: this radio is set to receive only (Audio output: No output). Choose an "
                                 "output device on the Radio page to transmit."},
      {MailSendNow::netMode, "Not sent: Net mode is on, so mail is held. Turn Net mode off to send it."},
      {MailSendNow::mayNotTransmit, "Not sent: HX48 only listens here beside the selected waveform (Other waveforms, "
                                    "or the band the radio is on). Select HX48, or let other waveforms answer, to "
                                    "send it."},
      {MailSendNow::noMailService, "Not sent: HX48 is running without the mail service."},
      {MailSendNow::notHeld, "Not sent: this letter is no longer held here - it was delivered or given up."},
      {MailSendNow::otherDelivering, "Not sent: another station holding this letter is delivering it right now. It "
                                     "is tried again if that delivery fails."},
      {MailSendNow::attachmentPreparing, "Not sent yet: its attachment is still being prepared for the route it now "
                                         "takes. Try again in a moment."},
      {MailSendNow::goingOut, "Not sent again: the letter itself is going out right now. Press Cancel send beside "
                              "the mail activity line first to start it over."},
  };
  for (const auto& [value, sentence] : cases) {
    // The name goes in with blanks around it and the expected sentences have none, so the function
    // must trim it before it is put in.
    EXPECT_EQ(mail_send_now_refusal(value, QStringLiteral(" HX48 ")).toStdString(), sentence);
  }
  // These values have no refusal sentence and must give an empty string, which a caller can take
  // as nothing to show.
  for (const int value : {0, 3, 11}) {
    EXPECT_TRUE(mail_send_now_refusal(static_cast<MailSendNow>(value), QStringLiteral("FSQ")).isEmpty()) << value;
  }
  // With no waveform name the sentence falls back to "its waveform" in both places where the first
  // row of the table has HX48.
  EXPECT_EQ(mail_send_now_refusal(MailSendNow::notRunning, QString()).count(QStringLiteral("its waveform")), 2);
}

// Checks how the hold note picks its kind from net mode and the blocking reason, and how a frame's
// words are sorted into announcements, deliveries and neither.
TEST(MailHold, HoldNotesAndHeldFrameKinds) {
  keldrin::test::engineApp();
  // A reason made of blanks counts as no reason, so the letter is announced at once. The recipient
  // is trimmed and put in capitals for the sentence.
  const MailHoldNote now = mail_hold_for(false, QStringLiteral("   "), QStringLiteral(" w1aw "));
  EXPECT_EQ(now.kind, 0);
  EXPECT_TRUE(now.announceNow);
  EXPECT_EQ(now.sentence, QStringLiteral("Held for W1AW — announcing now, then waiting until W1AW is heard."));
  const MailHoldNote net = mail_hold_for(true, QString(), QStringLiteral("w1aw"));
  EXPECT_EQ(net.kind, 1);
  EXPECT_FALSE(net.announceNow);
  // Net mode is on here as well, yet the kind is 2 and not 1: a reason for not transmitting
  // outranks net mode, and its text ends the sentence.
  const MailHoldNote off = mail_hold_for(true, QStringLiteral("receive only"), QStringLiteral("w1aw"));
  EXPECT_EQ(off.kind, 2);
  EXPECT_EQ(off.sentence, QStringLiteral("Held for W1AW. Not transmitting: receive only"));
  const std::pair<const char*, int> kinds[] = {
      {"x mail DELIVERED y", 0}, {"x mail DELIVER y", 2},   {"mail DELIVER", 2},
      {"mail DELIVER mail ANNOUNCE", 1}, {"short", 0}, {"mail deliver", 0},
  };
  // The match is on whole words and on case: DELIVERED is not DELIVER, and the lower-case text
  // gives 0. When a text has both words the announcement wins with 1, even though DELIVER comes
  // first.
  for (const auto& [text, kind] : kinds) EXPECT_EQ(held_mail_kind_in_words(text), kind) << text;
}

// Drives the durable write through an observer that can refuse its renames, so a lock held by
// another program can be played out with an exact number of refusals.
TEST(MailDurableWrite, IdenticalBytesOnlySyncAndLocksWaitOnlyWhereAllowed) {
  keldrin::test::EngineScratch scratch;
  const QString target = QDir(scratch.path()).filePath(QStringLiteral("obj/mail-body.txt"));
  tandrel::transport::ax25::Ax25DurableFs fs;
  std::vector<Ax25FsOperation> steps;
  int renamesRefused = 0;
  // Sees each file operation before its outcome counts: it notes the operation, and returning
  // false makes that operation fail. The error is set first because the writer tells a lock, which
  // is worth a retry, from other failures by that code.
  fs.set_observer([&](const Ax25FsStep& step) {
    steps.push_back(step.operation);
    if (step.operation == Ax25FsOperation::rename && renamesRefused > 0) {
      --renamesRefused;
      syserr::set(syserr::kSharingViolation);
      return false;
    }
    return true;
  });
  ASSERT_TRUE(write_file_durably(target, "abc", fs, [] { return true; }));
  steps.clear();
  ASSERT_TRUE(write_file_durably(target, "abc", fs, [] { return true; }));
  // The second write finds the same bytes already in place, so there is no temporary and no
  // rename. The sync remains, because equal content read back does not prove that it has reached
  // the disk.
  EXPECT_EQ(steps, std::vector<Ax25FsOperation>{Ax25FsOperation::sync_file});

  // A lock that clears within six waits (50 ms doubling to 1600 ms) is
  // waited out where waiting is allowed (the writer thread); a seventh
  // refusal ends the write with the old bytes in place.
  const struct {
    // How many renames in a row are refused. Six leave the seventh attempt free to succeed; seven
    // use up that last attempt too.
    int refused;
    const char* bytes;
    bool written;
  } locks[] = {{6, "abcd", true}, {7, "abcx", false}};
  for (const auto& lock : locks) {
    SCOPED_TRACE(lock.refused);
    renamesRefused = lock.refused;
    steps.clear();
    // Counts how often the writer asks whether it may wait. It asks once before each sleep, so the
    // count is also the number of sleeps.
    int waits = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto mayWait = [&] {
      ++waits;
      return true;
    };
    EXPECT_EQ(write_file_durably(target, lock.bytes, fs, mayWait), lock.written);
    // The six waits are 50 + 100 + 200 + 400 + 800 + 1600 = 3150 ms. Both rows go through all of
    // them, so the lower bound holds for the failed write as well.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3150));
    EXPECT_EQ(waits, 6);
    // One first attempt and one after each of the six waits make seven renames in both rows; what
    // differs is whether the seventh is refused.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), Ax25FsOperation::rename), 7);
    // The temporary must be gone after a failure as well as after a success, or a given-up write
    // would leave its bytes beside the target.
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".new")));
    QFile now(target);
    ASSERT_TRUE(now.open(QIODevice::ReadOnly));
    // Both rows expect "abcd": the first has just written it, and the second fails to replace it
    // with "abcx", so the earlier bytes must still be whole.
    EXPECT_EQ(now.readAll(), QByteArray("abcd"));
  }
  // Where waiting is not allowed the first refusal ends it at once.
  renamesRefused = 2;
  steps.clear();
  int asked = 0;
  EXPECT_FALSE(write_file_durably(target, "abcde", fs, [&] {
    ++asked;
    return false;
  }));
  // The writer asked once, was told no and gave up without sleeping. Two refusals were armed, so a
  // retry would have shown up as a second rename.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), Ax25FsOperation::rename), 1);
  EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".new")));
  QFile kept(target);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("abcd"));
  // One of the two armed refusals was not used up, since the write above stopped after the first.
  // Without this reset it would hit the next write.
  renamesRefused = 0;
  steps.clear();
  // Empty content is a valid file and not an error: the write succeeds and the target shrinks from
  // four bytes to none.
  EXPECT_TRUE(write_file_durably(target, QByteArray(), fs, [] { return true; }));
  EXPECT_EQ(QFileInfo(target).size(), 0);
}

// While a radio receives, a GUI-thread write refused by a lock fails at
// once instead of sleeping through the 20 ms pump.
TEST(MailDurableWrite, ReceivingRadioNeverSleepsOnTheGuiThread) {
  // This hub stays running, unlike StoppedHub, because the rule under test depends on the receive
  // pump being active on the calling thread.
  SoloHub h;
  h.start(RadioTechnology::Fsq);
  ASSERT_TRUE(h.hub.pumpActive());
  int renames = 0;
  // The observer goes on the mail service's own file layer, so the refusal meets the write that
  // parkMail makes. The other operations pass, and the failure falls on the rename alone.
  h.hub.mailService().durableFs().set_observer([&](const Ax25FsStep& step) {
    if (step.operation != Ax25FsOperation::rename) return true;
    ++renames;
    syserr::set(syserr::kSharingViolation);
    return false;
  });
  const std::uint64_t stalls = h.hub.pumpStallCount();
  QString error;
  // 800 bytes are past FSQ's inline limit of 768 at any speed, so the body must become an object
  // on disk. A short letter would stay inline and not reach this write.
  EXPECT_TRUE(h.hub.parkMail(QStringLiteral("W1AW"), QString(800, QLatin1Char('x')), &error).isEmpty());
  EXPECT_EQ(error, QStringLiteral("The letter's body could not be saved to disk — nothing was held."));
  // A single rename shows there was no retry, and the unchanged stall count below shows that the
  // pump was not held up either.
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(h.hub.pumpStallCount(), stalls);
  // The body is saved before the letter is taken into the store, so a failed save leaves no letter
  // that points at a missing object.
  EXPECT_TRUE(h.hub.custodyMail().empty());
}

// A writer killed at any moment leaves the old bytes or the new ones, never
// a mix; the temporary it may leave is swept at the next upkeep.
TEST(MailDurableWrite, AKilledWriterLeavesWholeBytesAndItsTemporaryIsSwept) {
  StoppedHub h;
  const QString target = h.hub.mailObjectPath("kill-1", QStringLiteral("mail-body.txt"));
  // Two bodies of equal length, each made of one letter, so a torn or mixed file matches neither;
  // the size makes a write long enough for the kill to land inside one.
  const QByteArray a(200000, 'a');
  const QByteArray b(200000, 'b');
  tandrel::transport::ax25::Ax25DurableFs fs;
  // The target must exist whole before the first kill, so that there are old bytes to fall back
  // on.
  ASSERT_TRUE(write_file_durably(target, a, fs, [] { return false; }));
  for (int round = 0; round < 3; ++round) {
    // The child reports through this pipe that it has finished a write, so the parent kills it
    // while it is at work and not before it has begun.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child writes without end and does not leave the loop, so it never runs the test's own
      // cleanup on the shared folders. Even turns write b and odd ones a, so successive writes
      // differ and go the full way through the rename.
      for (int i = 0;; ++i) {
        write_file_durably(target, i % 2 ? a : b, fs, [] { return false; });
        // The signal comes after write number `round`: in round 0 after the first write and in
        // round 2 after the third, which varies the content that is in place when the kill comes.
        if (i == round) (void)!::write(ready[1], "x", 1);
      }
    }
    char c = 0;
    // Blocks until the child has completed that write.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    // The child is reaped before the target is read, so no write of its can still change the file
    // during the check.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray now = f.readAll();
    EXPECT_TRUE(now == a || now == b) << round << " " << now.size();
  }
  // A kill may or may not have left a temporary, so one is made by hand to give the sweep
  // something certain to remove.
  QFile stale(target + QStringLiteral(".new"));
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  // The sweep takes the temporary and must leave the object itself, although no letter owns it:
  // its folder is too fresh to count as an orphan.
  h.hub.mailService().maintainMailService();
  EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".new")));
  EXPECT_TRUE(QFileInfo::exists(target));
}

// Upkeep at store opening: an internal file a day old goes, a younger one
// stays; an orphaned object folder an hour old goes, an owned one never.
TEST(MailUpkeep, LeftoversAndOrphansAreSweptByAge) {
  StoppedHub h;
  QString error;
  // 800 bytes make the body an object, so this letter owns a folder under mail_objects that the
  // sweep has to spare.
  const std::string kept = h.hub.parkMail(QStringLiteral("W1AW"), QString(800, QLatin1Char('k')), &error).toStdString();
  ASSERT_FALSE(kept.empty());
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // Makes a small file, with its parent folders if need be, and dates it back to `when`.
  const auto touch = [](const QString& path, const QDateTime& when) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    // The time is set through a second handle once the first is closed, because a write flushed
    // later would set the file's time to now again.
    QFile g(path);
    EXPECT_TRUE(g.open(QIODevice::ReadWrite));
    EXPECT_TRUE(g.setFileTime(when, QFileDevice::FileModificationTime));
  };
  const QString old = paths::internalStagingDir() + QStringLiteral("/old.bin");
  const QString young = paths::internalStagingDir() + QStringLiteral("/young.bin");
  // The two files lie on either side of the limit of one day, 86400 s: this one is five seconds
  // past it and the next a minute short of it.
  touch(old, now.addSecs(-86400 - 5));
  touch(young, now.addSecs(-86400 + 60));
  const QString orphan = objectFolder("gone-letter") + QStringLiteral("/mail-body.txt");
  touch(orphan, now.addSecs(-7200));
  // Creating the file inside set the folder's own time to now, so the folder has to be dated back
  // separately for its age to count.
  const timeval twoHoursAgo[2] = {{now.toSecsSinceEpoch() - 7200, 0}, {now.toSecsSinceEpoch() - 7200, 0}};
  ASSERT_EQ(::utimes(objectFolder("gone-letter").toUtf8().constData(), twoHoursAgo), 0);
  // The owned folder is made just as old as the orphan, so what spares it below is its letter and
  // not its age.
  ASSERT_EQ(::utimes(objectFolder(kept).toUtf8().constData(), twoHoursAgo), 0);
  h.hub.mailService().maintainMailService();
  EXPECT_FALSE(QFileInfo::exists(old));
  EXPECT_TRUE(QFileInfo::exists(young));
  EXPECT_TRUE(QFileInfo::exists(objectFolder(kept) + QStringLiteral("/mail-body.txt")));
  EXPECT_FALSE(QFileInfo::exists(objectFolder("gone-letter")));
}

// Checks that mail text is found between other words of a message and that a broken tag ends the
// search.
TEST(MailNotes, MailTextInAnFsqBodyIsTheFirstTagOnly) {
  tandrel::transport::ZvkMailAnnounce announce;
  announce.headlines.push_back({"id-1", "ab1cd", 5});
  const auto text = tandrel::transport::fsq_legacy::encode_zvk_mail_fsq(announce, 4000);
  ASSERT_TRUE(text);
  const auto found = fsq_mail_in_body("w1aw: " + *text + " 73");
  ASSERT_TRUE(found);
  EXPECT_TRUE(std::holds_alternative<tandrel::transport::ZvkMailAnnounce>(*found));
  // The first tag does not decode. The valid one after it is not tried, so the result is empty,
  // the same as for a body without a tag.
  EXPECT_FALSE(fsq_mail_in_body("zvkm1:zz then " + *text));
  EXPECT_FALSE(fsq_mail_in_body("no tag here"));
}

// Purging an FSQ mailbox letter removes its mailbox file, unless another
// letter kept there still shares it; an AX1200 letter never touches it.
TEST(MailUpkeep, APurgedMailboxLetterTakesItsFileUnlessShared) {
  StoppedHub h;
  // Letters are put straight into the store, since the mailbox file and transport have to be set
  // to exact combinations.
  MailStore* store = h.hub.mailStoreForTest();
  QDir().mkpath(paths::mailboxDir());
  const auto file = [](const QString& name) {
    QFile f(paths::mailboxDir() + QLatin1Char('/') + name);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("letter text\n");
    return f.fileName();
  };
  // Stores a letter and returns the same value, so that it can be handed to the purge later; `box`
  // is a bare file name within the mailbox folder.
  const auto letter = [&](const std::string& id, const QString& box, const QString& transport) {
    MailMessage m;
    m.id = id;
    m.origin = QStringLiteral("w9xyz");
    m.final_recipient = QStringLiteral("ab1cd");
    m.custodian = QStringLiteral("ab1cd");
    m.body = QStringLiteral("letter text");
    m.received_at = QDateTime::currentDateTimeUtc();
    m.mailbox_file = box;
    m.source_transport = transport;
    EXPECT_TRUE(store->upsert(m));
    return m;
  };
  const QString alone = file(QStringLiteral("alone.txt"));
  const QString shared = file(QStringLiteral("shared.txt"));
  const QString ax = file(QStringLiteral("ax.txt"));
  const MailMessage a = letter("a", QStringLiteral("alone.txt"), QStringLiteral("fsq"));
  const MailMessage s1 = letter("s1", QStringLiteral("shared.txt"), QString());
  // This letter is not purged below. Its record is what keeps shared.txt in place when s1 goes.
  letter("s2", QStringLiteral("shared.txt"), QStringLiteral("fsq"));
  const MailMessage x = letter("x", QStringLiteral("ax.txt"), QStringLiteral("ax1200"));
  // The three letters are still in the store during these calls, so the check for sharing must
  // leave out the letter being purged; otherwise alone.txt would count as used by its own letter.
  // The file named by x stays because its transport is ax1200.
  for (const MailMessage& m : {a, s1, x}) h.hub.removeMailBackingFiles(m);
  EXPECT_FALSE(QFileInfo::exists(alone));
  EXPECT_TRUE(QFileInfo::exists(shared));
  EXPECT_TRUE(QFileInfo::exists(ax));
}

// Goes through the refusals from the outermost inwards, first no modem, then a malformed name,
// then a group that was not joined, and ends with the limit on asking everyone.
TEST(MailAsk, RefusalsAndTheAskInterval) {
  SoloHub h;
  QString refusal;
  EXPECT_FALSE(h.hub.queryMailFor(QStringLiteral("W1AW"), &refusal));
  EXPECT_EQ(refusal, QStringLiteral("Start a modem to check for mail."));
  h.start(RadioTechnology::Fsq);
  // The sentence quotes the name as typed but trimmed, so the operator can see what was taken for
  // a callsign.
  EXPECT_FALSE(h.hub.queryMailFor(QStringLiteral(" bad call! "), &refusal));
  EXPECT_EQ(refusal, QStringLiteral("“bad call!” is not a station mail can be asked of."));
  EXPECT_FALSE(h.hub.queryMailFor(QStringLiteral("@NETS"), &refusal));
  EXPECT_TRUE(refusal.startsWith(QStringLiteral("Join @NETS first"))) << refusal.toStdString();
  // One station is never limited; everyone is, once per interval.
  EXPECT_TRUE(h.hub.queryMailFor(QStringLiteral("W1AW"), &refusal)) << refusal.toStdString();
  EXPECT_TRUE(h.hub.queryMailFor(QStringLiteral("W1AW"), &refusal)) << refusal.toStdString();
  // Two questions to one station in a row have started no interval, so there is no waiting time to
  // report.
  EXPECT_FALSE(h.hub.mailAskAvailableIn());
  EXPECT_TRUE(h.hub.queryMailFor(QStringLiteral("allcall"), &refusal)) << refusal.toStdString();
  ASSERT_TRUE(h.hub.mailAskAvailableIn());
  // The bound leaves some seconds for the test itself to run after the question was sent.
  EXPECT_GT(*h.hub.mailAskAvailableIn(), 590);
  refusal.clear();
  // The name is matched without regard to case: the question went out as "allcall", and "ALLCALL"
  // falls under the same interval.
  EXPECT_FALSE(h.hub.queryMailFor(QStringLiteral("ALLCALL"), &refusal));
  EXPECT_FALSE(refusal.isEmpty());
  // An interval below the floor counts as 30 s.
  AppSettings().setValue("mail/ask_interval_s", 10);
  // The setting is read again at each query, so the shorter interval applies to the question
  // already asked. 10 s is raised to 30, hence at most 30 s remain where over 590 did before.
  EXPECT_LE(*h.hub.mailAskAvailableIn(), 30);
}

// The Holding overview: stopped radio, a letter of a waveform that does not
// run, a letter its session holds, and finished letters only when asked.
TEST(MailOverview, PhasesFollowTheSessionsAndFinishedLettersComeLast) {
  StoppedHub h;
  QString error;
  const std::string fsq = h.hub.parkMail(QStringLiteral("W1AW"), QStringLiteral("one"), &error).toStdString();
  const std::string done = h.hub.parkMail(QStringLiteral("K1ABC"), QStringLiteral("two"), &error).toStdString();
  MailStore* store = h.hub.mailStoreForTest();
  // The copy is taken before `done` is marked delivered below, so the HX48 letter keeps an open
  // custody state and belongs in the overview of held letters.
  MailMessage hx = *store->find(done);
  hx.id = "hx-letter";
  hx.source_transport = QStringLiteral("hx48");
  ASSERT_TRUE(store->upsert(hx));
  ASSERT_TRUE(store->setCustodyState(done, QStringLiteral("delivered")));
  // The map makes phases easy to compare but loses the order of the rows, so the order is checked
  // on the plain vector at the end.
  const auto phases = [&](bool finished) {
    std::map<std::string, int> out;
    for (const MailCustodyRow& row : h.hub.custodyOverview(finished)) out[row.id] = row.phase;
    return out;
  };
  // With the radio stopped both letters show the same phase, whatever their waveform. The
  // delivered one is left out because finished letters were not asked for.
  EXPECT_EQ(phases(false), (std::map<std::string, int>{{fsq, mailphase::kRadioStopped},
                                                       {"hx-letter", mailphase::kRadioStopped}}));
  // Starting FSQ tells the two apart: the session takes its own letter in, while the HX48 letter
  // has no running session to hold it.
  h.start(RadioTechnology::Fsq);
  EXPECT_EQ(phases(false), (std::map<std::string, int>{{fsq, mailphase::kParked},
                                                       {"hx-letter", mailphase::kNotOnThisWaveform}}));
  const std::vector<MailCustodyRow> all = h.hub.custodyOverview(true);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.back().id, done);
  EXPECT_EQ(all.back().phase, mailphase::kFinished);
  EXPECT_EQ(all.back().state, QStringLiteral("delivered"));
}

// One waveform and speed with a body size on either side of its inline limit; rows that leave
// fsqMode out run at FSQ-3.
struct ParkCase {
  RadioTechnology technology;
  const char* recipient;
  int inlineSize;  // a body kept inline
  int objectSize;  // the shortest body that becomes an object, or one well past the speed's share
  tandrel::FsqMode fsqMode = tandrel::FsqMode::fsq3;
};

// The inline limit is the waveform's, and on FSQ also what one transmission
// carries at the speed set: FSQ-42 takes 768 bytes inline, FSQ-3 only about
// 90 (how many exactly depends on the letters the envelope spells).
TEST(MailParking, InlineUpToTheWaveformsLimitThenAnObject) {
  const ParkCase cases[] = {{RadioTechnology::Fsq, "W1AW", 768, 769, tandrel::FsqMode::fsq42},
                            {RadioTechnology::Fsq, "W1AW", 60, 150},
                            {RadioTechnology::Ax1200, "W1AW-7", 128, 129},
                            {RadioTechnology::Hx48, "W1AW", 256, 257}};
  for (const ParkCase& c : cases) {
    // Both sizes use one hub, so the second letter is parked while the first is still held.
    StoppedHub h(c.technology, c.fsqMode);
    for (const int size : {c.inlineSize, c.objectSize}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.technology)) + " " + std::to_string(size));
      std::vector<QString> notices;
      QObject context;
      // The connection ends with `context` at the close of each size, before `notices` goes, so a
      // later letter's notice cannot reach an earlier list.
      QObject::connect(&h.hub, &EngineController::mailActivity, &context,
                       [&](const QString&, const QString& text, const ServiceNoticeBrief&) { notices.push_back(text); });
      QString error;
      // The blanks and the line break are not part of the letter: at size 128 the text passed is
      // 131 characters long and must still stay inline. The limit is therefore applied after
      // trimming.
      const QString text = QStringLiteral("  ") + QString(size, QLatin1Char('m')) + QStringLiteral("\n");
      const std::string id = h.hub.parkMail(QString::fromLatin1(c.recipient), text, &error).toStdString();
      ASSERT_FALSE(id.empty()) << error.toStdString();
      const auto disk = letterOnDisk(id);
      ASSERT_TRUE(disk);
      EXPECT_EQ(disk->value(QStringLiteral("custody_state")).toString(), QString());
      const bool object = size == c.objectSize;
      EXPECT_EQ(QFileInfo::exists(objectFolder(id) + QStringLiteral("/mail-body.txt")), object);
      // The store records a size for object bodies alone. An inline letter has 0 here, which other
      // tests use as the sign that no object was cut.
      EXPECT_EQ(disk->value(QStringLiteral("body_size")).toInt(), object ? size : 0);
      // Sixteen characters are the length of eight bytes in hex, the part of the hash that a
      // letter announces; an inline letter has no digest.
      EXPECT_EQ(disk->value(QStringLiteral("body_digest")).toString().size(), object ? 16 : 0);
      // One parking gives one notice, which is also kept as the last one for a view opened later.
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], QStringLiteral("Held for %1. It goes out when the radio is started.")
                                .arg(QString::fromLatin1(c.recipient)));
      EXPECT_EQ(h.hub.lastMailNotice(), notices[0]);
    }
  }
}

// Before any radio start this session, the station's saved identity is the
// letter's origin.
TEST(MailParking, ParkingBeforeAnyRadioStartUsesTheSavedIdentity) {
  SoloHub h;
  AppSettings settings;
  // The call is saved in capitals and comes out of the store in lower case, so the origin is
  // normalised on the way into the letter.
  save_station_identity(settings, {"AB1CD", "", 0, false});
  QString error;
  const std::string id = h.hub.parkMail(QStringLiteral("W1AW"), QStringLiteral("hello"), &error).toStdString();
  ASSERT_FALSE(id.empty()) << error.toStdString();
  EXPECT_EQ(letterOnDisk(id)->value(QStringLiteral("origin")).toString(), QStringLiteral("ab1cd"));
  ASSERT_EQ(h.hub.custodyOverview(false).size(), 1u);
  EXPECT_EQ(h.hub.custodyOverview(false)[0].phase, mailphase::kRadioStopped);
}

// After each refusal the reason must be filled in and the store left as it was. The errors are
// cleared between calls so that an old sentence cannot pass for a new one.
TEST(MailParking, RefusalsLeaveNothingStored) {
  StoppedHub ax(RadioTechnology::Ax1200);
  QString error;
  // A call with a prefix before a slash is refused on AX1200, and the refusal comes before
  // anything is stored.
  EXPECT_TRUE(ax.hub.parkMail(QStringLiteral("EA8/W1AW"), QStringLiteral("hi"), &error).isEmpty());
  EXPECT_FALSE(error.isEmpty());
  EXPECT_TRUE(ax.hub.custodyMail().empty());

  StoppedHub fsq;
  error.clear();
  // The cap is 256 * 1024 = 262144 bytes; this body is one byte over it, and the next one lies
  // exactly on it and is accepted.
  EXPECT_TRUE(fsq.hub.parkMail(QStringLiteral("W1AW"), QString(262145, QLatin1Char('x')), &error).isEmpty());
  EXPECT_TRUE(error.contains(QStringLiteral("256 KB"))) << error.toStdString();
  EXPECT_FALSE(fsq.hub.parkMail(QStringLiteral("W1AW"), QString(262144, QLatin1Char('x')), &error).isEmpty());
  error.clear();
  // The two names differ in case and blanks, so they must be normalised before they are compared.
  EXPECT_TRUE(fsq.hub.depositMail(QStringLiteral("W1AW"), QStringLiteral(" w1aw "), QStringLiteral("hi"), &error)
                  .isEmpty());
  EXPECT_EQ(error, QStringLiteral("The recipient and the custodian are the same station — just send it to them."));
  error.clear();
  EXPECT_TRUE(fsq.hub.depositMail(QStringLiteral("W1AW"), QStringLiteral("AB1CD"), QStringLiteral("hi"), &error)
                  .isEmpty());
  EXPECT_EQ(error, QStringLiteral("That is this station's own callsign — use New mail to hold it here."));
  // The one letter left is the body of exactly 262144 bytes; neither the oversized letter nor the
  // two deposits added a record.
  EXPECT_EQ(fsq.hub.custodyMail().size(), 1u);
}

// Names given by a sender become file names, so path parts, separators and reserved device names
// must not survive into them, and a letter's id must not lead out of the object folder.
TEST(MailParking, AttachmentNamesAndLetterFoldersAreSafe) {
  const std::pair<const char*, const char*> names[] = {
      {"../../x", "mail-att-x"}, {"C:\\docs\\my file.txt", "mail-att-my_file.txt"}};
  // Both kinds of slash count as separators on any platform, and just the last part is kept; a
  // blank inside it becomes an underscore.
  for (const auto& [given, want] : names) EXPECT_EQ(mailAttachmentObjectName(QString::fromLatin1(given)), want);
  for (const char* risky : {"CON", "C:\\x"}) {
    const QString name = mailAttachmentObjectName(QString::fromLatin1(risky));
    EXPECT_TRUE(name.startsWith(QStringLiteral("mail-att-")));
    // The prefix "mail-att-" is nine characters long, so mid(9) is the part that came from the
    // given name. CON is a reserved device name on Windows and must be altered.
    EXPECT_NE(name.mid(9).toUpper(), QStringLiteral("CON")) << name.toStdString();
  }
  // The given name is cut to 64 characters, so with the prefix the whole is at most 73 however
  // long the input was.
  EXPECT_LE(mailAttachmentObjectName(QString(300, QLatin1Char('a'))).size(), 9 + 64);
  // The prefix is recognised without regard to case and taken off for display; a name that is
  // nothing but the prefix gives an empty string.
  EXPECT_EQ(mailAttachmentDisplayName(QStringLiteral("MAIL-ATT-x.bin")), QStringLiteral("x.bin"));
  EXPECT_TRUE(mailAttachmentDisplayName(QStringLiteral("mail-att-")).isEmpty());

  StoppedHub h;
  // The second id is built with an explicit length, because a plain C string would end at the zero
  // byte and become "a".
  for (const std::string& id : {std::string("../x"), std::string("a\0b", 3), std::string("CON")}) {
    const QString path = h.hub.mailObjectPath(id, QString());
    EXPECT_TRUE(path.startsWith(storeDir() + QStringLiteral("/mail_objects/"))) << path.toStdString();
    EXPECT_FALSE(path.mid(storeDir().size()).contains(QStringLiteral(".."))) << path.toStdString();
  }
  // An id of 65 characters is refused with an empty path, so callers must be ready for a letter id
  // that yields no place on disk.
  EXPECT_TRUE(h.hub.mailObjectPath(std::string(65, 'a'), QString()).isEmpty());
}

// Every custody event type with no session to answer, against the stores.
TEST(MailEvents, EveryTypeAgainstTheStores) {
  StoppedHub h;
  MailStore* store = h.hub.mailStoreForTest();
  ASSERT_NE(store, nullptr);
  // A letter held here for W1AW, handed to K1ABC to carry.
  MailMessage held;
  held.id = "held-1";
  held.origin = QStringLiteral("ab1cd");
  held.final_recipient = QStringLiteral("w1aw");
  held.custodian = QStringLiteral("ab1cd");
  held.via = QStringLiteral("k1abc");
  held.body = QStringLiteral("hello");
  held.received_at = QDateTime::currentDateTimeUtc();
  held.source_transport = QStringLiteral("fsq");
  held.transmitted_by = QStringLiteral("FSQ");
  // Puts an untouched copy of the held letter under a new id, so that each case starts from the
  // same open state and one event cannot spoil another's letter.
  const auto fresh = [&](const std::string& id) {
    MailMessage m = held;
    m.id = id;
    ASSERT_TRUE(store->upsert(m));
  };
  // One event and what it must leave behind. `result` is what handleMailEvent returns, which is
  // separate from whether the operator gets a notice: type 9 returns true and tells nothing.
  struct Case {
    int type;
    std::string id;
    const char* peer;
    bool result;
    QString state;  // of the letter afterwards; "-" for no letter
    bool notice;
  };
  fresh("h7");
  fresh("h8");
  fresh("h9");
  fresh("h11");
  fresh("h13");
  fresh("h14");
  // The order of the rows matters, as some share a letter. Type 5 must find h7 still open before
  // type 7 delivers it. Type 12 is refused for h11, which is still held here, but accepted for h13
  // once type 13 has marked it transferred to k1abc.
  const std::vector<Case> cases = {
      {0, "in-0", "k1abc", true, QString(), true},   {2, "in-2", "w9xyz", false, QStringLiteral("-"), false},
      {3, "in-3", "w9xyz", false, QStringLiteral("-"), false}, {4, "in-4", "w9xyz", false, QStringLiteral("-"), false},
      {5, "h7", "w1aw", false, QString(), false},     {6, "none-6", "w1aw", false, QStringLiteral("-"), false},
      {7, "h7", "w1aw", true, QStringLiteral("delivered"), true}, {8, "h8", "w1aw", true, QStringLiteral("expired"), true},
      {9, "h9", "w1aw", true, QStringLiteral("cancelled"), false}, {10, "none-10", "w1aw", true, QStringLiteral("-"), true},
      {11, "h11", "w1aw", true, QString(), true},     {12, "h11", "w1aw", false, QString(), false},
      {13, "h13", "k1abc", true, QStringLiteral("transferred"), false},
      {12, "h13", "k1abc", true, QStringLiteral("delivered"), true},
      {14, "h14", "k1abc", true, QString(), false},   {15, "dep-15", "k1abc", true, QString(), true},
      {16, "none-16", "k1abc", false, QStringLiteral("-"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.id);
    int notices = 0;
    QObject context;
    QObject::connect(&h.hub, &EngineController::mailActivity, &context,
                     [&](const QString&, const QString&, const ServiceNoticeBrief&) { ++notices; });
    ZvkMailEvent e;
    e.type = static_cast<ZvkMailEventType>(c.type);
    e.message_id = c.id;
    e.peer = c.peer;
    // Type 15 leaves a letter to carry, so it needs an origin and a recipient that are both other
    // stations. The remaining types leave the recipient empty, and for a delivery the hub fills in
    // its own call.
    e.origin = c.type == 15 ? "k1abc" : "w9xyz";
    e.final_recipient = c.type == 15 ? "n0xyz" : "";
    e.body = "text";
    // The empty variant stands for no session to answer through, so the stores must change even
    // when no reply can be sent.
    EXPECT_EQ(h.hub.mailService().handleMailEvent(e, "fsq", std::monostate{}), c.result);
    const auto letter = store->find(c.id);
    if (c.state == QLatin1String("-")) {
      EXPECT_FALSE(letter);
    } else {
      ASSERT_TRUE(letter);
      EXPECT_EQ(letter->custody_state, c.state);
      // The state is compared in memory and again on disk, because a change that stayed in memory
      // would be lost at the next start.
      const auto disk = letterOnDisk(c.id);
      ASSERT_TRUE(disk);
      EXPECT_EQ(disk->value(QStringLiteral("custody_state")).toString(), c.state);
    }
    // What counts is whether the operator was told at all, not how many notices there were.
    EXPECT_EQ(notices > 0, c.notice);
  }
  // The delivered letter names the waveform that carried it; the delivery
  // filed here counts as delivered to this station.
  EXPECT_EQ(store->find("h7")->delivered_by, QStringLiteral("FSQ"));
  EXPECT_TRUE(h.hub.letterDeliveredHere("in-0"));
  EXPECT_EQ(store->find("in-0")->final_recipient, QStringLiteral("ab1cd"));
  // The peer k1abc handed the letter over while its origin is w9xyz, so the peer is recorded as
  // the station it came through.
  EXPECT_EQ(store->find("in-0")->via, QStringLiteral("k1abc"));
  EXPECT_TRUE(store->find("h11")->last_announce_at.isValid());
  // The letter was marked as handed to k1abc; this event clears that mark and leaves it held here
  // with its state still open.
  EXPECT_TRUE(store->find("h14")->via.isEmpty());
  // For a letter left to carry the custodian becomes this station, while origin and recipient
  // remain the others.
  EXPECT_EQ(store->find("dep-15")->custodian, QStringLiteral("ab1cd"));
}

// A delivery is confirmed, and told as arrived, only once its letter is on
// disk: with the writer's thread held nothing is said and the file lacks
// it; let go, both come; a write the disk refuses tells no arrival and
// leaves no letter to be confirmed again.
TEST(MailEvents, ADeliveryIsConfirmedOnlyOnceItsLetterIsOnDisk) {
  StoppedHub h;
  MailStore* store = h.hub.mailStoreForTest();
  ASSERT_NE(store, nullptr);
  QObject context;
  BackgroundWriter writer(&context);
  // Declared after the writer, so it is destroyed first: the store lets go of the writer before
  // the writer is gone, also when a failed assertion leaves the test early.
  struct Unroute {
    MailStore* store;
    ~Unroute() { store->setBackgroundWriter(nullptr); }
  } unroute{store};
  store->setBackgroundWriter(&writer);
  int arrivals = 0;
  QObject::connect(&h.hub, &EngineController::mailActivity, &context,
                   [&](const QString&, const QString&, const ServiceNoticeBrief&) { ++arrivals; });
  const auto deliver = [&](const std::string& id) {
    ZvkMailEvent e;
    e.type = static_cast<ZvkMailEventType>(0);
    e.message_id = id;
    e.peer = "k1abc";
    e.origin = "w9xyz";
    e.body = "text";
    return h.hub.mailService().handleMailEvent(e, "fsq", std::monostate{});
  };
  // Holds the writer's thread: its first job waits on this promise, so the letter's save has to
  // queue behind it for as long as the test likes.
  std::promise<void> letGo;
  std::shared_future<void> gate = letGo.get_future().share();
  ASSERT_TRUE(writer.submit("gate", [gate] { gate.wait(); return true; }, {}));
  // True means that the delivery was taken on, not that it is stored; the save is still queued at
  // this point.
  EXPECT_TRUE(deliver("in-held"));
  // Events are run before and after a short sleep, so that an arrival told too early would have
  // had time to show.
  QCoreApplication::processEvents();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  QCoreApplication::processEvents();
  EXPECT_EQ(arrivals, 0);
  EXPECT_FALSE(letterOnDisk("in-held"));
  letGo.set_value();
  // Draining finishes the jobs on the writer's thread, but their completions are handled on this
  // one, so the events must be run before the count can change.
  writer.drain();
  QCoreApplication::processEvents();
  EXPECT_EQ(arrivals, 1);
  EXPECT_TRUE(letterOnDisk("in-held"));

  // The switch is static and so reaches every store in the process; it is turned off again before
  // the checks so that a failed one cannot leave it set.
  MailStore::testFailCommits(true);
  EXPECT_TRUE(deliver("in-refused"));
  writer.drain();
  QCoreApplication::processEvents();
  MailStore::testFailCommits(false);
  EXPECT_EQ(arrivals, 1);
  // The letter must leave memory as well. If it stayed, a repeat of the delivery would look like
  // one already filed and would be confirmed without being on disk.
  EXPECT_FALSE(store->contains("in-refused"));
  EXPECT_FALSE(letterOnDisk("in-refused"));
}

// Feeds the service what any station could send: a replayed id with another body, deposits in this
// station's name, oversized bodies and a flood of offers. What the hub keeps must stay the first,
// the allowed and the bounded.
TEST(MailEvents, ForgedTrafficFromTheAirIsBounded) {
  StoppedHub h;
  MailService& mail = h.hub.mailService();
  MailStore* store = h.hub.mailStoreForTest();
  ZvkMailEvent delivery;
  delivery.type = ZvkMailEventType::letter_received;
  delivery.message_id = "replayed";
  delivery.peer = "w9xyz";
  delivery.origin = "w9xyz";
  delivery.body = "first";
  EXPECT_TRUE(mail.handleMailEvent(delivery, "fsq", std::monostate{}));
  // The same id comes again with other text. It is refused, and the stored letter keeps "first",
  // so a known id cannot be used to overwrite a letter.
  delivery.body = "second";
  EXPECT_FALSE(mail.handleMailEvent(delivery, "fsq", std::monostate{}));
  EXPECT_EQ(store->find("replayed")->body, QStringLiteral("first"));

  // A deposit claiming this station as its origin, with a suffix or SSID.
  for (const char* origin : {"ab1cd", "AB1CD-7", "ea8/ab1cd/p"}) {
    ZvkMailEvent deposit;
    deposit.type = ZvkMailEventType::deposit_offered;
    deposit.message_id = std::string("own-") + origin;
    deposit.peer = "k1abc";
    deposit.origin = origin;
    deposit.final_recipient = "n0xyz";
    deposit.body = "x";
    // The calls are compared by their base: capitals, the SSID in AB1CD-7 and the parts around the
    // slashes in ea8/ab1cd/p all come down to ab1cd.
    EXPECT_FALSE(mail.handleMailEvent(deposit, "fsq", std::monostate{})) << origin;
    EXPECT_FALSE(store->contains(deposit.message_id)) << origin;
  }

  // Bodies past the cap are refused before any transfer; at the cap they wait.
  for (const std::uint32_t size : {262144u, 262145u}) {
    ZvkMailEvent offer;
    offer.type = ZvkMailEventType::body_offered;
    offer.message_id = "big-" + std::to_string(size);
    offer.peer = "w9xyz";
    // The size doubles as the object id, which gives the two offers separate keys, so the count
    // below belongs to one offer alone.
    offer.object_id = size;
    offer.body_size = size;
    mail.handleMailEvent(offer, "fsq", std::monostate{});
    EXPECT_EQ(h.hub.mailService().pendingMailBodies().count({"fsq", "w9xyz", size}), size == 262144u ? 1u : 0u);
  }

  // 10^3 offers from distinct callsigns: the awaited bodies stay bounded.
  for (int i = 0; i < 1000; ++i) {
    ZvkMailEvent offer;
    // Odd numbers are bodies for this station and even ones are deposits. They fill the same
    // table, so a single limit has to cover both kinds.
    offer.type = i % 2 ? ZvkMailEventType::body_offered : ZvkMailEventType::deposit_offered;
    offer.message_id = "forged-" + std::to_string(i);
    // A new callsign per offer means that a limit per station would not help; the table as a whole
    // must be bounded.
    offer.peer = "w" + std::to_string(i) + "x";
    offer.origin = offer.peer;
    offer.object_id = static_cast<std::uint32_t>(i + 1);
    offer.body_size = 10;
    mail.handleMailEvent(offer, "fsq", std::monostate{});
  }
  // The table is exactly full and the count of dropped bodies has risen, so offers past the limit
  // cost a claim instead of more memory.
  EXPECT_EQ(mail.pendingMailBodies().size(), MailService::kPendingBodyLimit);
  EXPECT_GT(mail.unsettledBodiesDropped(), 0u);
  // Claims whose transfer never started within a day go.
  h.clock.advance(std::chrono::hours(25));
  // The stale claims go when a new offer is handled, not by the clock alone, so one more offer is
  // needed to see it.
  ZvkMailEvent late;
  late.type = ZvkMailEventType::body_offered;
  late.message_id = "late";
  late.peer = "w9xyz";
  late.object_id = 77;
  late.body_size = 10;
  mail.handleMailEvent(late, "fsq", std::monostate{});
  // What is left is the new offer: everything from before the 25 hours has passed its day.
  EXPECT_EQ(mail.pendingMailBodies().size(), 1u);
}

// Walks one letter through the states in which Send now is refused, in an order that shows which
// reason is given when several apply.
TEST(MailSendNow, RefusalsInTheirOrder) {
  SoloHub h;
  h.start(RadioTechnology::Fsq, true);
  QString refusal;
  // The radio is set to receive only here, yet the answer is notHeld, so an unknown letter is
  // recognised before the radio is looked at.
  EXPECT_EQ(h.hub.nudgeMail("absent", &refusal), MailSendNow::notHeld);
  const std::string id = h.hub.parkMail(QStringLiteral("W1AW"), QStringLiteral("hi"), &refusal).toStdString();
  ASSERT_FALSE(id.empty()) << refusal.toStdString();
  // Now two reasons apply at once, net mode and receive only; the next line shows which one the
  // operator is told.
  h.hub.setNetModeForTest(true);
  EXPECT_EQ(h.hub.nudgeMail(id, &refusal), MailSendNow::receiveOnly);  // receive-only is asked first
  h.hub.stop();
  h.start(RadioTechnology::Fsq);
  h.hub.setNetModeForTest(true);
  EXPECT_EQ(h.hub.nudgeMail(id, &refusal), MailSendNow::netMode);
  h.hub.setNetModeForTest(false);
  // With nothing in the way the letter is pushed, and the refusal text left from the call before
  // must be emptied.
  EXPECT_EQ(h.hub.nudgeMail(id, &refusal), MailSendNow::pushed);
  EXPECT_TRUE(refusal.isEmpty());
  h.hub.stop();
  EXPECT_EQ(h.hub.nudgeMail(id, &refusal), MailSendNow::notRunning);
  // The sentence for a waveform that is not running names it twice, as the table in
  // SendNowSentences shows.
  EXPECT_EQ(refusal.count(QStringLiteral("FSQ")), 2);
  // Nothing can be going out while the radio is stopped, so there is no delivery to stop and the
  // call says so.
  EXPECT_FALSE(h.hub.stopMailDelivery(id));
  h.start(RadioTechnology::Fsq);
  EXPECT_TRUE(h.hub.cancelCustody(id));
  // While the radio runs the store's saves are jobs of the writer thread.
  bool saved = false;
  h.hub.mailStoreForTest()->whenSaved([&](bool ok) { saved = ok; });
  // Waits up to 4000 * 5 = 20000 ms for the save, running events in between so that its completion
  // can be handled here. Reading the file at once could still show the letter as held.
  for (int i = 0; i < 4000 && !saved; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    QCoreApplication::processEvents();
  }
  ASSERT_TRUE(saved);
  EXPECT_EQ(letterOnDisk(id)->value(QStringLiteral("custody_state")).toString(), QStringLiteral("cancelled"));
  // A cancelled letter stays in the store with its state, but for Send now it counts as no longer
  // held.
  EXPECT_EQ(h.hub.nudgeMail(id, &refusal), MailSendNow::notHeld);
  EXPECT_EQ(refusal, QStringLiteral("Not sent: this letter is no longer held here - it was delivered or given up."));
}

// A held letter whose body object changed is kept out of the sessions, and
// the operator is told once per start.
TEST(MailSeeding, ALetterWhoseBodyChangedIsNotSeededAndTheOperatorIsTold) {
  StoppedHub h;
  QString error;
  const std::string id = h.hub.parkMail(QStringLiteral("W1AW"), QString(800, QLatin1Char('m')), &error).toStdString();
  ASSERT_FALSE(id.empty());
  const QString object = objectFolder(id) + QStringLiteral("/mail-body.txt");
  QFile f(object);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  // One byte is changed in place and the length stays 800, so comparing sizes would not notice;
  // the content itself has to be checked against the digest.
  f.seek(10);
  f.write("x");
  f.close();
  std::vector<QString> notices;
  QObject context;
  QObject::connect(&h.hub, &EngineController::mailActivity, &context,
                   [&](const QString&, const QString& text, const ServiceNoticeBrief&) { notices.push_back(text); });
  h.start(RadioTechnology::Fsq);
  ASSERT_NE(h.hub.engine(), nullptr);
  // The session must not announce a letter whose body no longer matches what was recorded, since
  // the receiver would fetch bytes that fail its own check.
  EXPECT_TRUE(h.hub.engine()->mail_holdings().empty());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].startsWith(QStringLiteral("1 held letter"))) << notices[0].toStdString();
  // The letter is not lost: it stays in the overview, under the phase for letters that the running
  // session does not hold.
  EXPECT_EQ(h.hub.custodyOverview(false).at(0).phase, mailphase::kNotOnThisWaveform);
  // An intact letter is seeded.
  QFile back(object);
  ASSERT_TRUE(back.open(QIODevice::ReadWrite));
  back.seek(10);
  back.write("m");
  back.close();
  // Objects are checked as a session is seeded, so mending the file has no effect until the next
  // start.
  h.hub.stop();
  h.start(RadioTechnology::Fsq);
  EXPECT_EQ(h.hub.engine()->mail_holdings().size(), 1u);
}

}  // namespace

namespace {

// The first eight bytes of the SHA-256 of `bytes`, as a letter announces them.
tandrel::transport::ZvkMailBodyDigest claimDigest(const QByteArray& bytes) {
  tandrel::transport::ax25::Sha256 sha;
  // The hash works on unsigned bytes while QByteArray holds char, hence the cast; the length is
  // passed along, so zero bytes are hashed as well.
  sha.update({reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())});
  const auto full = sha.finish();
  tandrel::transport::ZvkMailBodyDigest out{};
  std::copy_n(full.begin(), 8, out.begin());
  return out;
}

// Tells whether any record of the given journal carries the id, without looking at its other
// fields. A journal that does not exist yet gives false, as does one without the letter.
bool journalHolds(const QString& file, const std::string& id) {
  QFile f(storeDir() + QLatin1Char('/') + file);
  if (!f.open(QIODevice::ReadOnly)) return false;
  while (!f.atEnd()) {
    const QJsonDocument doc = QJsonDocument::fromJson(f.readLine());
    if (doc.isObject() && doc.object().value(QStringLiteral("id")).toString().toStdString() == id) return true;
  }
  return false;
}

}  // namespace

// A body whose save is still on the writer thread when the radio stops and
// the hub closes is filed as usual; a fresh hub on the same profile finds the
// letter, and an offer of the same body again is acknowledged, not claimed.
TEST(MailBodyClaims, ASaveInFlightAtAStopIsFiledAndAFreshHubKnowsIt) {
  // The two ways a body can come in: as an attachment of a letter for this station, or as the body
  // of a letter left here for another to collect. They are filed in different places.
  struct Case {
    const char* name;
    bool deposit;
  };
  for (const Case c : {Case{"delivered attachment", false}, Case{"deposited letter", true}}) {
    SCOPED_TRACE(c.name);
    // The scratch profile, audio and clock live outside the hub, so that the second hub below
    // opens the very files the first one left.
    keldrin::test::EngineScratch scratch;
    keldrin::test::LoopbackAudioPair pair;
    keldrin::test::SimulatedClock clock;
    const auto line = std::make_shared<keldrin::test::FakePttController::State>();
    // Held by pointer because the hub must be destroyed and built anew in the middle of the test.
    auto hub = std::make_unique<EngineController>(keldrin::test::loopbackSeams(pair, 0, clock, line));
    hub->start(keldrin::test::fsqConfig(QStringLiteral("AB1CD")));
    ASSERT_TRUE(hub->running());
    const std::string id = c.deposit ? "held-at-stop" : "filed-at-stop";
    const QByteArray bytes = QByteArray("A body that was still being saved when the radio stopped. ").repeated(20);
    ZvkMailEvent offer;
    offer.type = c.deposit ? ZvkMailEventType::deposit_offered : ZvkMailEventType::body_offered;
    offer.message_id = id;
    offer.peer = "w9xyz";
    offer.origin = "w9xyz";
    offer.final_recipient = c.deposit ? "n0xyz" : "ab1cd";
    offer.object_id = 4242;
    // Kind 1 goes with a letter's own body and kind 2 with an attachment; the latter is kept as a
    // file and not turned into the letter's text.
    offer.body_kind = c.deposit ? 1 : 2;
    offer.body_size = static_cast<std::uint32_t>(bytes.size());
    offer.body_digest = claimDigest(bytes);
    MailService& mail = hub->mailService();
    mail.handleMailEvent(offer, "fsq", std::monostate{});
    // A claim is known by waveform, sending station and object id together, so equal object ids
    // from two stations do not meet.
    const MailService::MailBodyKey key{"fsq", "w9xyz", 4242};
    ASSERT_EQ(mail.pendingMailBodies().count(key), 1u);
    // The test writes the received file itself and then reports the transfer as finished, so no
    // audio has to pass.
    const QString received = QDir(keldrin::test::engineQpath(scratch.path())).filePath(QStringLiteral("report.txt"));
    {
      QFile f(received);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(bytes);
    }
    // The radio runs: the save goes to the writer, whose completion would
    // come through an event loop this hub never runs again.
    EXPECT_FALSE(mail.settleMailBodyClaim(key, received, "zvk-fsq", true, std::monostate{}));
    // The call above returned false because nothing is filed yet: the save is counted as in flight
    // and its key still counts as awaited.
    EXPECT_EQ(mail.bodySavesInFlight(), 1u);
    EXPECT_TRUE(mail.mailBodyAwaited("fsq", "w9xyz", 4242));
    // No events are run here, so the stop itself has to finish the save and file the letter. If it
    // left that to the completion, the letter would be lost when the hub closes.
    hub->stop();
    EXPECT_EQ(mail.bodySavesInFlight(), 0u);
    hub.reset();

    const std::optional<QJsonObject> stored = letterOnDisk(id);
    ASSERT_TRUE(stored) << "the letter is not in the mail store's file";
    EXPECT_EQ(stored->value(QStringLiteral("custody_state")).toString(), QString());
    // A receipt records that a letter reached its recipient, so a letter that is merely being
    // carried must not have one.
    EXPECT_EQ(journalHolds(QStringLiteral("zvk_mail_receipts.jsonl"), id), !c.deposit);
    const QString bodyFile = c.deposit ? objectFolder(id) + QStringLiteral("/mail-body.txt")
                                       : EngineController::receivedAttachmentPath(id);
    QFile kept(bodyFile);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << bodyFile.toStdString();
    EXPECT_EQ(kept.readAll(), bytes);

    // A fresh hub on the same profile: nothing is awaited, the letter is
    // there, and the sender's offer again is answered from what is filed.
    hub = std::make_unique<EngineController>(keldrin::test::loopbackSeams(pair, 0, clock, line));
    MailService& fresh = hub->mailService();
    EXPECT_TRUE(fresh.pendingMailBodies().empty());
    // The fresh hub does not know the key by itself; it learns it below, when the offer comes
    // again and the letter is found in the store.
    EXPECT_FALSE(fresh.mailBodyAwaited("fsq", "w9xyz", 4242));
    const std::optional<MailMessage> letter = hub->mailStoreForTest()->find(id);
    ASSERT_TRUE(letter);
    if (c.deposit) {
      EXPECT_EQ(letter->custodian, QStringLiteral("ab1cd"));
      EXPECT_EQ(letter->body, QString::fromUtf8(bytes));
      EXPECT_EQ(letter->body_size, static_cast<std::uint32_t>(bytes.size()));
    } else {
      EXPECT_TRUE(letter->body_is_file);
      EXPECT_EQ(letter->attachment_path, bodyFile);
      ASSERT_EQ(hub->inboxMail().size(), 1u);
      // The sender repeats its offer because it may not have heard the answer. The filed letter
      // answers it: no claim is opened, and the key counts as known from here on.
      fresh.handleMailEvent(offer, "fsq", std::monostate{});
      EXPECT_TRUE(fresh.pendingMailBodies().empty());
      EXPECT_TRUE(fresh.mailBodyAwaited("fsq", "w9xyz", 4242));
    }
    hub.reset();
  }
}

namespace {

// A body offer whose file already came in before the offer was heard: filed
// from that file at once when it came whole, unpublished, from the same
// station on the same waveform; otherwise the offer waits for a transfer
// (a delivery whose file holds other bytes is refused instead).
TEST(MailBodyClaims, AnOfferWhoseBodyAlreadyCameInIsFiledFromItsFile) {
  // One early file and one offer. `filed` and `waits` are both false in a single row, that of a
  // delivery with other bytes, which is refused outright.
  struct Case {
    const char* name;
    bool deposit;
    const char* transport;
    const char* status;
    bool published;
    bool fileThere;
    bool sameBytes;
    bool filed;
    bool waits;
  };
  const Case cases[] = {
      {"delivered", false, "zvk-fsq", "completed", false, true, true, true, false},
      {"deposited", true, "zvk-fsq", "completed", false, true, true, true, false},
      {"another waveform", false, "zvk-hx48", "completed", false, true, true, false, true},
      {"published", false, "zvk-fsq", "completed", true, true, true, false, true},
      {"failed", false, "zvk-fsq", "failed", false, true, true, false, true},
      {"file gone", false, "zvk-fsq", "completed", false, false, true, false, true},
      {"other bytes, delivered", false, "zvk-fsq", "completed", false, true, false, false, false},
      {"other bytes, deposited", true, "zvk-fsq", "completed", false, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoppedHub h;
    MailService& mail = h.hub.mailService();
    FileHistoryStore* history = h.hub.fileHistoryForTest();
    ASSERT_NE(history, nullptr);
    const QByteArray bytes = QByteArray("A letter's body that came in before its offer was heard. ").repeated(4);
    const QString path = paths::internalTransfersDir() + QStringLiteral("/mail-body.txt");
    QDir().mkpath(paths::internalTransfersDir());
    if (c.fileThere) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      // Changing the letter A to B alters four bytes, one per repeat, and keeps the length, so the
      // digest is what tells the files apart. The copy is needed because replace works in place.
      f.write(c.sameBytes ? bytes : QByteArray(bytes).replace('A', 'B'));
    }
    // The history record is how the service finds the early file, by object id and station.
    // Transport, status and the published flag then decide whether it may be used.
    FileHistoryRecord record;
    record.id = "zvkin-5150-w9xyz";
    record.transport = QString::fromLatin1(c.transport);
    record.incoming = true;
    record.station = QStringLiteral("w9xyz");
    record.filename = QStringLiteral("mail-body.txt");
    record.local_path = path;
    record.status = QString::fromLatin1(c.status);
    record.object_id = 5150;
    record.published = c.published;
    ASSERT_TRUE(history->upsert(record));

    const std::string id = c.deposit ? "held-early" : "filed-early";
    ZvkMailEvent offer;
    offer.type = c.deposit ? ZvkMailEventType::deposit_offered : ZvkMailEventType::body_offered;
    offer.message_id = id;
    // In capitals on purpose: the history has w9xyz, and the two must still be matched as one
    // station.
    offer.peer = "W9XYZ";
    offer.origin = "w9xyz";
    offer.final_recipient = c.deposit ? "n0xyz" : "ab1cd";
    offer.object_id = 5150;
    offer.body_kind = 1;
    offer.body_size = static_cast<std::uint32_t>(bytes.size());
    offer.body_digest = claimDigest(bytes);
    EXPECT_EQ(mail.handleMailEvent(offer, "fsq", std::monostate{}), c.filed);

    const MailService::MailBodyKey key{"fsq", "w9xyz", 5150};
    EXPECT_EQ(mail.pendingMailBodies().count(key), c.waits ? 1u : 0u);
    const std::optional<MailMessage> letter = h.hub.mailStoreForTest()->find(id);
    EXPECT_EQ(letter.has_value(), c.filed);
    // Filing turns the record into a mail body, so it is no longer taken for a file the operator
    // received. In the other rows the record must be left alone.
    EXPECT_EQ(history->find(record.id)->purpose, c.filed ? FilePurpose::MailBody : FilePurpose::NoPurpose);
    // Filed, the received file is consumed and its key counts as filed.
    EXPECT_EQ(QFileInfo::exists(path), c.fileThere && !c.filed);
    // Filed and waiting keys both count as awaited; the key of the refused delivery does not.
    EXPECT_EQ(mail.mailBodyAwaited("fsq", "w9xyz", 5150), c.filed || c.waits);
    if (!c.filed) continue;
    EXPECT_EQ(letterOnDisk(id)->value(QStringLiteral("custody_state")).toString(), QString());
    if (c.deposit) {
      EXPECT_EQ(letter->custodian, QStringLiteral("ab1cd"));
      QFile object(objectFolder(id) + QStringLiteral("/mail-body.txt"));
      ASSERT_TRUE(object.open(QIODevice::ReadOnly));
      EXPECT_EQ(object.readAll(), bytes);
      EXPECT_EQ(letterOnDisk(id)->value(QStringLiteral("body_size")).toInt(), bytes.size());
    } else {
      EXPECT_EQ(letter->body, QString::fromUtf8(bytes));
      // Peer and origin are the same station once case is set aside, so the letter came directly
      // and no carrier is recorded.
      EXPECT_EQ(letter->via, QString());
      EXPECT_TRUE(journalHolds(QStringLiteral("zvk_mail_receipts.jsonl"), id));
      // The same offer again is acknowledged from what is filed.
      EXPECT_FALSE(mail.handleMailEvent(offer, "fsq", std::monostate{}));
      EXPECT_TRUE(mail.pendingMailBodies().empty());
    }
  }
}

// A letter kept inline is cut again at seeding when its delivery would not
// go out in one transmission at the speed now set: a letter parked at FSQ-42
// and a letter left here to carry become objects at FSQ-3, as a letter
// parked at FSQ-3 would; a short one stays inline, and so does every letter
// at FSQ-42.
TEST(MailSeeding, InlineLettersTooLongForTheSpeedNowSetBecomeObjects) {
  // `speed` is the one set at seeding; each letter is first stored at FSQ-42, where all of these
  // sizes fit inline. `object` says whether seeding must cut it.
  struct Case {
    const char* name;
    tandrel::FsqMode speed;
    int size;
    bool carried;  // left here by another station to carry
    bool object;
  };
  const Case cases[] = {
      {"parked at FSQ-42, seeded at FSQ-3", tandrel::FsqMode::fsq3, 400, false, true},
      {"carried, seeded at FSQ-3", tandrel::FsqMode::fsq3, 400, true, true},
      {"short, seeded at FSQ-3", tandrel::FsqMode::fsq3, 20, false, false},
      {"parked at FSQ-42, seeded at FSQ-42", tandrel::FsqMode::fsq42, 400, false, false},
      {"carried, seeded at FSQ-42", tandrel::FsqMode::fsq42, 400, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts out at the fast speed so that 400 bytes are kept inline; at FSQ-3 the parking itself
    // would already have made an object.
    StoppedHub h(RadioTechnology::Fsq, tandrel::FsqMode::fsq42);
    const QString text(c.size, QLatin1Char('m'));
    std::string id;
    if (c.carried) {
      ZvkMailEvent deposit;
      deposit.type = ZvkMailEventType::deposit_offered;
      deposit.message_id = id = "carried-1";
      deposit.peer = "k1abc";
      deposit.origin = "k1abc";
      deposit.final_recipient = "w1aw";
      deposit.body = text.toStdString();
      ASSERT_TRUE(h.hub.mailService().handleMailEvent(deposit, "fsq", std::monostate{}));
    } else {
      QString error;
      id = h.hub.parkMail(QStringLiteral("W1AW"), text, &error).toStdString();
      ASSERT_FALSE(id.empty()) << error.toStdString();
    }
    // Guards the premise: if the letter were an object already, the checks after the start would
    // prove nothing about seeding.
    ASSERT_EQ(letterOnDisk(id)->value(QStringLiteral("body_size")).toInt(), 0) << "kept inline at FSQ-42";

    RadioConfig config = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    config.fsqMode = c.speed;
    h.hub.start(config);
    ASSERT_NE(h.hub.engine(), nullptr);
    const auto holdings = h.hub.engine()->mail_holdings();
    ASSERT_EQ(holdings.size(), 1u);
    const tandrel::transport::ZvkMailCustodyRecord& record = holdings[0].record;
    const QString objectFile = objectFolder(id) + QStringLiteral("/mail-body.txt");
    const std::optional<QJsonObject> disk = letterOnDisk(id);
    ASSERT_TRUE(disk);
    if (c.object) {
      EXPECT_NE(record.object_id, 0u);
      // The session's record carries the text or a reference to the object, not both; with an
      // object the receiver gets id, size and digest and fetches the body by them.
      EXPECT_TRUE(record.body.empty());
      EXPECT_EQ(record.body_size, static_cast<std::uint32_t>(c.size));
      EXPECT_EQ(record.body_digest, claimDigest(text.toUtf8()));
      QFile object(objectFile);
      ASSERT_TRUE(object.open(QIODevice::ReadOnly));
      EXPECT_EQ(object.readAll(), text.toUtf8());
      EXPECT_EQ(disk->value(QStringLiteral("body_size")).toInt(), c.size);
      // Read as a double because an object id can use all 32 bits, and toInt gives 0 for a number
      // that an int cannot hold.
      EXPECT_EQ(static_cast<std::uint32_t>(disk->value(QStringLiteral("object_id")).toDouble()), record.object_id);
      // The store keeps the text beside the object, so the letter can still be read here after it
      // was cut.
      EXPECT_EQ(disk->value(QStringLiteral("body")).toString(), text);
    } else {
      EXPECT_EQ(record.object_id, 0u);
      EXPECT_EQ(record.body, text.toStdString());
      EXPECT_FALSE(QFileInfo::exists(objectFile));
      EXPECT_EQ(disk->value(QStringLiteral("body_size")).toInt(), 0);
    }
    // The next start finds it cut already and seeds it the same way.
    h.hub.stop();
    h.hub.start(config);
    ASSERT_EQ(h.hub.engine()->mail_holdings().size(), 1u);
    // The whole record is compared, object id included: a second cut under a new id would break a
    // transfer that a station had begun with the old one.
    EXPECT_EQ(h.hub.engine()->mail_holdings()[0].record, record);
  }
}

}  // namespace
