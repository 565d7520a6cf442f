/*
 * Checks which own address the engine controller reports for each waveform, and which message rows
 * count as meant for this station. Each test builds a fresh AddressHub and passes a RadioConfig to
 * run, which starts and stops the radio. The address checks after run therefore rely on the
 * configuration outliving the stop. Expected own addresses are in lower case, whatever case was
 * configured.
 */
#include <gtest/gtest.h>

#include "desktop/profile/station_identity.h"
#include "desktop/links/radio_technology.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using tandrel::ConversationMessage;
using tandrel::ReceiveSource;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;

// Own addresses come from the configuration that ran; a test sets one by
// starting a radio that comes up on the loopback sound card.
struct AddressHub {
  EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> ptt = std::make_shared<keldrin::test::FakePttController::State>();
  // Declared last because its initializer uses pair, clock and ptt; members are destroyed in
  // reverse order, so the hub goes before them.
  EngineController hub{keldrin::test::loopbackSeams(pair, 0, clock, ptt)};
  void run(RadioConfig c) {
    // c is a copy, so the caller's configuration keeps its own value.
    c.otherWaveforms = 0;
    hub.start(c);
    ASSERT_TRUE(hub.running());
    hub.stop();
  }
};

ConversationMessage rowTo(const char* dest, tandrel::transport::LinkTransportKind kind) {
  ConversationMessage m;
  m.incoming = true;
  // A null dest leaves the field as constructed, since a std::string must not be built from a null
  // pointer.
  if (dest) m.dest = std::string(dest);
  m.transport_kind = kind;
  return m;
}

TEST(EngineAddresses, EachWaveformFromTheRunningConfiguration) {
  AddressHub h;
  RadioConfig c;
  c.callsign = QStringLiteral("AB1CD");
  c.fsqIdentity = QStringLiteral("  AB1CD/P  ");
  // With no AX.25 source, ax1200 has to take the callsign: the expected ab1cd lacks the /p of the
  // FSQ identity.
  c.axSource = QString();
  h.run(c);
  EXPECT_EQ(h.hub.endpointFor(ReceiveSource::fsq), QStringLiteral("ab1cd/p"));
  EXPECT_EQ(h.hub.endpointFor(ReceiveSource::hx48), QStringLiteral("ab1cd/p"));
  EXPECT_EQ(h.hub.endpointFor(ReceiveSource::ax1200), QStringLiteral("ab1cd"));
  for (const char* label : {"hx48", "HX48", "zvk-hx48", "fsq"}) {
    EXPECT_EQ(h.hub.receiveEndpointForBearer(QString::fromLatin1(label)), QStringLiteral("ab1cd/p")) << label;
  }
  EXPECT_EQ(h.hub.receiveEndpointForBearer(QStringLiteral("AX1200")), QStringLiteral("ab1cd"));
}

TEST(EngineAddresses, AxSourceFallsBackBothWays) {
  AddressHub h;
  RadioConfig c;
  c.callsign = QString();
  c.fsqIdentity = QString();
  // The only address given, so FSQ borrows it without the suffix: AB1CD-7 reads as ab1cd there and
  // stays ab1cd-7 on ax1200.
  c.axSource = QStringLiteral("AB1CD-7");
  h.run(c);
  EXPECT_EQ(h.hub.endpointFor(ReceiveSource::ax1200), QStringLiteral("ab1cd-7"));
  EXPECT_EQ(h.hub.endpointFor(ReceiveSource::fsq), QStringLiteral("ab1cd"));
  RadioConfig d;
  d.callsign = QStringLiteral("W1AW");
  d.axSource = QStringLiteral("AB1CD-7");
  h.run(d);
  EXPECT_EQ(h.hub.endpointFor(ReceiveSource::fsq), QStringLiteral("w1aw"));  // callsign before the AX.25 source
}

TEST(EngineAddresses, SavedIdentityUntilARadioRanThenTheRunningOneUntilReopen) {
  AddressHub h;
  {
    tandrel::desktop::AppSettings settings;
    tandrel::desktop::StationIdentity id;
    id.base = QStringLiteral("K1ABC");
    // Saved after the hub was built, so the first check also shows that savedIdentity is not fixed
    // at construction.
    tandrel::desktop::save_station_identity(settings, id);
  }
  EXPECT_EQ(h.hub.savedIdentity(), QStringLiteral("k1abc"));
  h.run(keldrin::test::fsqConfig(QStringLiteral("W1AW")));
  EXPECT_EQ(h.hub.savedIdentity(), QStringLiteral("w1aw"));  // after the stop too
  ASSERT_TRUE(h.hub.reopenStores());
  EXPECT_EQ(h.hub.savedIdentity(), QStringLiteral("k1abc"));
}

TEST(EngineAddresses, RowTests) {
  AddressHub h;
  // Nothing configured: every row is for this station.
  EXPECT_TRUE(h.hub.addressedToMe(rowTo("anyone", tandrel::transport::LinkTransportKind::fsq)));
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  h.run(c);
  using K = tandrel::transport::LinkTransportKind;
  EXPECT_TRUE(h.hub.addressedToMe(rowTo("ab1cd", K::fsq)));
  EXPECT_FALSE(h.hub.addressedToMe(rowTo("AB1CD", K::fsq)));  // byte for byte
  EXPECT_FALSE(h.hub.addressedToMe(rowTo(nullptr, K::fsq)));
  EXPECT_TRUE(h.hub.addressedToMe(rowTo("ab1cd-7", K::ax25)));
  // The FSQ address does not serve for AX.25 rows: here only the form with -7 matches.
  EXPECT_FALSE(h.hub.addressedToMe(rowTo("ab1cd", K::ax25)));
  // Unlike the FSQ match above, this one ignores case and outer spaces.
  EXPECT_TRUE(h.hub.addressedToThisStation(rowTo(" AB1CD ", K::hx48)));
  EXPECT_FALSE(h.hub.addressedToThisStation(rowTo("AB1CD", K::fsq)));
  EXPECT_FALSE(h.hub.addressedToThisStation(rowTo("@allcall", K::hx48)));
}

}  // namespace
