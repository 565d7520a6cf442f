// Custody mail between stations on the shared simulated channel: a letter
// parked for a station that is off the air is announced when it comes on,
// fetched, filed in its inbox and confirmed, and the stores on both sides
// say so on disk.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <vector>

#include "desktop/engine/services/mail_service.h"
#include "desktop/profile/app_paths.h"
#include "tests/desktop/engine/engine_air_support.h"

namespace {

using tandrel::desktop::EngineController;
using tandrel::desktop::MailMessage;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

struct MailSize {
  int bytes;
  bool object;  // the body travels as a file, not inside the letter
};

struct MailCase {
  RadioTechnology technology;
  const char* name;
  const char* recipient;
  int seconds;
  std::vector<MailSize> sizes;
};

// Each waveform at its inline limit and one byte over. On FSQ-6 one
// transmission carries about 270 bytes inline: a letter well under the
// limit (768) but past that would be cut off by the transmit ceiling, so it
// goes as a file (a short one: its transfer is most of the air time here).
const MailCase kMailCases[] = {
    {RadioTechnology::Fsq, "fsq", "W1AW", 1200, {{250, false}, {300, true}}},
    {RadioTechnology::Ax1200, "ax1200", "W1AW-7", 300, {{128, false}, {129, true}}},
    {RadioTechnology::Hx48, "hx48", "W1AW", 300, {{256, false}, {257, true}}},
};

RadioConfig mailConfig(RadioTechnology technology, const QString& call) {
  return keldrin::test::airConfig(technology, call);
}

// The records of one of a station's journals, as written to disk.
std::vector<QJsonObject> journal(const QString& history, const char* file) {
  std::vector<QJsonObject> out;
  QFile f(QFileInfo(history).dir().filePath(QString::fromLatin1(file)));
  if (!f.open(QIODevice::ReadOnly)) return out;
  while (!f.atEnd()) {
    const QJsonDocument doc = QJsonDocument::fromJson(f.readLine());
    if (doc.isObject()) out.push_back(doc.object());
  }
  return out;
}

std::optional<QJsonObject> letterOnDisk(const QString& history, const QString& id) {
  std::optional<QJsonObject> found;
  for (const QJsonObject& r : journal(history, "zvk_mail_store.jsonl")) {
    if (r.value(QStringLiteral("id")).toString() == id) found = r;
  }
  return found;
}

QString bodyOf(int size) {
  QString text;
  for (int i = 0; text.size() < size; ++i) text += QString::number(i % 10);
  return text.left(size);
}

struct MailOnAir : keldrin::test::StationsOnAir {
  explicit MailOnAir(int stations = 2) : StationsOnAir(stations) {}
  void use(std::size_t i) { tandrel::desktop::paths::setActiveProfile(profiles[i]); }
  // A parks a letter for B on AX1200 after a run of its radio, so the
  // letter waits for the next start.
  QString parkWhileStopped(const QString& body) {
    use(0);
    start(0, mailConfig(RadioTechnology::Ax1200, QStringLiteral("AB1CD")));
    hub(0).stop();
    QString error;
    const QString id = hub(0).parkMail(QStringLiteral("W1AW-7"), body, &error);
    EXPECT_FALSE(id.isEmpty()) << error.toStdString();
    return id;
  }
  QString state(std::size_t i, const QString& id) {
    const auto r = letterOnDisk(histories[i], id);
    return r ? r->value(QStringLiteral("custody_state")).toString() : QStringLiteral("<none>");
  }
};

TEST(EngineMailOnAir, AParkedLetterReachesItsStationWhenItComesOnTheAir) {
  const QString calls[] = {QStringLiteral("AB1CD"), QStringLiteral("W1AW")};
  for (const MailCase& c : kMailCases) {
    for (const MailSize& sized : c.sizes) {
      const int size = sized.bytes;
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size));
      MailOnAir air;
      std::string notices;
      QObject context;
      for (std::size_t i = 0; i < 2; ++i) {
        QObject::connect(&air.hub(i), &EngineController::mailActivity, &context,
                         [&notices, i](const QString&, const QString& text, const tandrel::desktop::ServiceNoticeBrief&) {
                           notices += std::to_string(i) + ": " + text.toStdString() + "\n";
                         });
      }
      air.start(0, mailConfig(c.technology, calls[0]));
      air.use(0);
      QString error;
      const QString body = bodyOf(size);
      const QString id = air.hub(0).parkMail(QString::fromLatin1(c.recipient), body, &error);
      ASSERT_FALSE(id.isEmpty()) << error.toStdString();
      const auto parked = letterOnDisk(air.histories[0], id);
      ASSERT_TRUE(parked);
      EXPECT_EQ(parked->value(QStringLiteral("custody_state")).toString(), QString());
      const bool object = sized.object;
      const QString objectFile = QFileInfo(air.histories[0]).dir().filePath(
          QStringLiteral("mail_objects/") + QString::fromLatin1(id.toUtf8().toHex()) + QStringLiteral("/mail-body.txt"));
      EXPECT_EQ(QFileInfo::exists(objectFile), object);

      air.start(1, mailConfig(c.technology, calls[1]));
      const std::string want = id.toStdString();
      const bool delivered =
          air.runSeconds([&] { return air.state(0, id) == QLatin1String("delivered"); }, c.seconds);
      EXPECT_TRUE(delivered) << air.state(0, id).toStdString() << "\n" << notices;
      // The waveform that carried it was seen delivering it.
      EXPECT_EQ(letterOnDisk(air.histories[0], id)->value(QStringLiteral("delivered_by")).toString(),
                QString::fromLatin1(c.name).toUpper());
      air.use(1);
      std::optional<MailMessage> got;
      for (const MailMessage& m : air.hub(1).inboxMail()) {
        if (m.id == want) got = m;
      }
      ASSERT_TRUE(got);
      EXPECT_EQ(got->body, body);
      const auto receipts = journal(air.histories[1], "zvk_mail_receipts.jsonl");
      EXPECT_FALSE(receipts.empty());
      if (object) {
        bool mailBody = false;
        for (const QJsonObject& r : journal(air.histories[1], "zvk_file_history.jsonl")) {
          mailBody = mailBody || r.value(QStringLiteral("purpose")).toString() == QLatin1String("mail_body");
        }
        EXPECT_TRUE(mailBody);
      }
    }
  }
}

