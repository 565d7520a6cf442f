/*
 * Encodes and decodes KISS frames, in which a FEND marks each end and escaping keeps that value
 * out of the content. All three functions set out.length to 0 first and give it a value only once
 * the whole frame is done, so a refused call leaves an empty result.
 */
#include "core/ax25/kiss.h"

namespace tandrel::link::ax25 {
namespace {

// Appends `b`, escaped, at `p`; returns the new end.
std::uint8_t* put_escaped(std::uint8_t* p, std::uint8_t b) {
  if (b == kKissFend) {
    *p++ = kKissFesc;
    *p++ = kKissTfend;
  } else if (b == kKissFesc) {
    *p++ = kKissFesc;
    *p++ = kKissTfesc;
  } else {
    *p++ = b;
  }
  return p;
}

}  // namespace

bool encode_kiss_data(std::span<const std::uint8_t> frame, KissBuffer& out, std::uint8_t port) {
  out.length = 0;
  if (frame.empty() || frame.size() > kMaxPacketBytes || port > 15) return false;
  std::uint8_t* p = out.bytes.data();
  *p++ = kKissFend;
  // The command byte needs escaping as well: port 12 gives 0xC0, the FEND value, which goes out as
  // DB DC.
  p = put_escaped(p, static_cast<std::uint8_t>(port << 4));
  for (std::uint8_t b : frame) p = put_escaped(p, b);
  *p++ = kKissFend;
  out.length = static_cast<std::uint16_t>(p - out.bytes.data());
  return true;
}

bool encode_kiss_parameter(std::uint8_t command, std::uint8_t value, KissBuffer& out, std::uint8_t port) {
  out.length = 0;
  // With a command of 1 to 5 the low four bits can be neither 0 nor 11, so the command byte cannot
  // equal 0xC0 or 0xDB and is written unescaped below.
  if (command < kKissTxDelay || command > kKissFullDuplex || port > 15) return false;
  std::uint8_t* p = out.bytes.data();
  *p++ = kKissFend;
  *p++ = static_cast<std::uint8_t>((port << 4) | command);
  p = put_escaped(p, value);
  *p++ = kKissFend;
  out.length = static_cast<std::uint16_t>(p - out.bytes.data());
  return true;
}

KissDecodeStatus decode_kiss_frame(std::span<const std::uint8_t> frame, PacketBuffer& out, std::uint8_t& port) {
  out.length = 0;
  port = 0;
  // Four bytes are the least: FEND, command, one data byte, FEND. This also keeps the read after
  // an escape in the command byte inside the frame.
  if (frame.size() < 4 || frame.front() != kKissFend || frame.back() != kKissFend) return KissDecodeStatus::malformed;
  const std::size_t end = frame.size() - 1;  // index of the closing FEND
  std::size_t pos = 1;
  std::uint8_t command_byte = frame[pos++];
  // The command byte is escaped like data: a bare FEND there is a delimiter.
  if (command_byte == kKissFend) return KissDecodeStatus::malformed;
  if (command_byte == kKissFesc) {
    const std::uint8_t next = frame[pos++];
    if (next == kKissTfend) {
      command_byte = kKissFend;
      if (pos >= end) return KissDecodeStatus::malformed;
    } else if (next == kKissTfesc) {
      // 0xDB is port 13 with command 11.
      port = kKissFesc >> 4;
      return KissDecodeStatus::command;
    } else {
      return KissDecodeStatus::malformed;
    }
  }
  const std::uint8_t frame_port = static_cast<std::uint8_t>(command_byte >> 4);
  if ((command_byte & 0x0F) != 0) {
    port = frame_port;
    return KissDecodeStatus::command;
  }
  std::size_t length = 0;
  while (pos < end) {
    std::uint8_t b = frame[pos++];
    if (b == kKissFend) return KissDecodeStatus::malformed;
    if (b == kKissFesc) {
      // An escape right before the closing FEND has no second byte.
      if (pos >= end) return KissDecodeStatus::malformed;
      const std::uint8_t code = frame[pos++];
      if (code == kKissTfend) {
        b = kKissFend;
      } else if (code == kKissTfesc) {
        b = kKissFesc;
      } else {
        return KissDecodeStatus::malformed;
      }
    }
    // Tested before the write, so exactly kMaxPacketBytes bytes fit and one more ends the
    // decoding; out.bytes is then partly filled, but out.length is still 0.
    if (length == kMaxPacketBytes) return KissDecodeStatus::too_long;
    out.bytes[length++] = b;
  }
  if (length == 0) return KissDecodeStatus::malformed;
  port = frame_port;
  out.length = static_cast<std::uint16_t>(length);
  return KissDecodeStatus::data;
}

}  // namespace tandrel::link::ax25
