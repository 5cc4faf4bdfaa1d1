"""Fixtures of the Python tests: small signals made here, the bundled example
and the command-line program built beside the package."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import trivox

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "speech.wav"
FS = 16000


FORMANTS = ((700.0, 80.0), (1200.0, 90.0), (2600.0, 120.0))  # (Hz, bandwidth Hz)


def resonator_gain(frequency, fs: int):
    """Magnitude response of a cascade of two-pole resonators at the FORMANTS,
    each with unit gain at 0 Hz."""
    w = 2 * np.pi * np.asarray(frequency) / fs
    gain = np.ones_like(w)
    for centre, bandwidth in FORMANTS:
        r = np.exp(-np.pi * bandwidth / fs)
        theta = 2 * np.pi * centre / fs
        re = 1 - 2 * r * np.cos(theta) * np.cos(w) + r * r * np.cos(2 * w)
        im = 2 * r * np.cos(theta) * np.sin(w) - r * r * np.sin(2 * w)
        gain *= (1 - 2 * r * np.cos(theta) + r * r) / np.sqrt(re * re + im * im)
    return gain


def harmonic_vowel(fs: int, seconds: float, f0_start: float, f0_end: float, peak: float = 0.5):
    """Every harmonic below fs / 2 of an F0 gliding linearly from f0_start to
    f0_end, shaped by formants near 700, 1200 and 2600 Hz, cosine phase."""
    n = int(seconds * fs)
    t = np.arange(n) / fs
    f0 = f0_start + (f0_end - f0_start) * t / seconds
    phase = 2 * np.pi * np.cumsum(f0) / fs
    y = np.zeros(n)
    for k in range(1, int(fs / 2 / max(f0_start, f0_end))):
        y += resonator_gain(k * f0, fs) * np.cos(k * phase)
    return peak * y / np.max(np.abs(y))


@pytest.fixture(scope="session")
def vowel() -> np.ndarray:
    """0.6 s at 16 kHz, F0 gliding 120 to 180 Hz, with 0.1 s of quiet noise after."""
    rng = np.random.default_rng(7)
    return np.concatenate([harmonic_vowel(FS, 0.6, 120.0, 180.0), 0.01 * rng.standard_normal(1600)])


@pytest.fixture(scope="session")
def vowel_features(vowel) -> trivox.Features:
    return trivox.analyze(vowel, FS)


@pytest.fixture(scope="session")
def program() -> pathlib.Path:
    """The command-line program: $TRIVOX_BINARY, or the Release build of scripts/test.sh."""
    path = os.environ.get("TRIVOX_BINARY") or str(REPO / "build" / "release" / "trivox")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        found = shutil.which("trivox")
        if found is None:
            pytest.fail(f"no trivox program at {path}: build it or set TRIVOX_BINARY")
        path = found
    return pathlib.Path(path)


def run_program(program, *args, check=True) -> subprocess.CompletedProcess:
    return subprocess.run(
        [str(program), *map(str, args)], capture_output=True, text=True, check=check, timeout=300
    )


def assert_features_equal(a: trivox.Features, b: trivox.Features) -> None:
    """Every array and scalar the same, bit for bit."""
    for name in ("sample_rate", "frame_period_ms", "fft_size", "f0_floor", "f0_ceiling",
                 "bands_per_octave", "f0_decimation", "f0_decimation_used", "noise_state"):
        assert getattr(a, name) == getattr(b, name), name
    for name in ("time", "f0", "spectrogram", "aperiodicity", "excitation", "excitation_half"):
        x, y = getattr(a, name), getattr(b, name)
        assert (x is None) == (y is None), name
        if x is not None:
            assert x.dtype == y.dtype and x.shape == y.shape, name
            assert np.array_equal(x, y), name
