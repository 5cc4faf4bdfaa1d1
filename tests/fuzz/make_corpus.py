#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses into corpus/<harness>/.

Seeds are small on purpose (a few hundred bytes): short cuts of the bundled
example and hand-made edge cases of each format. Inputs that once made a
harness fail are kept beside them under names starting with "regression-";
this script leaves those alone. Run from anywhere: python3 make_corpus.py
"""
import io
import math
import os
import struct
import zipfile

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


def npy(descr, shape, values):
    """A version 1.0 .npy image of values (flat, row-major) in numpy's layout."""
    shape_text = "(" + "".join("%d," % d for d in shape)[:-1 if len(shape) > 1 else None] + ")"
    if not shape:
        shape_text = "()"
    header = "{'descr': '%s', 'fortran_order': False, 'shape': %s, }" % (descr, shape_text)
    padding = 64 - (10 + len(header) + 1) % 64
    header = header + " " * (padding % 64) + "\n"
    code = {"<f8": "d", "<f4": "f", "<i8": "q", "<u4": "I", "<i4": "i"}[descr]
    payload = struct.pack("<%d%s" % (len(values), code), *values)
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + payload


def fft_size_for(fs):
    return 2 ** (math.trunc(math.log(fs * 3.0 / 71.0 + 1.0) / math.log(2.0)) + 1)


def feature_archive(fs, f0, sources, float_descr="<f8", compression=zipfile.ZIP_STORED):
    """A feature file of len(f0) frames at fs with flat rows of each source."""
    n = fft_size_for(fs)
    frames = len(f0)
    half = n // 2 + 1
    arrays = {
        "time": npy(float_descr, (frames,), [k * 0.005 for k in range(frames)]),
        "f0": npy(float_descr, (frames,), f0),
        "spectrogram": npy(float_descr, (frames, half), [1e-4 / (1 + k % half) for k in range(frames * half)]),
        "noise_state": npy("<u4", (4,), [123456789, 362436069, 521288629, 88675123]),
        "sample_rate": npy("<i8", (), [fs]),
        "frame_period_ms": npy("<f8", (), [5.0]),
        "fft_size": npy("<i8", (), [n]),
        "format_version": npy("<i8", (), [1]),
        "f0_floor_hz": npy("<f8", (), [80.0]),
        "f0_ceiling_hz": npy("<f8", (), [640.0]),
        "bands_per_octave": npy("<f8", (), [2.0]),
        "f0_decimation": npy("<i8", (), [12]),
        "f0_decimation_used": npy("<i8", (), [12]),
    }
    if "aperiodicity" in sources:
        arrays["aperiodicity"] = npy(float_descr, (frames, half), [0.3] * (frames * half))
    if "excitation" in sources:
        # Packed half spectrum of an impulse: real parts 1, imaginary parts 0.
        row = [1.0 if i < half else 0.0 for i in range(n + 1)]
        arrays["excitation"] = npy(float_descr, (frames, n + 1), row * frames)
        arrays["excitation_half"] = npy("<i4", (frames,), [n // 4] * frames)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as archive:
        for name, data in arrays.items():
            info = zipfile.ZipInfo(name + ".npy", date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = compression
            archive.writestr(info, data)
    return out.getvalue()


def feature_file_seeds():
    return {
        "aperiodicity.npz": feature_archive(4000, [150.0, 0.0, 160.0], ["aperiodicity"]),
        "excitation.npz": feature_archive(4000, [0.0, 200.0], ["excitation"]),
        "both-deflated.npz": feature_archive(8000, [120.0, 121.0], ["aperiodicity", "excitation"],
                                             compression=zipfile.ZIP_DEFLATED),
        "float32.npz": feature_archive(4000, [150.0, 0.0], ["aperiodicity"], float_descr="<f4"),
        "one-frame.npz": feature_archive(4000, [100.0], ["excitation"]),
    }


def write(harness, seeds):
    folder = os.path.join(HERE, "corpus", harness)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("wav_reader", wav_reader_seeds())
    write("feature_file", feature_file_seeds())
