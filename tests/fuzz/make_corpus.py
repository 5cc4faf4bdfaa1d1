#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses into corpus/<harness>/.

Seeds are small on purpose (a few hundred bytes): short cuts of the bundled
example and hand-made edge cases of each format. Inputs that once made a
harness fail are kept beside them under names starting with "regression-";
this script leaves those alone. Run from anywhere: python3 make_corpus.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "speech.wav")
CUT_START = 8000  # samples into the example: inside speech
CUT_LENGTH = 160  # samples, 10 ms at 16 kHz


def example_cut(length=CUT_LENGTH):
    """Samples of the bundled example (16-bit) as ints."""
    with open(EXAMPLE, "rb") as f:
        data = f.read()
    offset = data.index(b"data") + 8 + 2 * CUT_START
    return list(struct.unpack("<%dh" % length, data[offset:offset + 2 * length]))


def encode(samples16, bits):
    """16-bit sample values re-encoded at 8, 16, 24 or 32 bits."""
    out = bytearray()
    for s in samples16:
        if bits == 8:
            out += struct.pack("<B", (s >> 8) + 128)
        elif bits == 16:
            out += struct.pack("<h", s)
        elif bits == 24:
            out += struct.pack("<i", s << 8)[:3]
        else:
            out += struct.pack("<i", s << 16)
    return bytes(out)


def wav(payload, bits=16, fs=16000, channels=1, tag=1, extra_chunks=b"", declared=None):
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", tag, channels, fs, fs * block, block, bits)
    size = len(payload) if declared is None else declared
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + extra_chunks
    body += b"data" + struct.pack("<I", size) + payload
    return b"RIFF" + struct.pack("<I", len(body)) + body


def wav_reader_seeds():
    cut = example_cut()
    seeds = {
        "pcm16": wav(encode(cut, 16)),
        "pcm8": wav(encode(cut[:64], 8), bits=8),
        "pcm24": wav(encode(cut[:64], 24), bits=24),
        "pcm32": wav(encode(cut[:64], 32), bits=32),
        "rate48k": wav(encode(cut[:64], 16), fs=48000),
        "odd-chunk-before-data": wav(encode(cut[:32], 16), extra_chunks=b"LIST" + struct.pack("<I", 5) + b"abcde\0"),
        "data-longer-than-file": wav(encode(cut[:32], 16), declared=4000),
        "odd-data-bytes": wav(encode(cut[:32], 16) + b"\x01"),
        "one-sample": wav(encode(cut[:1], 16)),
        "no-samples": wav(b""),
        "stereo": wav(encode(cut[:32], 16), channels=2),
        "float-tag": wav(encode(cut[:32], 32), bits=32, tag=3),
        "truncated-header": wav(encode(cut[:8], 16))[:30],
    }
    return seeds


def write(harness, seeds):
    folder = os.path.join(HERE, "corpus", harness)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("wav_reader", wav_reader_seeds())
