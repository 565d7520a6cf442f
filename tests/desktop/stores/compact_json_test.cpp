/*
 * Holds CompactJsonObject to the exact bytes that Qt's compact QJsonDocument writes. Each value is
 * written by both as the only member of an object under the key "v", and the two texts are
 * compared. Tables of chosen values cover the known edges, and random values from fixed seeds
 * cover the ground between them. The last test builds whole objects and checks member order and
 * nesting.
 */
#include "desktop/stores/compact_json.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using tandrel::desktop::CompactJsonObject;

// What Qt writes for the same value, as the only member of an object.
std::string compact_json_qt(const QJsonValue& value) {
  QJsonObject o;
  o.insert(QLatin1String("v"), value);
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Goes through the QString overload; the tests call the UTF-8 overload directly, because the two
// take their characters from different encodings.
std::string compact_json_ours_string(const QString& value) {
  return CompactJsonObject().string("v", value).text();
}

// Covers the control characters, the quote, the backslash and DEL. The letters around each
// character show whether escaping it disturbs its neighbours.
TEST(CompactJson, EveryAsciiCharacterIsEscapedAsQtEscapesIt) {
  for (char16_t c = 0; c < 0x80; ++c) {
    const QString text = QStringLiteral("a") + QChar(c) + QStringLiteral("z");
    EXPECT_EQ(compact_json_ours_string(text), compact_json_qt(text)) << "code " << static_cast<int>(c);
    // The view carries its length, so at code 0 the text is still three bytes long and does not
    // end after the "a".
    const std::string utf8 = text.toStdString();
    EXPECT_EQ(CompactJsonObject().string("v", std::string_view(utf8)).text(), compact_json_qt(text))
        << "code " << static_cast<int>(c);
  }
}

TEST(CompactJson, WideTextsAndBrokenSurrogatesAsQt) {
  const std::vector<std::vector<char16_t>> cases = {
      {0x00E9, 0x07FF, 0x0800, 0x20AC, 0xFFFD, 0xFFFE, 0xFFFF},  // two and three bytes, non-characters
      {0xD83D, 0xDE00},                                          // a pair: four bytes
      {0xD800},                                                  // a lone high surrogate at the end
      {0xDC00, u'a'},                                            // a lone low surrogate
      {0xD800, 0xD800, 0xDC00},                                  // high, then a pair
      {0xDBFF, 0xDFFF, 0xDFFF},                                  // the last pair, then a lone low one
      {0xD800, u'"'},                                            // high before an escaped quote
  };
  for (const auto& units : cases) {
    // The length is passed explicitly, and going through code units lets a text hold surrogates
    // without a partner.
    const QString text(reinterpret_cast<const QChar*>(units.data()), static_cast<qsizetype>(units.size()));
    EXPECT_EQ(compact_json_ours_string(text), compact_json_qt(text)) << text.toStdString();
  }
  // Malformed UTF-8 reads as QString::fromUtf8 reads it.
  for (const std::string& bytes :
       {std::string("\xC3"),
        std::string("a\xFF"
                    "b"),
        std::string("\xE2\x82"), std::string("\xED\xA0\x80"), std::string("caf\xC3\xA9")}) {
    // Qt decodes the bytes first, so the replacement characters must agree in number and place.
    // "\xE2\x82" is a three-byte sequence cut short, and "\xED\xA0\x80" spells the surrogate D800,
    // which UTF-8 does not allow. The literal with \xFF is split so that the b is not read as part
    // of the hex escape.
    EXPECT_EQ(CompactJsonObject().string("v", std::string_view(bytes)).text(),
              compact_json_qt(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()))));
  }
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> unit(0, 0xFFFF);
  std::uniform_int_distribution<int> length(0, 12);
  // Every third text is shifted right by 9 bits, which brings 0xFFFF down to 127 and so yields
  // ASCII with many escapes. The others use the full 16-bit range, unpaired surrogates included.
  for (int i = 0; i < 2000; ++i) {
    QString text;
    for (int n = length(rng); n > 0; --n)
      text += QChar(static_cast<char16_t>(unit(rng) >> (i % 3 == 0 ? 9 : 0)));
    ASSERT_EQ(compact_json_ours_string(text), compact_json_qt(text)) << i;
  }
}

