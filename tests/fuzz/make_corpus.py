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
import shutil
import struct
import subprocess
import tempfile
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


# Indices into the pipeline harness's rate table and its factor modes.
RATE_INDEX = {4000: 0, 8000: 1, 16000: 3, 48000: 6, 192000: 8}
APERIODICITY_ROAD = 1  # choice bits: road, then pulse placement
CENTRED_PLACEMENT = 2
FACTOR_ONE, FACTOR_MIN, FACTOR_MAX, FACTOR_SPREAD = 3, 1, 2, 4


def pipeline_input(fs, choices, pitch, stretch, samples16=None, raw_doubles=None):
    """Control bytes of the pipeline harness, then the samples."""
    def factor(f):
        mode, fraction = f if isinstance(f, tuple) else (f, None)
        return bytes([mode]) + (struct.pack("<H", fraction) if fraction is not None else b"")
    head = bytes([RATE_INDEX[fs], choices, 1 if raw_doubles is not None else 0])
    head += factor(pitch) + factor(stretch)
    if raw_doubles is not None:
        return head + struct.pack("<%dd" % len(raw_doubles), *raw_doubles)
    return head + struct.pack("<%dh" % len(samples16), *samples16)


def pipeline_seeds():
    speech = example_cut(1600)
    return {
        "excitation-16k": pipeline_input(16000, 0, FACTOR_ONE, FACTOR_ONE, speech),
        "aperiodicity-16k-modified": pipeline_input(
            16000, APERIODICITY_ROAD, (FACTOR_SPREAD, 0xC000), (FACTOR_SPREAD + 1, 0x4000), speech),
        "centred-4k-extreme-factors": pipeline_input(
            4000, APERIODICITY_ROAD | CENTRED_PLACEMENT, FACTOR_MIN, FACTOR_MAX, speech[:400]),
        "excitation-48k": pipeline_input(48000, CENTRED_PLACEMENT, FACTOR_ONE, FACTOR_MAX, speech[:960]),
        "aperiodicity-192k": pipeline_input(192000, APERIODICITY_ROAD, FACTOR_MAX, FACTOR_MIN, speech),
        "raw-doubles-8k": pipeline_input(8000, 0, FACTOR_ONE, FACTOR_ONE,
                                         raw_doubles=[v / 32768.0 for v in speech[:200]]),
        "silence-16k": pipeline_input(16000, APERIODICITY_ROAD, FACTOR_ONE, FACTOR_ONE, [0] * 800),
        "one-sample": pipeline_input(16000, 0, FACTOR_ONE, FACTOR_ONE, speech[:1]),
    }


# The audio harness's first byte: how several channels become one.
NO_CHOICE, MIX, CHANNEL_0, CHANNEL_1 = 0, 1, 2, 5


def extensible_wav(payload, bits=16, fs=16000, channels=1):
    """WAVE_FORMAT_EXTENSIBLE with the PCM subformat GUID."""
    block = channels * bits // 8
    guid = bytes.fromhex("0100000000001000800000aa00389b71")
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, fs, fs * block, block, bits, 22, bits, 4) + guid
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", len(body)) + body


def converted(wav_bytes, suffix, options):
    """wav_bytes converted by sndfile-convert (Debian sndfile-programs), or None without it."""
    if shutil.which("sndfile-convert") is None:
        return None
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "in.wav")
        target = os.path.join(folder, "out" + suffix)
        with open(source, "wb") as f:
            f.write(wav_bytes)
        subprocess.run(["sndfile-convert"] + options + [source, target], check=True,
                       stdout=subprocess.DEVNULL)
        with open(target, "rb") as f:
            return f.read()


def audio_file_seeds():
    cut = example_cut()
    mono = wav(encode(cut, 16))
    stereo_samples = [v for pair in zip(cut[:80], cut[80:160]) for v in pair]
    stereo = wav(encode(stereo_samples, 16), channels=2)
    seeds = {
        "pcm16": bytes([NO_CHOICE]) + mono,
        "pcm24-extensible": bytes([NO_CHOICE]) + extensible_wav(encode(cut[:64], 24), bits=24),
        "stereo-mix": bytes([MIX]) + stereo,
        "stereo-channel-1": bytes([CHANNEL_1]) + stereo,
        "stereo-no-choice": bytes([NO_CHOICE]) + stereo,
        "truncated-header": bytes([CHANNEL_0]) + mono[:30],
    }
    for name, suffix, options in (("float32", ".wav", ["-float32"]), ("aiff", ".aiff", ["-pcm16"]),
                                  ("flac", ".flac", ["-pcm16"]), ("ogg-vorbis", ".ogg", ["-vorbis"])):
        data = converted(mono, suffix, options)
        if data is not None:
            seeds[name] = bytes([NO_CHOICE]) + data
    return seeds


def write(harness, seeds):
    folder = os.path.join(HERE, "corpus", harness)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("wav_reader", wav_reader_seeds())
    write("feature_file", feature_file_seeds())
    write("pipeline", pipeline_seeds())
    write("audio_file", audio_file_seeds())
