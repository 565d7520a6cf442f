// Which waveform and speed label the hub gives a row of mail, a file
// transfer or the HX48 channel log.

#include "desktop/engine/words/mode_labels.h"

#include <gtest/gtest.h>

#include <QDir>

#include <chrono>
#include <memory>

#include "desktop/profile/app_paths.h"
#include "desktop/stores/memory/heard_station_store.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/support/qstring_print.h"

namespace {

namespace desk = tandrel::desktop;
using desk::RadioTechnology;
using tandrel::MonitorKind;
using tandrel::transport::LinkTransportKind;

// Holds a controller together with the loopback audio, clock and PTT state it is built from. The
// controller is declared last, so it is destroyed before those parts.
struct LabelHub {
  keldrin::test::EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  std::unique_ptr<desk::EngineController> hub;
  // Stations heard before, in the order the hub keeps them.
  explicit LabelHub(const std::vector<tandrel::HeardStation>& heard = {}) {
    // The stations must be on disk before the controller is built: the received-letter test never
    // calls start and still expects to find three of them.
    if (!heard.empty()) {
      QDir().mkpath(desk::paths::historyDir());
      desk::HeardStationStore store(QDir(desk::paths::historyDir()).filePath(QStringLiteral("heard_stations.jsonl")));
      EXPECT_TRUE(store.save(heard));
    }
    hub = std::make_unique<desk::EngineController>(keldrin::test::loopbackSeams(pair, 0, clock, line));
  }
  // Returns void because ASSERT_TRUE can't be used in a function that returns a value, nor in a
  // constructor, where EXPECT_TRUE is used instead.
  void start(RadioTechnology technology, int otherWaveforms = 0) {
    desk::RadioConfig c = keldrin::test::fsqConfig();
    c.technology = technology;
    c.otherWaveforms = otherWaveforms;
    // Both speeds are set whatever the primary technology is, so "FSQ-6" and "HX48-FM 2400/F0" are
    // the labels to expect wherever the configuration is the source.
    c.fsqMode = tandrel::FsqMode::fsq6;
    c.hx48Profile = {tandrel::Hx48Mode::b2400, tandrel::Hx48Fec::F0};
    hub->start(c);
    ASSERT_TRUE(hub->running());
  }
  ~LabelHub() {
    // Stops the controller while the audio pair, clock and PTT state still exist.
    if (hub) hub->stop();
  }
};

// Builds a station record with speed details for its last bearer alone; an AX.25 record has none.
// FSQ-4.5 and 1200/F3 differ from the speeds set in start, so a label taken from the wrong source
// would show.
tandrel::HeardStation heardOn(const std::string& call, LinkTransportKind bearer) {
  tandrel::HeardStation h;
  h.call = call;
  h.display = call;
  h.first_heard = h.last_heard = std::chrono::system_clock::now();
  h.last_bearer = bearer;
  if (bearer == LinkTransportKind::fsq) h.last_fsq_mode = tandrel::FsqMode::fsq4_5;
  if (bearer == LinkTransportKind::hx48) h.last_physical_profile = "HX48-FM 1200/F3";
  return h;
}

TEST(EngineModeLabels, WaveformNames) {
  EXPECT_EQ(desk::waveform_label(tandrel::ReceiveSource::fsq), QStringLiteral("FSQ"));
  EXPECT_EQ(desk::waveform_label(tandrel::ReceiveSource::ax1200), QStringLiteral("AX1200"));
  EXPECT_EQ(desk::waveform_label(tandrel::ReceiveSource::hx48), QStringLiteral("HX48"));
  // A value without a name gives an empty string, not one of the three labels.
  EXPECT_EQ(desk::waveform_label(static_cast<tandrel::ReceiveSource>(3)), QString());
}

TEST(EngineModeLabels, WhatALetterOrFileBeingSentCarries) {
  LabelHub fsq;
  fsq.start(RadioTechnology::Fsq);
  // Must stop the test on null, since the next line dereferences the pointer.
  ASSERT_NE(fsq.hub->engine(), nullptr);
  EXPECT_EQ(desk::fsq_send_profile_label(*fsq.hub->engine()), QStringLiteral("FSQ-6"));
  struct Case {
    const char* bearer;
    const char* label;
  };
  // With FSQ as primary, the unrecognized bearer "mail" gets the same label as "fsq".
  for (const Case c : {Case{"fsq", "FSQ-6"}, Case{"ax1200", "AX1200"}, Case{"hx48", "HX48-FM 2400/F0"},
                       Case{"mail", "FSQ-6"}}) {
    EXPECT_EQ(fsq.hub->mailSendProfileLabel(QString::fromLatin1(c.bearer)), QString::fromLatin1(c.label)) << c.bearer;
  }
  struct Transfer {
    const char* mode;
    const char* label;
  };
  // An unrecognized transfer mode gets no label, unlike an unrecognized mail bearer. The false
  // argument marks a file being sent, so the configured speeds apply.
  for (const Transfer t : {Transfer{"zvk-fsq", "FSQ-6"}, Transfer{"zvk-hx48", "HX48-FM 2400/F0"},
                           Transfer{"ax1200", "AX1200"}, Transfer{"zvk-other", ""}}) {
    EXPECT_EQ(fsq.hub->fileTransferModeLabel(QString::fromLatin1(t.mode), false, "K1ABC"), QString::fromLatin1(t.label))
        << t.mode;
  }

  // An FSQ receive companion sends nothing: no FSQ label under another primary.
  for (const RadioTechnology primary : {RadioTechnology::Hx48, RadioTechnology::Ax1200}) {
    LabelHub other;
    other.start(primary, 2);
    EXPECT_EQ(other.hub->mailSendProfileLabel(QStringLiteral("fsq")), QString()) << static_cast<int>(primary);
    // Holds with AX1200 as primary too: the HX48 label comes from the configured profile.
    EXPECT_EQ(other.hub->mailSendProfileLabel(QStringLiteral("hx48")), QStringLiteral("HX48-FM 2400/F0"));
  }
}

// The label comes from the sender's stored record, and just when its last bearer is the one the
// letter came by. AX1200 has a single label and needs no record, so even an unheard sender gets
// it.
TEST(EngineModeLabels, AReceivedLetterTakesTheSendersLastHearing) {
  LabelHub h({heardOn("K1ABC", LinkTransportKind::ax25), heardOn("W2XYZ", LinkTransportKind::hx48),
              heardOn("N3FSQ", LinkTransportKind::fsq)});
  struct Case {
    const char* bearer;
    const char* sender;
    const char* label;
  };
  const Case cases[] = {
      {"hx48", "  w2xyz ", "HX48-FM 1200/F3"},  // trimmed, any case
      {"fsq", "n3fsq", "FSQ-4.5"},
      {"hx48", "k1abc", ""},  // last heard on AX1200, the letter came by HX48
      {"fsq", "w2xyz", ""},
      {"hx48", "q9zzz", ""},  // never heard
      {"ax1200", "q9zzz", "AX1200"},
      {"FSQ", "n3fsq", ""},  // bearers are compared exactly
      {"mail", "n3fsq", ""},
  };
  // The lookups below rest on the stored list having been loaded, so a wrong count ends the test
  // here.
  ASSERT_EQ(h.hub->heardStations().size(), 3U);
  for (const Case& c : cases) {
    EXPECT_EQ(h.hub->mailReceiveProfileLabel(QString::fromLatin1(c.bearer), QString::fromLatin1(c.sender)),
              QString::fromLatin1(c.label))
        << c.bearer << " " << c.sender;
  }
}

TEST(EngineModeLabels, FileTransfersReceivedNameWhatTheSenderUsed) {
  LabelHub h;
  h.start(RadioTechnology::Fsq);
  // Never noted: nothing, whatever the current speed.
  EXPECT_EQ(h.hub->fileTransferModeLabel(QStringLiteral("zvk-fsq"), true, "K1ABC"), QString());
  // HX48 is configured at 2400/F0 here, yet a received file does not borrow that profile.
  EXPECT_EQ(h.hub->fileTransferModeLabel(QStringLiteral("zvk-hx48"), true, "K1ABC"), QString());
  // From here K1ABC has a noted speed. It is found in any letter case and reads FSQ-2, not the
  // configured FSQ-6, while W2XYZ still has none.
  h.hub->noteFsqFileReception("K1ABC", tandrel::FsqMode::fsq2);
  EXPECT_EQ(h.hub->fileTransferModeLabel(QStringLiteral("zvk-fsq"), true, "k1abc"), QStringLiteral("FSQ-2"));
  EXPECT_EQ(h.hub->fileTransferModeLabel(QStringLiteral("zvk-fsq"), true, "W2XYZ"), QString());
  EXPECT_EQ(h.hub->fileTransferModeLabel(QStringLiteral("ax1200"), true, "W2XYZ"), QStringLiteral("AX1200"));
  EXPECT_EQ(h.hub->fileTransferModeLabel(QStringLiteral("zvk-other"), true, "K1ABC"), QString());
}

// The row kind is looked at first, then the decoded text, with the configured profile as the
// fallback. The text 1200/F3 therefore shows for a checked row but not for a transmitted one.
TEST(EngineModeLabels, HxChannelRows) {
  LabelHub h;
  h.start(RadioTechnology::Hx48);
  // Own frames carry the configured profile, whatever their text.
  EXPECT_EQ(h.hub->hxRowSpeedLabel(MonitorKind::transmitted, QStringLiteral("HX48-FM 1200/F3")),
            QStringLiteral("HX48-FM 2400/F0"));
  EXPECT_EQ(h.hub->hxRowSpeedLabel(MonitorKind::checked, QStringLiteral("HX48-FM 1200/F3")),
            QStringLiteral("HX48-FM 1200/F3"));
  // Nothing decoded yet: the configured profile.
  EXPECT_EQ(h.hub->hxRowSpeedLabel(MonitorKind::checked, QString()), QStringLiteral("HX48-FM 2400/F0"));
}

}  // namespace
