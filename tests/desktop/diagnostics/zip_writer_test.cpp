/*
 * Checks the archive bytes ZipWriter produces, first against offsets worked out by hand for
 * archives of at most one member, then by giving a three-member archive to unzip and to Python's
 * zipfile. The byte tests pick header fields out with two little-endian readers, so they need no
 * outside program. Every test builds its own writer and shares no state with the others.
 */
#include "desktop/diagnostics/zip_writer.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "tests/desktop/diagnostics/outside_tools.h"
#include "tests/support/temp_dir.h"

using tandrel::desktop::ZipWriter;

namespace {

// Each byte goes through uint8_t because char may be signed: 0x80 would otherwise widen to
// 0xFFFFFF80 and flood the higher bytes. The caller keeps at + 3 inside the array.
std::uint32_t le32(const QByteArray& b, int at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
std::uint32_t le16(const QByteArray& b, int at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8;
}

TEST(ZipWriter, Crc32OfTheCheckString) {
  // The published check value of the CRC-32 that zip uses; a wrong polynomial, bit order or final
  // inversion would change it.
  EXPECT_EQ(ZipWriter::crc32(QByteArray("123456789")), 0xCBF43926u);
  EXPECT_EQ(ZipWriter::crc32(QByteArray()), 0u);
}

TEST(ZipWriter, AnEmptyArchiveIsTheEndRecordAlone) {
  const QByteArray b = ZipWriter().bytes();
  // Four signature bytes and 18 bytes of counts, size, offset and comment length, which are all
  // zero with nothing stored.
  ASSERT_EQ(b.size(), 22);
  EXPECT_EQ(b.left(4), QByteArray("PK\x05\x06", 4));
  EXPECT_EQ(b.mid(4), QByteArray(18, '\0'));
}

TEST(ZipWriter, OneSmallMemberByteForByte) {
  ZipWriter zip;
  zip.add(QStringLiteral("a.txt"), QByteArray("abc"));
  const QByteArray b = zip.bytes();
  // The local part takes 30 + 5 + 3 = 38 bytes, the central header 46 + 5 = 51 and the end record
  // 22, together 111.
  ASSERT_EQ(b.size(), 111);
  const std::uint32_t crc = ZipWriter::crc32("abc");
  // Local header: signature, version 20, UTF-8 flag, stored, no time, CRC, sizes, name.
  EXPECT_EQ(b.left(4), QByteArray("PK\x03\x04", 4));
  EXPECT_EQ(le16(b, 4), 20u);
  EXPECT_EQ(le16(b, 6), 0x0800u);
  EXPECT_EQ(le16(b, 8), 0u);
  // Time and date are two bytes each at 10 and 12, so one four-byte read covers both.
  EXPECT_EQ(le32(b, 10), 0u);
  EXPECT_EQ(le32(b, 14), crc);
  // Compressed size here and plain size at 22 must agree, because a stored member is not
  // compressed.
  EXPECT_EQ(le32(b, 18), 3u);
  EXPECT_EQ(le32(b, 22), 3u);
  EXPECT_EQ(le16(b, 26), 5u);
  EXPECT_EQ(b.mid(30, 8), QByteArray("a.txtabc"));
  // Central header at 38.
  EXPECT_EQ(b.mid(38, 4), QByteArray("PK\x01\x02", 4));
  EXPECT_EQ(le16(b, 42), 20u);
  EXPECT_EQ(le32(b, 54), crc);
  EXPECT_EQ(le32(b, 38 + 42), 0u);  // the local header's offset
  EXPECT_EQ(b.mid(38 + 46, 5), QByteArray("a.txt"));
  // End record: one entry, directory of 51 bytes at 38.
  EXPECT_EQ(b.mid(89, 4), QByteArray("PK\x05\x06", 4));
  EXPECT_EQ(le16(b, 89 + 8), 1u);
  EXPECT_EQ(le16(b, 89 + 10), 1u);
  EXPECT_EQ(le32(b, 89 + 12), 51u);
  EXPECT_EQ(le32(b, 89 + 16), 38u);
}

TEST(ZipWriter, NamesAreUtf8AndCountBytes) {
  ZipWriter zip;
  zip.add(QStringLiteral("Gr\u00fc\u00dfe.txt"), QByteArray());
  const QByteArray b = zip.bytes();
  EXPECT_EQ(le16(b, 26), 11u);  // 9 letters, two of them two bytes long
  EXPECT_EQ(b.mid(30, 11), QStringLiteral("Gr\u00fc\u00dfe.txt").toUtf8());
  EXPECT_EQ(le32(b, 14), 0u);
}

// What an operator's tools make of it: unzip tests every member's CRC, and
// Python's zipfile reads names, order and contents back.
TEST(ZipWriter, OutsideToolsReadTheArchive) {
  KELDRIN_SKIP_WITHOUT_OUTSIDE_TOOLS(QStringLiteral("unzip"), QStringLiteral("python3"));
  keldrin::test::TempDir dir("keldrin-zip");
  ZipWriter zip;
  QByteArray big(300000, '\0');
  // The pattern repeats only after 251 bytes, since 7 and 251 share no factor, so bytes lost or
  // moved in the archive are likely to show.
  for (int i = 0; i < big.size(); ++i) big[i] = char(i * 7 % 251);
  zip.add(QStringLiteral("receive-audio.wav"), big);
  zip.add(QStringLiteral("empty.jsonl"), QByteArray());
  zip.add(QStringLiteral("session.txt"), QByteArray("hello\n"));
  const QString path = QString::fromStdString((dir / "t.zip").string());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(zip.bytes());
  // Closing writes out QFile's buffer, so the programs started below find the whole archive.
  f.close();

  QProcess unzip;
  unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), path});
  // False also when the program could not be started, so a missing unzip fails here.
  ASSERT_TRUE(unzip.waitForFinished(30000));
  EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAll().toStdString();

  QProcess python;
  python.start(QStringLiteral("python3"),
               {QStringLiteral("-c"),
                QStringLiteral("import sys, zipfile\n"
                               "z = zipfile.ZipFile(sys.argv[1])\n"
                               "assert z.testzip() is None\n"
                               "print(','.join(i.filename for i in z.infolist()))\n"
                               "print(len(z.read('receive-audio.wav')), z.read('session.txt').decode())\n"),
                path});
  ASSERT_TRUE(python.waitForFinished(30000));
  EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  // Two newlines end the text: one is session.txt's own, the other comes from print.
  EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()),
            QStringLiteral("receive-audio.wav,empty.jsonl,session.txt\n300000 hello\n\n"));
}

}  // namespace
