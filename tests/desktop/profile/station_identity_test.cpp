/*
 * Checks a station's callsign, suffix and SSID on their way between an ini file and the names sent
 * on the air. Loading reads the current keys or falls back to older ones, and saving writes the
 * current keys together with the names derived from them. Loading normalises but does not judge:
 * an SSID out of range comes through as stored, and validate_station_identity reports it, with a
 * second function wording the sentence. Each case has a scratch root and ini file of its own, so
 * no keys carry over.
 */
#include "desktop/profile/station_identity.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <map>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using keldrin::test::readText;
using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;

using Keys = std::map<QString, QVariant>;

// The keys go into a new ini file before loading; expected lists base, suffix, SSID and the flag,
// in that order.
struct LoadCase {
  const char* name;
  Keys keys;
  StationIdentity expected;
};

TEST(DesktopStationIdentity, Loads) {
  // A stored station/base selects the current form even when empty, so N0CALL/P in station/mycall
  // is then ignored. Without it, station/mycall is split at its first slash: N0CALL/CRB/P gives
  // N0CALL and CRB/P. With nothing before the slash, or seven characters there as in AB1CDEF/P,
  // the whole text stays in the base. The flag defaults to true only when nothing is stored; a
  // stored flag wins over the default.
  const std::vector<LoadCase> cases = {
      {"nothing stored: one name everywhere", {}, {"", "", 0, true}},
      {"older callsign only: separate names", {{"station/mycall", "N0CALL"}}, {"N0CALL", "", 0, false}},
      {"older callsign, flag stored", {{"station/mycall", "N0CALL"}, {"station/fsq_name_uses_ssid", true}},
       {"N0CALL", "", 0, true}},
      {"empty base selects the current form", {{"station/base", ""}, {"station/mycall", "N0CALL/P"}},
       {"", "", 0, false}},
      {"current form normalised",
       {{"station/base", " n0call "}, {"station/suffix", "//p"}, {"ax1200/ssid", 7}},
       {"N0CALL", "P", 7, false}},
      {"current form, SSID not a number", {{"station/base", "N0CALL"}, {"ax1200/ssid", "seven"}},
       {"N0CALL", "", 0, false}},
      {"current form, SSID out of range kept", {{"station/base", "N0CALL"}, {"ax1200/ssid", 22}},
       {"N0CALL", "", 22, false}},
      {"older form split with its SSID", {{"station/mycall", "n0call/p"}, {"ax1200/source", "N0CALL-7"}},
       {"N0CALL", "P", 7, false}},
      {"older form, two suffix parts", {{"station/mycall", "N0CALL/CRB/P"}}, {"N0CALL", "CRB/P", 0, false}},
      {"older form, slash first", {{"station/mycall", "/P"}}, {"/P", "", 0, false}},
      {"older form, seven characters", {{"station/mycall", "AB1CDEF/P"}}, {"AB1CDEF/P", "", 0, false}},
  };
  for (const LoadCase& c : cases) {
    ScratchRoot s;
    QSettings settings(s.base() + "/id.ini", QSettings::IniFormat);
    for (const auto& [k, v] : c.keys) settings.setValue(k, v);
    const StationIdentity got = load_station_identity(settings);
    EXPECT_EQ(got.base, c.expected.base) << c.name;
    EXPECT_EQ(got.suffix, c.expected.suffix) << c.name;
    EXPECT_EQ(got.axSsid, c.expected.axSsid) << c.name;
    EXPECT_EQ(got.fsqNameUsesSsid, c.expected.fsqNameUsesSsid) << c.name;
  }
}

TEST(DesktopStationIdentity, OlderSourceSsidOnlyWhenItIsPlainAndOurs) {
  // Each source breaks one condition: a leading zero, 0 or 16 outside 1 to 15, a letter, a sign,
  // no callsign before the hyphen, or another station's callsign. N0CALL-7, in the load cases
  // above, is the form that counts.
  for (const char* source : {"N0CALL-07", "N0CALL-0", "N0CALL-16", "N0CALL-X", "N0CALL-+7", "-7", "Q9ABC-5"}) {
    ScratchRoot s;
    QSettings settings(s.base() + "/id.ini", QSettings::IniFormat);
    settings.setValue("station/mycall", "N0CALL");
    settings.setValue("ax1200/source", source);
    EXPECT_EQ(load_station_identity(settings).axSsid, 0) << source;
  }
}

