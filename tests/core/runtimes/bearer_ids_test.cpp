/*
 * Checks the dotted provider ids against the older pair of radio technology and link kind, and
 * against the runtime each id selects. The syntax test looks only at the form of an id, the second
 * test goes from pair to id, and the third goes from id to pair and runtime and then back again.
 * The two directions treat unknown input differently: an unknown pair still yields a native id,
 * while an unknown id maps to nothing and selects no runtime.
 */
#include "core/runtimes/bearer_ids.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::desktop {
namespace {

// The rows call for at least two parts joined by dots, each starting with a lower-case letter and
// going on with lower-case letters or digits: n0.x9y passes, native.4fsq does not. A valid form
// does not mean a known id, since managed.direwolf passes here yet has no older pair.
TEST(BearerIds, ProviderIdSyntax) {
  const std::pair<const char*, bool> cases[] = {
      {"managed.direwolf", true}, {"external.kiss.tcp", true}, {"a.b", true}, {"n0.x9y", true},
      {"native", false},          {"", false},                 {"native.", false}, {".native.fsq", false},
      {"native..fsq", false},     {"native.4fsq", false},      {"native.Fsq", false}, {"Native.fsq", false},
      {"native.fs-q", false},     {"native.fs_q", false},      {" native.fsq", false}, {"native.fsq ", false},
      {"native. fsq", false},     {".", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(valid_provider_id_syntax(text), ok) << '"' << text << '"';
  for (const char* id : {kProviderNativeFsq, kProviderNativeAx1200, kProviderNativeHx48, kProviderManagedDirewolf,
                         kProviderKissBle, kProviderKissSerial, kProviderKissTcp}) {
    EXPECT_TRUE(valid_provider_id_syntax(id)) << id;
  }
}

// The link kind matters only for technology 1, so 2/3 is still native.hx48. An unknown kind there
// falls back to native.ax1200, and an unknown technology to native.fsq, as 5/2 shows.
TEST(BearerIds, ProviderIdForTheOlderPair) {
  struct Case {
    int technology;
    int kind;
    const char* id;
  };
  const Case cases[] = {
      {0, 0, "native.fsq"},           {0, 3, "native.fsq"},        {1, 0, "native.ax1200"},
      {1, 1, "external.kiss.ble"},    {1, 2, "external.kiss.serial"}, {1, 3, "external.kiss.tcp"},
      {1, 9, "native.ax1200"},        {2, 0, "native.hx48"},        {2, 3, "native.hx48"},
      {5, 2, "native.fsq"},           {-1, 1, "native.fsq"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(provider_id_for(static_cast<RadioTechnology>(c.technology), static_cast<Ax25LinkKind>(c.kind)), c.id)
        << c.technology << "/" << c.kind;
  }
}

// Ids are matched byte for byte: a trailing space or upper case is enough to leave one unmapped.
TEST(BearerIds, LegacyPairAndRuntimeOfEveryId) {
  struct Case {
    const char* id;
    bool mapped;
    RadioTechnology technology;
    Ax25LinkKind kind;
    RuntimeProductKind product;
  };
  const Case cases[] = {
      {"native.fsq", true, RadioTechnology::Fsq, Ax25LinkKind::SoundCardModem, RuntimeProductKind::FsqEngine},
      {"native.ax1200", true, RadioTechnology::Ax1200, Ax25LinkKind::SoundCardModem,
       RuntimeProductKind::Ax1200RadioRuntime},
      {"external.kiss.ble", true, RadioTechnology::Ax1200, Ax25LinkKind::BluetoothKiss,
       RuntimeProductKind::Ax25KissRuntime},
      {"external.kiss.serial", true, RadioTechnology::Ax1200, Ax25LinkKind::SerialKiss,
       RuntimeProductKind::Ax25KissRuntime},
      {"external.kiss.tcp", true, RadioTechnology::Ax1200, Ax25LinkKind::NetworkKiss,
       RuntimeProductKind::Ax25KissRuntime},
      {"native.hx48", true, RadioTechnology::Hx48, Ax25LinkKind::SoundCardModem, RuntimeProductKind::Hx48RadioRuntime},
      {"managed.direwolf", false, {}, {}, RuntimeProductKind::None},
      {"native.fsq ", false, {}, {}, RuntimeProductKind::None},
      {"NATIVE.FSQ", false, {}, {}, RuntimeProductKind::None},
      {"", false, {}, {}, RuntimeProductKind::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Untouched unless mapped: start from values no mapping writes.
    auto technology = static_cast<RadioTechnology>(9);
    auto kind = static_cast<Ax25LinkKind>(9);
    EXPECT_EQ(legacy_selection_for(c.id, technology, kind), c.mapped);
    // For an unmapped id the 9 must still be there, so a caller's earlier selection survives a
    // failed lookup.
    EXPECT_EQ(technology, c.mapped ? c.technology : static_cast<RadioTechnology>(9));
    EXPECT_EQ(kind, c.mapped ? c.kind : static_cast<Ax25LinkKind>(9));
    EXPECT_EQ(runtime_product_kind_for(c.id), c.product);
    // Every mapped id round-trips through its pair.
    if (c.mapped) EXPECT_EQ(provider_id_for(technology, kind), c.id);
  }
}

}  // namespace
}  // namespace tandrel::desktop
