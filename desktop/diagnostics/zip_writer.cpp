#include "desktop/diagnostics/zip_writer.h"

#include <span>

#include "core/ax25/tdn1_envelope.h"

namespace tandrel::desktop {

namespace {

void put16(QByteArray& out, std::uint32_t v) {
  out.append(static_cast<char>(v & 0xFF));
  out.append(static_cast<char>((v >> 8) & 0xFF));
}

void put32(QByteArray& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

constexpr std::uint32_t kVersion = 20;
constexpr std::uint32_t kUtf8Names = 0x0800;

// Version needed, flags, method, time and date, CRC, both sizes, name length
// and extra length: the part the local and central headers share.
void putCommon(QByteArray& out, const ZipWriter::Member& m, const QByteArray& name) {
  put16(out, kVersion);
  put16(out, kUtf8Names);
  put16(out, 0);  // stored
  put16(out, 0);  // no time
  put16(out, 0);  // no date
  put32(out, m.crc);
  put32(out, static_cast<std::uint32_t>(m.data.size()));
  put32(out, static_cast<std::uint32_t>(m.data.size()));
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);
}

}  // namespace

std::uint32_t ZipWriter::crc32(const QByteArray& data) {
  // The same CRC as the TDN1 envelope's: one table serves both.
  return transport::crc32_ieee(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                    static_cast<std::size_t>(data.size())));
}

void ZipWriter::add(const QString& name, QByteArray data) {
  const std::uint32_t crc = crc32(data);
  members_.push_back(Member{name, std::move(data), crc});
}

QByteArray ZipWriter::bytes() const {
  QByteArray out;
  std::vector<std::uint32_t> offsets;
  offsets.reserve(members_.size());
  for (const Member& m : members_) {
    const QByteArray name = m.name.toUtf8();
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out.append("PK\x03\x04", 4);
    putCommon(out, m, name);
    out.append(name);
    out.append(m.data);
  }
  const auto centralStart = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    const QByteArray name = m.name.toUtf8();
    out.append("PK\x01\x02", 4);
    put16(out, kVersion);  // made by
    putCommon(out, m, name);
    put16(out, 0);  // comment length
    put16(out, 0);  // disk number start
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, offsets[i]);
    out.append(name);
  }
  const auto centralSize = static_cast<std::uint32_t>(out.size()) - centralStart;
  out.append("PK\x05\x06", 4);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members_.size()));
  put16(out, static_cast<std::uint32_t>(members_.size()));
  put32(out, centralSize);
  put32(out, centralStart);
  put16(out, 0);
  return out;
}

}  // namespace tandrel::desktop
