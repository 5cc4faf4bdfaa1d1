"""trivox: speech analysis and resynthesis on a 5 ms frame grid.

Analyse mono speech into an F0 contour, a smooth power spectral envelope and a
source description (excitation spectra and/or band aperiodicity), change them
as numpy arrays, and resynthesise along one of two roads::

    import soundfile, trivox
    x, fs = soundfile.read("in.wav")
    features = trivox.analyze(x, fs)
    y = trivox.synthesize(features, f0_scale=2.0)
    soundfile.write("up.wav", y, fs)

The work runs in C++ with the GIL released, so threads analysing different
files run in parallel; results never depend on the number of threads.
"""

from __future__ import annotations

import os
from typing import Optional, Tuple, Union

import numpy as np

from . import _trivox
from ._trivox import Features

__all__ = [
    "Features",
    "analyze",
    "synthesize",
    "resynthesize",
    "f0",
    "load",
    "save",
    "read_audio",
    "write_audio",
    "pitch_scale_range",
    "formant_stretch_range",
    "plot",
    "MIN_SAMPLE_RATE",
    "MAX_SAMPLE_RATE",
    "FRAME_PERIOD_MS",
    "__version__",
]

__version__: str = _trivox.__version__
MIN_SAMPLE_RATE: int = _trivox.MIN_SAMPLE_RATE
MAX_SAMPLE_RATE: int = _trivox.MAX_SAMPLE_RATE
FRAME_PERIOD_MS: float = _trivox.FRAME_PERIOD_MS

PathLike = Union[str, "os.PathLike[str]"]


def _samples(x, name: str = "x") -> np.ndarray:
    """The array view of x that the C++ module reads (no copy for arrays)."""
    a = np.asarray(x)
    if a.dtype.kind not in "biufc":
        # numpy exports no buffer for strings and objects: say what is wanted
        # here rather than let the conversion fail with a TypeError.
        raise ValueError(
            f"{name} must hold float64, float32 or int16 samples, not {a.dtype}."
        )
    if not a.dtype.isnative:  # e.g. big-endian samples read from a file
        a = a.astype(a.dtype.newbyteorder("="))
    return a


def analyze(
    x,
    fs: float,
    *,
    f0_floor: float = 80.0,
    f0_ceiling: float = 640.0,
    f0_decimation: int = 12,
    source: str = "both",
    threads: int = 0,
) -> Features:
    """Analyse one channel of speech into features.

    x: 1-D array of samples, float64 or float32 at full scale [-1, 1), or
       int16 (scaled by 1/32768, as the WAV reader scales 16-bit files).
    fs: sampling rate in Hz, a whole number from 4000 to 192000.
    f0_floor, f0_ceiling: the F0 search range in Hz (40 <= floor < ceiling,
       ceiling at most 800 Hz and below fs / 2.4).
    f0_decimation: decimation ratio of the F0 estimator, 1 to 12, or 0 to
       choose it from fs.
    source: which source description to compute: "both", "excitation"
       (for the excitation road) or "aperiodicity" (for the aperiodicity road).
    threads: worker threads, 0 for every core the process may use; the result
       is the same for any count.

    Returns a Features object on a 5 ms frame grid.
    Raises ValueError for an input that is not 1-D, empty, of another dtype or
    not finite, for a sampling rate or setting out of range, and for inputs too
    long to index; MemoryError when the analysis does not fit in memory.
    """
    return _trivox.analyze(
        _samples(x), fs, f0_floor, f0_ceiling, f0_decimation, source, threads
    )


def synthesize(
    features: Features,
    *,
    road: str = "excitation",
    f0_scale: float = 1.0,
    formant_stretch: float = 1.0,
    pulse_placement: str = "centred",
    threads: int = 0,
) -> np.ndarray:
    """Resynthesise speech from features.

    road: "excitation" (reads features.excitation) or "aperiodicity" (reads
       features.aperiodicity and draws noise from features.noise_state on).
    f0_scale: factor on the whole F0 contour (2.0 = an octave up); unvoiced
       frames stay unvoiced. See pitch_scale_range(fs).
    formant_stretch: factor on the envelope's frequency axis (1.2 moves every
       formant up by 20 %). See formant_stretch_range(fs).
    pulse_placement: on the excitation road, "centred" adds each pulse
       response with its segment's centre on the pulse, from the nearest
       frame; "classic" adds it from the pulse onwards, from the frame at or
       before the pulse (the positional command line's layout).
    threads: worker threads, 0 for every core; the result is the same for any
       count.

    The features are not changed (the modifications work on a copy).
    Returns a float64 array of (frame_count - 1) * 5 ms * fs + 1 samples
    (truncated), full scale 1.0, at features.sample_rate.
    Raises ValueError for features that fail the checks (the message names the
    field), a road whose source is missing, or a factor out of range;
    MemoryError when the synthesis does not fit in memory.
    """
    return _trivox.synthesize(
        features, road, f0_scale, formant_stretch, pulse_placement, threads
    )


