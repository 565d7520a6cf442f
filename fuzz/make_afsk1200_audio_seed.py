#!/usr/bin/env python3
"""Writes fuzz/seeds/afsk1200_audio/audio: the raw-audio input of the AFSK1200
target holding the audio of one whole UI frame, so mutations start from a
frame the receiver decodes instead of from audio too short to hold one.

The input is the target's control byte (0x10: the plain receiver at 9600 Hz,
blocks of 62 samples) and 16-bit little-endian samples: Bell 202 tones
(mark 1200 Hz, space 2200 Hz) at 1200 bit/s, NRZI, bit-stuffed, between
opening and closing flags, with the frame's CRC-16/X.25 check sequence.

    python3 fuzz/make_afsk1200_audio_seed.py
"""

import math
import os
import struct

RATE = 9600
BAUD = 1200
MARK = 1200.0
SPACE = 2200.0
FLAG = 0x7E


def ui_frame(destination, source, info):
    def address(call, last):
        name, _, ssid = call.partition("-")
        out = bytes((ord(c) << 1) for c in name.upper().ljust(6))
        return out + bytes([0x60 | (int(ssid or 0) << 1) | (1 if last else 0)])

    # Destination with the command bit, source last, then UI control and PID.
    head = bytearray(address(destination, False) + address(source, True))
    head[6] |= 0x80
    return bytes(head) + bytes([0x03, 0xF0]) + info


def fcs(frame):
    crc = 0xFFFF
    for byte in frame:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    crc ^= 0xFFFF
    return bytes([crc & 0xFF, crc >> 8])


def bits_of(frame):
    """Flags, then the stuffed frame and check sequence, least significant bit first."""
    bits = []

    def flags(n):
        for _ in range(n):
            bits.extend((FLAG >> i) & 1 for i in range(8))

    flags(24)
    ones = 0
    for byte in frame + fcs(frame):
        for i in range(8):
            bit = (byte >> i) & 1
            bits.append(bit)
            ones = ones + 1 if bit else 0
            if ones == 5:
                bits.append(0)
                ones = 0
    flags(4)
    return bits


def audio(bits):
    samples = [0] * (RATE // 20)
    phase = 0.0
    tone = MARK
    per_bit = RATE // BAUD
    for bit in bits:
        if bit == 0:  # NRZI: a zero changes the tone
            tone = SPACE if tone == MARK else MARK
        for _ in range(per_bit):
            phase += 2.0 * math.pi * tone / RATE
            samples.append(int(0.5 * 32767 * math.sin(phase)))
    samples.extend([0] * (RATE // 20))  # the closing flag through the filters
    return samples


def main():
    frame = ui_frame("APZTV1", "K1ABC-7", b"hello from the shack")
    data = bytes([0x10]) + b"".join(struct.pack("<h", s) for s in audio(bits_of(frame)))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "afsk1200_audio", "audio")
    with open(out, "wb") as f:
        f.write(data)
    print(out, len(data), "bytes")


if __name__ == "__main__":
    main()