TEST(CompactJson, NumbersAsQtWritesThem) {
  // Up to here every whole number has a double of its own; above it they are 2 apart, so big + 2
  // is the next one.
  const double big = 9007199254740992.0;  // 2^53
  const std::vector<double> reals = {0.0,
                                     -0.0,
                                     1.0,
                                     -1.0,
                                     100.0,
                                     1e15,
                                     1e16,
                                     1e17,
                                     big,
                                     -big,
                                     big + 2,
                                     -big - 2,
                                     2 * big,
                                     1e21,
                                     1e300,
                                     -1e300,
                                     0.1,
                                     1e-5,
                                     1e-7,
                                     123456789.125,
                                     -2.5,
                                     std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::max(),
                                     static_cast<double>(0.9f),
                                     -9223372036854775808.0,
                                     9223372036854775807.0,
                                     std::nan(""),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity()};
  // Two kinds of value in the table need care. 9223372036854775807.0 rounds to 2^63, one more than
  // a signed 64-bit integer holds, so it may not be cast to one. NaN and the infinities have no
  // JSON number, and Qt writes null for them.
  for (const double d : reals) {
    EXPECT_EQ(CompactJsonObject().real("v", d).text(), compact_json_qt(QJsonValue(d))) << d;
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 5000; ++i) {
    // Raw bits reach every exponent as well as NaN. Of each four rounds, one makes a fraction
    // below 1 in steps of 2^-20, and one scales down and rounds to get whole numbers: 1e300
    // becomes about 1e10.
    double d = std::bit_cast<double>(rng());
    if (i % 4 == 1)
      d = static_cast<double>(static_cast<float>(std::ldexp(static_cast<double>(rng() % 1000000), -20)));
    if (i % 4 == 2) d = std::round(d * 1e-290);
    ASSERT_EQ(CompactJsonObject().real("v", d).text(), compact_json_qt(QJsonValue(d))) << d;
  }
  for (const std::int64_t n :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4294967295}, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()}) {
    // Integers must not pass through a double on the way: 9223372036854775807 would come out
    // ending in 808.
    EXPECT_EQ(CompactJsonObject().integer("v", n).text(),
              compact_json_qt(QJsonValue(static_cast<qint64>(n))));
  }
}

TEST(CompactJson, MembersComeOutSortedByKeyWithNestedValuesAsGiven) {
  CompactJsonObject nested;
  nested.boolean("z", false).integer("a", 2);
  CompactJsonObject o;
  // Keys are added out of order, since sorting is the object's work. The order is by character
  // code: "B" before the small letters, "a" before the longer "a_b", and "a_b" before "ab" because
  // the underscore comes before b.
  o.boolean("b", true)
      .integer("B", 7)
      .string("a_b", QStringLiteral("x"))
      .json("ab", nested.text())
      .real("a", 0.5);
  // json() puts the given text in unchanged, so the caller must hand it valid JSON.
  o.json("list", "[1,2]");
  QJsonObject qt;
  qt.insert(QLatin1String("b"), true);
  qt.insert(QLatin1String("B"), 7);
  qt.insert(QLatin1String("a_b"), QStringLiteral("x"));
  qt.insert(QLatin1String("ab"), QJsonObject{{QLatin1String("z"), false}, {QLatin1String("a"), 2}});
  qt.insert(QLatin1String("a"), 0.5);
  qt.insert(QLatin1String("list"), QJsonArray{1, 2});
  EXPECT_EQ(o.text(), QJsonDocument(qt).toJson(QJsonDocument::Compact).toStdString());
  // The literal pins the order down by itself, apart from what Qt does.
  EXPECT_EQ(o.text(), R"({"B":7,"a":0.5,"a_b":"x","ab":{"a":2,"z":false},"b":true,"list":[1,2]})");
  EXPECT_EQ(CompactJsonObject().text(), "{}");
  EXPECT_EQ(o.qstring(), QString::fromStdString(o.text()));
}

}  // namespace
