#pragma once

// An uncompressed ZIP archive built in memory from named byte arrays: any ZIP
// tool opens it, and no compression library is needed. No ZIP64 records, so
// an archive stays below 4 GiB and 65,535 members (the bundle has nine).

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace tandrel::desktop {

class ZipWriter {
 public:
  struct Member {
    QString name;
    QByteArray data;
    std::uint32_t crc = 0;
  };

  // ZIP's CRC-32 (IEEE 802.3); 0 for empty data.
  static std::uint32_t crc32(const QByteArray& data);

  // Names are stored as given, in UTF-8; duplicates are not looked for.
  void add(const QString& name, QByteArray data);
  QByteArray bytes() const;
  const std::vector<Member>& members() const { return members_; }

 private:
  std::vector<Member> members_;
};

}  // namespace tandrel::desktop