// A letter parked while the radio is stopped is handed to the session at
// the start and goes out like any other.
TEST(EngineMailOnAir, ALetterParkedWithTheRadioStoppedIsSeededAtStart) {
  MailOnAir air;
  QString error;
  const QString id = air.parkWhileStopped(bodyOf(129));
  ASSERT_FALSE(id.isEmpty());
  EXPECT_EQ(air.hub(0).custodyOverview(false).at(0).phase, tandrel::desktop::mailphase::kRadioStopped);
  air.start(0, mailConfig(RadioTechnology::Ax1200, QStringLiteral("AB1CD")));
  air.use(0);
  EXPECT_NE(air.hub(0).custodyOverview(false).at(0).phase, tandrel::desktop::mailphase::kRadioStopped);
  // B comes on and asks who holds mail for it; A, hearing it, announces.
  air.start(1, mailConfig(RadioTechnology::Ax1200, QStringLiteral("W1AW")));
  air.use(1);
  ASSERT_TRUE(air.hub(1).queryMailFor(QStringLiteral("AB1CD-7"), &error)) << error.toStdString();
  EXPECT_TRUE(air.runSeconds([&] { return air.state(0, id) == QLatin1String("delivered"); }, 300))
      << air.state(0, id).toStdString();
  const auto letter = letterOnDisk(air.histories[0], id);
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->value(QStringLiteral("delivered_by")).toString(), QStringLiteral("AX1200"));
}