TEST(DesktopStationIdentity, ASourceOfAnotherCallsignIsLogged) {
  ScratchRoot s;
  QSettings settings(s.base() + "/id.ini", QSettings::IniFormat);
  settings.setValue("station/mycall", "N0CALL");
  settings.setValue("ax1200/source", "Q9ABC-5");
  // The handler is a plain function pointer, so its lambda cannot capture and needs a static to
  // write to. Being static, the text would outlive one run of the test, hence the clear.
  static QString logged;
  logged.clear();
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { logged += text + "\n"; });
  load_station_identity(settings);
  // Put back before the check, so that later messages go to the handler that was there before.
  qInstallMessageHandler(previous);
  // Compared whole, with the newline the handler adds after each message, so a second message
  // would fail the test too.
  EXPECT_EQ(logged.toStdString(),
            "station identity: ignoring the SSID in the stored ax1200/source = \"Q9ABC-5\" - it belongs to another "
            "callsign, and this station is \"N0CALL\"\n");
}

TEST(DesktopStationIdentity, SavesTheNamesThatGoOnTheAir) {
  struct Case {
    StationIdentity identity;
    const char* mycall;
    const char* source;
  };
  // The flag decides what station/mycall holds: for N0CALL, P and 7 it is N0CALL/P when false and
  // N0CALL-7 when true. ax1200/source takes the SSID in both cases, and an SSID of 0 adds no
  // hyphen or number.
  const Case cases[] = {
      {{" n0call ", "/p", 7, false}, "N0CALL/P", "N0CALL-7"},
      {{" n0call ", "/p", 7, true}, "N0CALL-7", "N0CALL-7"},
      {{"n0call", "p", 0, false}, "N0CALL/P", "N0CALL"},
  };
  for (const Case& c : cases) {
    ScratchRoot s;
    const QString file = s.base() + "/id.ini";
    {
      QSettings settings(file, QSettings::IniFormat);
      save_station_identity(settings, c.identity);
      EXPECT_EQ(settings.value("station/base").toString(), "N0CALL");
      EXPECT_EQ(settings.value("station/suffix").toString(), "P");
      EXPECT_EQ(settings.value("station/mycall").toString().toStdString(), c.mycall);
      EXPECT_EQ(settings.value("ax1200/source").toString().toStdString(), c.source);
      // Loaded back equal to its normalised form.
      StationIdentity normal = c.identity;
      // Only the base and suffix differ from what was passed in; the SSID and the flag must come
      // back as given.
      normal.base = "N0CALL";
      normal.suffix = "P";
      EXPECT_EQ(load_station_identity(settings), normal);
    }
    // Read after the block above has ended, because the QSettings destructor writes pending
    // changes to the file.
    const std::string text = readText(file);
    EXPECT_NE(text.find(std::string("mycall=") + c.mycall), std::string::npos);
    EXPECT_NE(text.find("ssid=" + std::to_string(c.identity.axSsid)), std::string::npos);
  }
}

TEST(DesktopStationIdentity, NamesVerdictsAndSentences) {
  const StationIdentity id{"N0CALL", "P", 7, false};
  EXPECT_EQ(id.identityFor(RadioTechnology::Ax1200), "N0CALL-7");
  EXPECT_EQ(id.identityFor(RadioTechnology::Fsq), "N0CALL/P");
  EXPECT_EQ(id.identityFor(RadioTechnology::Hx48), "N0CALL/P");
  EXPECT_TRUE(StationIdentity{}.isEmpty());
  // Spaces alone count as no callsign.
  EXPECT_TRUE((StationIdentity{"  ", "", 0, false}.isEmpty()));

  struct Case {
    StationIdentity identity;
    StationIdentityProblem problem;
    const char* begins;
  };
  // Each row is built to meet one problem. NOCALL has the letter O and so no digit, N0CALLXX has
  // eight characters where AX1200 takes six, and N0CALL/ABCDEFGHIJ comes to 17 characters. An SSID
  // of 0 passes, as the first row shows, while -1 and 16 do not.
  const Case cases[] = {
      {{"N0CALL", "", 0, false}, StationIdentityProblem::None, ""},
      {{"", "", 0, true}, StationIdentityProblem::BaseEmpty, "Your callsign identifies every transmission"},
      {{"N0CALL/P", "", 0, false}, StationIdentityProblem::BaseHasSeparator, "The callsign box holds the callsign"},
      {{"NOCALL", "", 0, false}, StationIdentityProblem::BaseNotCallsign, "That is not a callsign"},
      {{"N0CALLXX", "", 0, false}, StationIdentityProblem::BaseNotAx, "AX1200 carries at most six"},
      {{"N0CALL", "-7", 0, false}, StationIdentityProblem::SuffixHasHyphen, "A packet SSID such as -7"},
      {{"N0CALL", "PÄ", 0, false}, StationIdentityProblem::SuffixInvalid, "An FSQ suffix is unaccented"},
      {{"N0CALL", "ABCDEFGHIJ", 0, false}, StationIdentityProblem::IdentityTooLong, "Your callsign and suffix"},
      {{"N0CALL", "", 16, false}, StationIdentityProblem::SsidOutOfRange, "An AX.25 SSID runs from 1 to 15"},
      {{"N0CALL", "", -1, false}, StationIdentityProblem::SsidOutOfRange, "An AX.25 SSID"},
  };
  for (const Case& c : cases) {
    const StationIdentityProblem got = validate_station_identity(c.identity);
    EXPECT_EQ(got, c.problem) << c.identity.base.toStdString() << " " << c.identity.suffix.toStdString();
    const QString sentence = describe_station_identity_problem(got);
    // An empty begins asks for an empty sentence; startsWith alone would accept any sentence
    // there, since every string starts with the empty one.
    EXPECT_TRUE(*c.begins ? sentence.startsWith(QString::fromUtf8(c.begins)) : sentence.isEmpty())
        << c.identity.base.toStdString() << ": " << describe_station_identity_problem(got).toStdString();
  }
  EXPECT_TRUE(describe_station_identity_problem(StationIdentityProblem::None).isEmpty());
  EXPECT_TRUE(describe_station_identity_problem(static_cast<StationIdentityProblem>(9)).isEmpty());
}

