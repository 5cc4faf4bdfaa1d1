"""The figure: an envelope panel in dB with the F0 over it and a lower panel,
time in seconds, written as a PNG by the function and by python -m trivox."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest

import matplotlib

matplotlib.use("Agg")

import trivox  # noqa: E402
from trivox.plot import excitation_power  # noqa: E402
from conftest import EXAMPLE, FS  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def panels(fig):
    """Axes by title or label, colour bars by label."""
    found = {}
    for ax in fig.axes:
        key = ax.get_title(loc="left") or ax.get_ylabel()
        found[key] = ax
    return found


def test_figure_of_both_sources(tmp_path, vowel_features):
    fig = trivox.plot(vowel_features)
    found = panels(fig)
    envelope, lower = found["Spectral envelope and F0"], found["Aperiodicity"]
    f0_axis, power_bar, ap_bar = found["F0 (Hz)"], found["Power (dB)"], found["Aperiodicity (0 to 1)"]
    assert envelope.get_ylabel() == "Frequency (kHz)" and lower.get_xlabel() == "Time (s)"
    assert envelope.get_ylim() == (0.0, FS / 2000)
    # The envelope spans 70 dB below its loudest bin; the time axis spans the frames.
    mesh = envelope.collections[0]
    vmin, vmax = mesh.get_clim()
    assert vmax - vmin == 70.0
    assert vmax >= 10 * np.log10(vowel_features.spectrogram.max()) > vmax - 10
    assert envelope.get_xlim() == pytest.approx((-0.0025, vowel_features.time[-1] + 0.0025))
    # The F0 line is the contour with gaps at unvoiced frames.
    line = f0_axis.get_lines()[-1]
    drawn = np.asarray(line.get_ydata())
    assert np.array_equal(np.isnan(drawn), vowel_features.f0 == 0)
    assert np.array_equal(drawn[~np.isnan(drawn)], vowel_features.f0[vowel_features.f0 > 0])
    assert f0_axis.get_ylim()[1] >= vowel_features.f0.max()
    assert lower.collections[0].get_clim() == (0.0, 1.0)
    assert power_bar is not None and ap_bar is not None
    path = tmp_path / "both.png"
    fig.savefig(path, dpi=100)
    assert path.read_bytes()[:8] == PNG_SIGNATURE


def test_excitation_power_unpacks_the_half_spectrum():
    # Rows of packed half spectra for fft_size 8: Re Q0, Re Q1, Im Q1, Re Q2,
    # Im Q2, Re Q3, Im Q3, Re Q4, unused.
    rows = np.array([[1.0, 3.0, 4.0, 0.0, 2.0, -1.0, 0.0, 5.0, 99.0],
                     [0.0, 0.0, 0.0, 6.0, 8.0, 0.0, 1.0, -2.0, 99.0]])
    assert np.array_equal(excitation_power(rows),
                          [[1.0, 25.0, 4.0, 1.0, 25.0], [0.0, 0.0, 100.0, 1.0, 4.0]])


def test_figure_without_aperiodicity_draws_the_excitation_level(vowel):
    fe = trivox.analyze(vowel, FS, source="excitation")
    found = panels(trivox.plot(fe))
    lower = found["Excitation level per frame"]
    assert lower.get_ylabel() == "Level (dB)" and lower.get_xlabel() == "Time (s)"
    drawn = np.asarray(lower.get_lines()[0].get_ydata())
    with np.errstate(divide="ignore"):
        expected = 10 * np.log10(np.median(excitation_power(fe.excitation), axis=1))
    shown = np.isfinite(expected)
    assert np.array_equal(np.isnan(drawn), ~shown)
    assert np.allclose(drawn[shown], expected[shown])
    low, high = lower.get_ylim()
    assert high - low == 60.0 and low < np.median(expected[shown]) < high
    with pytest.raises(ValueError, match="aperiodicity"):
        trivox.plot(fe, lower="aperiodicity")


def test_figure_into_given_axes(vowel_features):
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 1)
    assert trivox.plot(vowel_features, ax=axes) is fig
    assert axes[1].get_title(loc="left") == "Aperiodicity"
    fig, ax = plt.subplots()
    trivox.plot(vowel_features, ax=ax)
    assert ax.get_xlabel() == "Time (s)" and ax.get_title(loc="left") == "Spectral envelope and F0"


def test_command_line_plot(tmp_path):
    out = tmp_path / "speech.png"
    done = subprocess.run([sys.executable, "-m", "trivox", "plot", str(EXAMPLE), "-o", str(out)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes()[:8] == PNG_SIGNATURE
    bad = subprocess.run([sys.executable, "-m", "trivox", "plot", str(tmp_path / "none.wav"), "-o", str(out)],
                         capture_output=True, text=True, timeout=300)
    assert bad.returncode == 1 and "none.wav" in bad.stderr