def resynthesize(
    x,
    fs: float,
    *,
    road: str = "excitation",
    f0_scale: float = 1.0,
    formant_stretch: float = 1.0,
    pulse_placement: str = "centred",
    f0_floor: float = 80.0,
    f0_ceiling: float = 640.0,
    f0_decimation: int = 12,
    threads: int = 0,
) -> np.ndarray:
    """Analyse x and synthesise it again in one call.

    The analysis computes only the source the road reads. Takes the arguments
    of analyze and synthesize; returns and raises as they do.
    """
    return _trivox.resynthesize(
        _samples(x),
        fs,
        road,
        f0_scale,
        formant_stretch,
        pulse_placement,
        f0_floor,
        f0_ceiling,
        f0_decimation,
        threads,
    )


def f0(
    x,
    fs: float,
    *,
    f0_floor: float = 80.0,
    f0_ceiling: float = 640.0,
    f0_decimation: int = 12,
    threads: int = 0,
) -> Tuple[np.ndarray, np.ndarray]:
    """The F0 contour of x.

    Takes the arguments of analyze. Returns (time, f0): frame times in seconds
    and F0 in Hz (0 for unvoiced frames), two float64 arrays of frame_count
    values. Raises as analyze does.
    """
    # Only the F0 stages run: no envelope or source rows are made.
    return _trivox.analyze_f0(_samples(x), fs, f0_floor, f0_ceiling, f0_decimation, threads)


def load(path: PathLike) -> Features:
    """Read a feature file (.npz) written by save or by the command line.

    Raises OSError when the file cannot be read and ValueError when its
    contents are damaged or not a trivox feature file (the message names the
    file and the problem).
    """
    return _trivox.load(os.fspath(path))


def save(features: Features, path: PathLike, float32: bool = False) -> None:
    """Write features to a feature file (.npz) the command line reads.

    float32: store the spectra (spectrogram, aperiodicity, excitation) as
       float32, about half the size; time and F0 stay float64.
    The file is written beside the target and renamed into place when
    complete, so a failure leaves no partial file. Raises ValueError for
    features that fail the checks and OSError when writing fails.
    """
    _trivox.save(features, os.fspath(path), float32)


def read_audio(
    path: PathLike, *, channel: Optional[int] = None, mix: bool = False
) -> Tuple[np.ndarray, int]:
    """Read an audio file (WAV of any PCM or float layout, FLAC, Ogg, AIFF).

    channel: 0-based channel of a file with several; mix: average them instead.
    Returns (samples, fs): a float64 array at full scale [-1, 1) and the
    sampling rate in Hz. Raises OSError when the file cannot be read and
    ValueError when it is damaged, unsupported, or has several channels and
    neither channel nor mix is given.
    """
    return _trivox.read_audio(os.fspath(path), channel, mix)


def write_audio(
    path: PathLike, y, fs: float, *, bits: str = "16", gain_db: float = 0.0
) -> Tuple[int, float]:
    """Write one channel as a WAV file, atomically.

    bits: "16" or "24" (integer PCM; each sample is the value times the full
       scale, truncated toward zero and clipped) or "32f" (float, unclipped).
    gain_db: gain in dB applied before the conversion.
    Returns (clipped_samples, peak): the samples clipped in a PCM output and the
    largest magnitude after the gain (1.0 = full scale). Raises ValueError for
    samples that are not a 1-D array of a supported dtype or an unknown bits,
    and OSError when writing fails.
    """
    return _trivox.write_audio(os.fspath(path), _samples(y, "y"), fs, str(bits), gain_db)


def pitch_scale_range(fs: float) -> Tuple[float, float]:
    """The accepted f0_scale at sampling rate fs (Hz): (min, max), inclusive."""
    return _trivox.pitch_scale_range(fs)


def formant_stretch_range(fs: float) -> Tuple[float, float]:
    """The accepted formant_stretch at sampling rate fs (Hz): (min, max), inclusive."""
    return _trivox.formant_stretch_range(fs)


# The plot module imports matplotlib only when it draws. Importing it here, once,
# lets the function trivox.plot below take the name the submodule would bind.
from . import plot as _plot_module  # noqa: E402


def plot(features: Features, ax=None, **kwargs):
    """Draw features with matplotlib (pip install trivox[plot]).

    The spectral envelope in dB with the F0 contour over it, and the
    aperiodicity (or the excitation level) in a panel below, time in seconds.
    ax: None (a new figure), or a pair of matplotlib Axes to draw the two
    panels into. Other keywords go to trivox.plot.plot_features. Returns the
    matplotlib Figure.
    """
    return _plot_module.plot_features(features, ax=ax, **kwargs)