// A letter held on AX1200 while FSQ is the selected waveform: the AX1200
// companion announces it, and when the station fetches it the body goes out
// as a file on that companion, not on FSQ, and lands in its inbox.
TEST(EngineMailOnAir, TheAx1200CompanionSendsALettersBodyThatLands) {
  MailOnAir air;
  QString error;
  const QString body = bodyOf(400);
  const QString id = air.parkWhileStopped(body);
  ASSERT_FALSE(id.isEmpty());
  ASSERT_EQ(letterOnDisk(air.histories[0], id)->value(QStringLiteral("source_transport")).toString(),
            QStringLiteral("ax1200"));
  RadioConfig fsqFirst = mailConfig(RadioTechnology::Fsq, QStringLiteral("AB1CD"));
  fsqFirst.otherWaveforms = 2;   // the companions listen and answer
  fsqFirst.fsqRadioOnFm = true;  // on FM, where AX1200 may answer beside FSQ
  air.start(0, fsqFirst);
  ASSERT_EQ(air.hub(0).primaryKind(), 1);
  ASSERT_NE(air.hub(0).axCompanionSession(), nullptr);
  ASSERT_TRUE(air.hub(0).companionTransmitPolicy().mayTransmit[1]);
  air.start(1, mailConfig(RadioTechnology::Ax1200, QStringLiteral("W1AW")));
  air.use(1);
  ASSERT_TRUE(air.hub(1).queryMailFor(QStringLiteral("AB1CD-7"), &error)) << error.toStdString();
  EXPECT_TRUE(air.runSeconds([&] { return air.state(0, id) == QLatin1String("delivered"); }, 400))
      << air.state(0, id).toStdString();

  // A sent the body as an AX.25 file transfer of its companion.
  air.use(0);
  const auto& sending = air.hub(0).mailService().sendingMailBodies();
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(std::get<0>(sending.begin()->first), "ax1200");
  EXPECT_EQ(std::get<1>(sending.begin()->first), "w1aw-7");
  EXPECT_EQ(sending.begin()->second.letterId, id.toStdString());
  EXPECT_TRUE(sending.begin()->second.rowId.startsWith(QString::fromStdString(air.hub(0).runPrefix() + "ax-file-tx-")))
      << sending.begin()->second.rowId.toStdString();
  EXPECT_EQ(letterOnDisk(air.histories[0], id)->value(QStringLiteral("delivered_by")).toString(),
            QStringLiteral("AX1200"));
  // B filed it whole, from the transfer, as a mail body.
  air.use(1);
  bool filed = false;
  for (const MailMessage& m : air.hub(1).inboxMail()) filed = filed || (m.id == id.toStdString() && m.body == body);
  EXPECT_TRUE(filed);
  bool mailBody = false;
  for (const QJsonObject& r : journal(air.histories[1], "zvk_file_history.jsonl")) {
    mailBody = mailBody || (r.value(QStringLiteral("purpose")).toString() == QLatin1String("mail_body") &&
                            r.value(QStringLiteral("status")).toString() == QLatin1String("completed"));
  }
  EXPECT_TRUE(mailBody);
}

// A letter too long to go inline travels as an AX1200 file transfer: B
// files it whole as the letter's body, and lists no received file for it.
TEST(EngineMailOnAir, AnAx1200LettersBodyIsTheLettersAndNotAReceivedFile) {
  MailOnAir air;
  air.start(0, mailConfig(RadioTechnology::Ax1200, QStringLiteral("AB1CD")));
  air.start(1, mailConfig(RadioTechnology::Ax1200, QStringLiteral("W1AW")));
  air.use(0);
  QString error;
  const QString body = bodyOf(900);
  const QString id = air.hub(0).parkMail(QStringLiteral("W1AW-7"), body, &error);
  ASSERT_FALSE(id.isEmpty()) << error.toStdString();
  EXPECT_TRUE(air.runSeconds([&] { return air.state(0, id) == QLatin1String("delivered"); }, 300))
      << air.state(0, id).toStdString();
  air.runSeconds([] { return false; }, 2);
  air.use(1);
  bool filed = false;
  for (const MailMessage& m : air.hub(1).inboxMail()) filed = filed || (m.id == id.toStdString() && m.body == body);
  EXPECT_TRUE(filed);
  std::string records;
  for (const tandrel::desktop::FileHistoryRecord& r : air.hub(1).fileHistoryRecords()) {
    if (!r.incoming) continue;
    records += r.id + " " + r.filename.toStdString() + " purpose " + std::to_string(static_cast<int>(r.purpose)) +
               (r.published ? " published" : "") + "\n";
    EXPECT_EQ(r.purpose, tandrel::desktop::FilePurpose::MailBody) << records;
    EXPECT_FALSE(r.published) << records;
  }
  const QStringList received = QDir(tandrel::desktop::paths::incomingDir()).entryList(QDir::Files);
  EXPECT_TRUE(received.isEmpty()) << received.join(QLatin1Char(' ')).toStdString();
}

