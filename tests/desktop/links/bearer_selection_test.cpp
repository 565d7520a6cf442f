/*
 * Checks how the chosen radio provider is saved and read back, and which runtime is built for it.
 * A selection is stored as an id along with an older pair of numbers, technology and link kind,
 * which supply a provider when the id is absent or can't be used. Reading yields both the saved id
 * and the provider to use in its place, so an unavailable choice is kept and not overwritten. The
 * runtime lookup takes an id and returns either a kind or an error text.
 */
#include "desktop/links/bearer_selection.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace tandrel::desktop {
namespace {

// Gives each test its own temporary directory, removed again when the fixture is destroyed.
class BearerSelection : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a usable directory.
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString file() const { return dir_.filePath(QStringLiteral("tandrel.ini")); }

  QTemporaryDir dir_;
};

TEST_F(BearerSelection, SavedSelectionReadsBackWithItsFallback) {
  struct Case {
    const char* name;
    std::map<QString, QVariant> keys;
    const char* saved_id;
    const char* provider_id;
    bool from_legacy;
    bool saved_unavailable;
  };
  // Technology 1 with link kind 2 gives the serial TNC, while kind 9 is out of range and leaves
  // native.ax1200. A reserved or unknown id stays in saved_id and is marked unavailable, with the
  // provider taken from the pair, or native.fsq without one. An upper-case or blank id counts as
  // not saved at all, so from_legacy is true.
  const Case cases[] = {
      {"no keys", {}, "", "native.fsq", true, false},
      {"saved id", {{"radio/provider_id", "external.kiss.tcp"}}, "external.kiss.tcp", "external.kiss.tcp", false, false},
      {"older pair only", {{"radio/technology", 1}, {"ax1200/link_kind", 2}}, "", "external.kiss.serial", true, false},
      {"reserved id",
       {{"radio/provider_id", "managed.direwolf"}, {"radio/technology", 2}},
       "managed.direwolf", "native.hx48", false, true},
      {"unknown well-formed id", {{"radio/provider_id", "external.kiss.usb"}}, "external.kiss.usb", "native.fsq", false,
       true},
      {"spaces around", {{"radio/provider_id", "  native.hx48 "}}, "native.hx48", "native.hx48", false, false},
      {"upper case", {{"radio/provider_id", "NATIVE.HX48"}, {"radio/technology", 1}}, "", "native.ax1200", true, false},
      {"blank id", {{"radio/provider_id", "   "}, {"radio/technology", 2}}, "", "native.hx48", true, false},
      {"link kind out of range", {{"radio/technology", 1}, {"ax1200/link_kind", 9}}, "", "native.ax1200", true, false},
      {"saved id wins over the pair",
       {{"radio/provider_id", "native.fsq"}, {"radio/technology", 1}, {"ax1200/link_kind", 3}},
       "native.fsq", "native.fsq", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's keys before the settings are opened; a leftover id would win
    // over the pair under test.
    QFile::remove(file());
    QSettings settings(file(), QSettings::IniFormat);
    for (const auto& [k, v] : c.keys) settings.setValue(k, v);
    const ProviderSelection s = savedProviderSelection(settings);
    EXPECT_EQ(s.saved_id, QString::fromLatin1(c.saved_id));
    EXPECT_EQ(s.provider_id, QString::fromLatin1(c.provider_id));
    EXPECT_EQ(s.from_legacy, c.from_legacy);
    EXPECT_EQ(s.saved_unavailable, c.saved_unavailable);
  }
}

// Each block closes its QSettings at the end, which writes the changes out, so the next block
// checks what reached the file.
TEST_F(BearerSelection, SavingWritesTheOlderPairOnlyForMappedIds) {
  {
    QSettings settings(file(), QSettings::IniFormat);
    saveProviderSelection(settings, QStringLiteral("external.kiss.ble"));
  }
  {
    QSettings settings(file(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("radio/provider_id").toString(), QStringLiteral("external.kiss.ble"));
    EXPECT_EQ(settings.value("radio/technology").toInt(), 1);
    EXPECT_EQ(settings.value("ax1200/link_kind").toInt(), 1);
    // This id has no older pair, so the 1 and 1 written for the Bluetooth TNC must survive the
    // save.
    saveProviderSelection(settings, QStringLiteral("managed.direwolf"));
  }
  {
    QSettings settings(file(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("radio/provider_id").toString(), QStringLiteral("managed.direwolf"));
    EXPECT_EQ(settings.value("radio/technology").toInt(), 1);  // kept
    EXPECT_EQ(settings.value("ax1200/link_kind").toInt(), 1);
    // A mapped id replaces both older values: technology goes from 1 to 2, and link kind from 1 to
    // 0.
    saveProviderSelection(settings, QStringLiteral("native.hx48"));
    EXPECT_EQ(settings.value("radio/technology").toInt(), 2);
    EXPECT_EQ(settings.value("ax1200/link_kind").toInt(), 0);
    // Written exactly as given, even when it reads back as something else.
    saveProviderSelection(settings, QStringLiteral(" Native.FSQ"));
    EXPECT_EQ(settings.value("radio/provider_id").toString(), QStringLiteral(" Native.FSQ"));
    EXPECT_EQ(settings.value("radio/technology").toInt(), 2);
    // Trimming leaves "Native.FSQ", whose capitals keep it from counting as an id, so technology 2
    // and link kind 0 decide and give native.hx48.
    EXPECT_EQ(savedProviderSelection(settings).provider_id, QStringLiteral("native.hx48"));
  }
}

TEST(RuntimeProduct, KindsAndRefusals) {
  // The three external TNCs share one runtime kind, so how the TNC is connected does not show in
  // the kind.
  const std::pair<const char*, RuntimeProductKind> built[] = {
      {"native.fsq", RuntimeProductKind::FsqEngine},
      {"native.ax1200", RuntimeProductKind::Ax1200RadioRuntime},
      {"external.kiss.ble", RuntimeProductKind::Ax25KissRuntime},
      {"external.kiss.serial", RuntimeProductKind::Ax25KissRuntime},
      {"external.kiss.tcp", RuntimeProductKind::Ax25KissRuntime},
      {"native.hx48", RuntimeProductKind::Hx48RadioRuntime},
  };
  for (const auto& [id, kind] : built) {
    const RuntimeProduct p = runtime_product_for(QString::fromLatin1(id));
    EXPECT_EQ(p.kind, kind) << id;
    EXPECT_TRUE(p.error.isEmpty()) << id;
  }
  // The error is the same sentence as the note in the provider's registry row.
  const RuntimeProduct reserved = runtime_product_for(QStringLiteral("managed.direwolf"));
  EXPECT_EQ(reserved.kind, RuntimeProductKind::None);
  EXPECT_EQ(reserved.error, QStringLiteral("Managed Dire Wolf is reserved until its process-containment and "
                                           "distribution review completes."));
  // An id without a row gets another message, which quotes the id so the user can see what was
  // saved.
  const RuntimeProduct unknown = runtime_product_for(QStringLiteral("external.kiss.usb"));
  EXPECT_EQ(unknown.kind, RuntimeProductKind::None);
  EXPECT_EQ(unknown.error, QStringLiteral("This profile selects the radio provider \"external.kiss.usb\", which this "
                                          "version does not recognize. Choose a provider on the Radio page; the "
                                          "saved selection is preserved."));
  // The leading blank is not trimmed here, unlike when a saved selection is read, so the id is
  // refused.
  EXPECT_EQ(runtime_product_for(QStringLiteral(" native.fsq")).kind, RuntimeProductKind::None);
}

}  // namespace
}  // namespace tandrel::desktop
