"""Reads a trivox feature file with numpy, checks its names, shapes and dtypes,
and writes it back with numpy (np.savez and np.savez_compressed) with F0 doubled.

usage: numpy_interop.py float64|float32 IN.npz PLAIN_OUT.npz COMPRESSED_OUT.npz
"""
import sys

import numpy as np

float_type = np.dtype(sys.argv[1])
source, plain_out, compressed_out = sys.argv[2:5]

features = np.load(source)
problems = []


def expect(condition, what):
    if not condition:
        problems.append(what)


required = {"time", "f0", "spectrogram", "aperiodicity", "excitation", "noise_state",
            "sample_rate", "frame_period_ms", "fft_size", "format_version", "f0_floor_hz",
            "f0_ceiling_hz", "bands_per_octave", "f0_decimation", "f0_decimation_used"}
optional = {"excitation_half"}  # written when the features carry the halves
expect(required <= set(features.files) <= required | optional, f"names {sorted(features.files)}")

fft_size = int(features["fft_size"])
frames = features["f0"].shape[0]
shapes = {
    "time": ((frames,), np.float64),
    "f0": ((frames,), np.float64),
    "spectrogram": ((frames, fft_size // 2 + 1), float_type),
    "aperiodicity": ((frames, fft_size // 2 + 1), float_type),
    "excitation": ((frames, fft_size + 1), float_type),
    "excitation_half": ((frames,), np.int32),
    "noise_state": ((4,), np.uint32),
    "sample_rate": ((), np.int64),
    "frame_period_ms": ((), np.float64),
    "fft_size": ((), np.int64),
    "format_version": ((), np.int64),
    "f0_floor_hz": ((), np.float64),
    "f0_ceiling_hz": ((), np.float64),
    "bands_per_octave": ((), np.float64),
    "f0_decimation": ((), np.int64),
    "f0_decimation_used": ((), np.int64),
}
for name, (shape, dtype) in shapes.items():
    if name in features.files:
        array = features[name]
        expect(array.shape == shape, f"{name} shape {array.shape}, expected {shape}")
        expect(array.dtype == dtype, f"{name} dtype {array.dtype}, expected {dtype}")

expect(int(features["format_version"]) == 2, "format_version")
expect(float(features["frame_period_ms"]) == 5.0, "frame_period_ms")
expect(np.allclose(features["time"], np.arange(frames) * 0.005, rtol=0, atol=1e-12), "time grid")
expect(bool(np.all(features["spectrogram"] > 0)), "spectrogram powers")

if problems:
    print("numpy_interop: " + "; ".join(problems))
    sys.exit(1)

arrays = {name: features[name] for name in features.files}
arrays["f0"] = arrays["f0"] * 2
np.savez(plain_out, **arrays)
np.savez_compressed(compressed_out, **arrays)