// Three stations: A and C do not hear each other; A leaves a letter for C
// with B, which holds it and delivers it, and A learns of both steps.
TEST(EngineMailOnAir, ACarrierHoldsAndDeliversALetterLeftWithIt) {
  MailOnAir air(3);
  air.air.set_hears(0, 2, false);
  air.air.set_hears(2, 0, false);
  const QString calls[] = {QStringLiteral("AB1CD"), QStringLiteral("W1AW"), QStringLiteral("K1ABC")};
  for (std::size_t i = 0; i < 2; ++i) air.start(i, mailConfig(RadioTechnology::Ax1200, calls[i]));
  air.use(0);
  QString error;
  // Past AX1200's inline limit: B saves the body object on its writer thread.
  const QString body = bodyOf(200);
  const QString id = air.hub(0).depositMail(QStringLiteral("K1ABC-7"), QStringLiteral("W1AW-7"), body, &error);
  ASSERT_FALSE(id.isEmpty()) << error.toStdString();
  EXPECT_TRUE(air.runSeconds([&] { return air.state(0, id) == QLatin1String("transferred"); }, 300))
      << air.state(0, id).toStdString();
  // C comes on and asks B for its mail; B's notice reaches A.
  air.start(2, mailConfig(RadioTechnology::Ax1200, calls[2]));
  air.use(2);
  ASSERT_TRUE(air.hub(2).queryMailFor(QStringLiteral("W1AW-7"), &error)) << error.toStdString();
  EXPECT_TRUE(air.runSeconds([&] { return air.state(0, id) == QLatin1String("delivered"); }, 300))
      << air.state(0, id).toStdString();
  const auto carried = letterOnDisk(air.histories[1], id);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->value(QStringLiteral("custodian")).toString(), QStringLiteral("w1aw-7"));
  EXPECT_EQ(carried->value(QStringLiteral("body_size")).toInt(), 200);
  EXPECT_EQ(air.hub(1).mailService().mailBodyJobs(), 1u);
  EXPECT_TRUE(QFileInfo::exists(QFileInfo(air.histories[1]).dir().filePath(
      QStringLiteral("mail_objects/") + QString::fromLatin1(id.toUtf8().toHex()) + QStringLiteral("/mail-body.txt"))));
  air.use(2);
  bool arrived = false;
  for (const MailMessage& m : air.hub(2).inboxMail()) arrived = arrived || (m.id == id.toStdString() && m.body == body);
  EXPECT_TRUE(arrived);
}

// A body transfer cut off for a minute resumes and the claim completes.
TEST(EngineMailOnAir, ABodyTransferCutForAMinuteResumesAndIsFiled) {
  MailOnAir air;
  air.start(0, mailConfig(RadioTechnology::Ax1200, QStringLiteral("AB1CD")));
  air.start(1, mailConfig(RadioTechnology::Ax1200, QStringLiteral("W1AW")));
  air.use(0);
  QString error;
  const QString body = bodyOf(6000);
  const QString id = air.hub(0).parkMail(QStringLiteral("W1AW-7"), body, &error);
  ASSERT_FALSE(id.isEmpty()) << error.toStdString();
  const auto underway = [&] {
    air.use(1);
    for (const auto& r : air.hub(1).fileTransfers()) {
      if (r.incoming && r.confirmedBlocks > 0 && r.confirmedBlocks < r.totalBlocks) return true;
    }
    return false;
  };
  ASSERT_TRUE(air.runSeconds(underway, 300));
  air.air.set_hears(0, 1, false);
  air.air.set_hears(1, 0, false);
  air.runSeconds([] { return false; }, 60);
  EXPECT_NE(air.state(0, id), QStringLiteral("delivered"));
  air.air.set_hears(0, 1, true);
  air.air.set_hears(1, 0, true);
  EXPECT_TRUE(air.runSeconds([&] { return air.state(0, id) == QLatin1String("delivered"); }, 600))
      << air.state(0, id).toStdString();
  air.use(1);
  bool filed = false;
  for (const MailMessage& m : air.hub(1).inboxMail()) filed = filed || (m.id == id.toStdString() && m.body == body);
  EXPECT_TRUE(filed);
}

}  // namespace