// A callsign saved as bytes that are not UTF-8 is refused, never shown or
// written back with U+FFFD; the file as it was stays beside it.
TEST(DesktopStationIdentity, AnUnreadableCallsignIsRefusedAndTheFileKept) {
  ScratchRoot s;
  const QString file = s.base() + "/tandrel.ini";
  // The literal is broken before CALL because a hex escape takes in every hex digit that follows,
  // and C and A are hex digits.
  const QByteArray original = "[station]\nbase=N0\xff\xfe" "CALL\nmycall=N0\xff\xfe" "CALL\nsuffix=\n"
                              "[ptt]\nmode=2\n";
  keldrin::test::writeText(file, original);
  QString warning;
  {
    QSettings settings(file, QSettings::IniFormat);
    // Makes sure the bad bytes do reach the program as U+FFFD; without that the refusal below
    // would be tested on nothing.
    ASSERT_TRUE(settings.value("station/base").toString().contains(QChar::ReplacementCharacter));
    EXPECT_TRUE(refuseUnreadableCallsign(settings, &warning));
    // After the refusal the same object loads an empty base, so validation reports a missing
    // callsign, not a malformed one.
    EXPECT_TRUE(load_station_identity(settings).base.isEmpty());
    EXPECT_EQ(validate_station_identity(load_station_identity(settings)), StationIdentityProblem::BaseEmpty);
    EXPECT_EQ(settings.value("ptt/mode").toInt(), 2);  // the rest of the settings stay
  }
  EXPECT_EQ(warning, "The callsign saved in " + file + " is not readable text and was ignored. " +
                         describe_station_identity_problem(StationIdentityProblem::BaseNotCallsign) +
                         " The file as it was is kept as " + file + ".invalid-callsign.");
  // The kept copy must match byte for byte, bad bytes included.
  EXPECT_EQ(readText(file + ".invalid-callsign"), original.toStdString());
  const std::string now = readText(file);
  EXPECT_EQ(now.find("\xef\xbf\xbd"), std::string::npos) << now;  // no U+FFFD written back
  // Neither base nor mycall may leave a remnant of the old callsign behind.
  EXPECT_EQ(now.find("CALL"), std::string::npos) << now;

  // A callsign that reads cleanly is left alone, and so is the kept copy.
  {
    // In a block of its own, so the new callsign is on disk before the file is opened again below.
    QSettings settings(file, QSettings::IniFormat);
    save_station_identity(settings, {"Q9ABC", "", 0, false});
  }
  QSettings settings(file, QSettings::IniFormat);
  EXPECT_FALSE(refuseUnreadableCallsign(settings, &warning));
  EXPECT_EQ(load_station_identity(settings).base, "Q9ABC");
  // The copy still holds the first file's bytes: a load with nothing to refuse does not replace
  // it.
  EXPECT_EQ(readText(file + ".invalid-callsign"), original.toStdString());
}

}  // namespace
