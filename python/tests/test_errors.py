"""Every refused input, setting and feature array: each raises the Python
error of its kind with one line naming what was wrong."""

from __future__ import annotations

import numpy as np
import pytest

import trivox
from conftest import FS

GOOD = np.sin(np.arange(4000) * 0.05) * 0.3


def with_value(i, value):
    x = GOOD.copy()
    x[i] = value
    return x


@pytest.fixture(scope="module")
def fe():
    return trivox.analyze(GOOD, FS)


def features(fe, **change):
    """Keyword arguments of a Features built from fe, with some replaced."""
    parts = dict(sample_rate=fe.sample_rate, f0=fe.f0, spectrogram=fe.spectrogram,
                 aperiodicity=fe.aperiodicity, excitation=fe.excitation)
    parts.update(change)
    return parts


def changed(array, index, value):
    a = np.array(array)
    a[index] = value
    return a


# (id, call taking the fixture features, error, words the message holds)
CASES = [
    # The signal.
    ("2-D", lambda fe: trivox.analyze(np.zeros((2, 4000)), FS), ValueError, "1-D"),
    ("0-D", lambda fe: trivox.analyze(np.float64(0.5), FS), ValueError, "1-D"),
    ("empty", lambda fe: trivox.analyze(np.zeros(0), FS), ValueError, "samples"),
    ("NaN", lambda fe: trivox.analyze(with_value(100, np.nan), FS), ValueError, "finite"),
    ("inf", lambda fe: trivox.analyze(with_value(0, -np.inf), FS), ValueError, "finite"),
    ("int32", lambda fe: trivox.analyze(GOOD.astype(np.int32), FS), ValueError, "int32"),
    ("float16", lambda fe: trivox.analyze(GOOD.astype(np.float16), FS), ValueError, "float16"),
    ("complex", lambda fe: trivox.analyze(GOOD.astype(np.complex128), FS), ValueError, "complex128"),
    ("text", lambda fe: trivox.analyze(np.array(["a", "b"]), FS), ValueError, "<U1"),
    ("objects", lambda fe: trivox.analyze(np.array([None, 1.0]), FS), ValueError, "object"),
    # The sampling rate.
    ("fs low", lambda fe: trivox.analyze(GOOD, 3999), ValueError, "3999"),
    ("fs high", lambda fe: trivox.analyze(GOOD, 192001), ValueError, "192001"),
    ("fs zero", lambda fe: trivox.analyze(GOOD, 0), ValueError, "4000"),
    ("fs fraction", lambda fe: trivox.analyze(GOOD, 16000.5), ValueError, "16000.5"),
    ("fs NaN", lambda fe: trivox.analyze(GOOD, float("nan")), ValueError, "nan"),
    ("fs huge", lambda fe: trivox.analyze(GOOD, 1e300), ValueError, "1e+300"),
    # The analysis settings.
    ("floor", lambda fe: trivox.analyze(GOOD, FS, f0_floor=10.0), ValueError, "floor"),
    ("ceiling", lambda fe: trivox.analyze(GOOD, FS, f0_ceiling=7000.0), ValueError, "ceiling"),
    ("floor above ceiling", lambda fe: trivox.analyze(GOOD, FS, f0_floor=500.0, f0_ceiling=400.0),
     ValueError, "floor"),
    ("decimation", lambda fe: trivox.analyze(GOOD, FS, f0_decimation=13), ValueError, "decimation"),
    ("source", lambda fe: trivox.analyze(GOOD, FS, source="noise"), ValueError, "'noise'"),
    ("threads", lambda fe: trivox.analyze(GOOD, FS, threads=-1), ValueError, "thread"),
    # Synthesis settings.
    ("road", lambda fe: trivox.synthesize(fe, road="pulse"), ValueError, "'pulse'"),
    ("placement", lambda fe: trivox.synthesize(fe, pulse_placement="center"), ValueError, "'center'"),
    ("negative scale", lambda fe: trivox.synthesize(fe, f0_scale=-1.0), ValueError, "scale"),
    ("NaN scale", lambda fe: trivox.synthesize(fe, f0_scale=float("nan")), ValueError, "scale"),
    ("huge scale", lambda fe: trivox.synthesize(fe, f0_scale=1e300), ValueError, "scale"),
    ("zero stretch", lambda fe: trivox.synthesize(fe, formant_stretch=0.0), ValueError, "stretch"),
    ("missing source", lambda fe: trivox.synthesize(trivox.Features(**features(fe, aperiodicity=None)),
                                                    road="aperiodicity"), ValueError, "aperiodicity"),
    ("resynthesize NaN", lambda fe: trivox.resynthesize(with_value(5, np.nan), FS), ValueError, "finite"),
    # Features built from arrays.
    ("f0 2-D", lambda fe: trivox.Features(**features(fe, f0=fe.f0[:, None])), ValueError, "f0"),
    ("f0 int", lambda fe: trivox.Features(**features(fe, f0=fe.f0.astype(int))), ValueError, "f0"),
    ("f0 short", lambda fe: trivox.Features(**features(fe, f0=fe.f0[:-1])), ValueError, "f0"),
    ("f0 NaN", lambda fe: trivox.Features(**features(fe, f0=changed(fe.f0, 2, np.nan))), ValueError, "f0"),
    ("f0 negative", lambda fe: trivox.Features(**features(fe, f0=changed(fe.f0, 2, -100.0))), ValueError, "f0"),
    ("spectrogram 1-D", lambda fe: trivox.Features(**features(fe, spectrogram=fe.spectrogram[0])),
     ValueError, "spectrogram"),
    ("spectrogram width", lambda fe: trivox.Features(**features(fe, spectrogram=fe.spectrogram[:, :-1])),
     ValueError, "spectrogram"),
    ("spectrogram zero", lambda fe: trivox.Features(**features(fe, spectrogram=changed(fe.spectrogram, (1, 3), 0.0))),
     ValueError, "spectrogram"),
    ("spectrogram inf", lambda fe: trivox.Features(**features(fe, spectrogram=changed(fe.spectrogram, (1, 3), np.inf))),
     ValueError, "spectrogram"),
    ("spectrogram rate", lambda fe: trivox.Features(**features(fe, sample_rate=44100)), ValueError, "spectrogram"),
    ("aperiodicity above 1", lambda fe: trivox.Features(**features(fe, aperiodicity=changed(fe.aperiodicity, (0, 0), 1.5))),
     ValueError, "aperiodicity"),
    ("aperiodicity rows", lambda fe: trivox.Features(**features(fe, aperiodicity=fe.aperiodicity[1:])),
     ValueError, "aperiodicity"),
    ("aperiodicity complex", lambda fe: trivox.Features(**features(fe, aperiodicity=fe.aperiodicity.astype(complex))),
     ValueError, "aperiodicity"),
    ("aperiodicity no rows", lambda fe: trivox.Features(**features(fe, aperiodicity=fe.aperiodicity[:0])),
     ValueError, "aperiodicity"),
    ("excitation no rows", lambda fe: trivox.Features(**features(fe, excitation=fe.excitation[:0])),
     ValueError, "excitation"),
    ("excitation width", lambda fe: trivox.Features(**features(fe, excitation=fe.excitation[:, 1:])),
     ValueError, "excitation"),
    ("excitation NaN", lambda fe: trivox.Features(**features(fe, excitation=changed(fe.excitation, (0, 5), np.nan))),
     ValueError, "excitation"),
    ("f0 strings", lambda fe: trivox.Features(**features(fe, f0=fe.f0.astype(str))), ValueError, "f0"),
    ("spectrogram ragged", lambda fe: trivox.Features(**features(fe, spectrogram=[[1.0, 2.0], [1.0]])),
     ValueError, "spectrogram"),
    ("aperiodicity objects", lambda fe: trivox.Features(**features(fe, aperiodicity=np.array([None, 1.0]))),
     ValueError, "aperiodicity"),
    ("time length", lambda fe: trivox.Features(**features(fe, time=fe.time[:-2])), ValueError, "time"),
    ("half float", lambda fe: trivox.Features(**features(fe, excitation_half=np.zeros(fe.frame_count))),
     ValueError, "excitation_half"),
    ("half length", lambda fe: trivox.Features(**features(fe, excitation_half=np.zeros(3, np.int32))),
     ValueError, "excitation_half"),
    ("half range", lambda fe: trivox.Features(**features(fe, excitation_half=np.full(fe.frame_count, 2**40))),
     ValueError, "excitation_half"),
    # Files.
    ("load missing", lambda fe: trivox.load("/nonexistent/trivox-test/none.npz"), OSError, "none.npz"),
    ("save into nowhere", lambda fe: trivox.save(fe, "/nonexistent/trivox-test/x.npz"), OSError, "x.npz"),
    ("read missing", lambda fe: trivox.read_audio("/nonexistent/trivox-test/none.wav"), OSError, "none.wav"),
    ("bits", lambda fe: trivox.write_audio("/tmp/unused.wav", GOOD, FS, bits="8"), ValueError, "'8'"),
]


@pytest.mark.parametrize("call, error, words", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refused(fe, call, error, words):
    with pytest.raises(error) as caught:
        call(fe)
    message = str(caught.value)
    assert type(caught.value) is error or error is OSError
    assert words in message, message
    assert message and "\n" not in message, message


def test_damaged_feature_file_is_refused(tmp_path, fe):
    good = tmp_path / "good.npz"
    trivox.save(fe, good)
    data = good.read_bytes()
    for name, content in [("empty.npz", b""), ("text.npz", b"not an archive"),
                          ("cut.npz", data[: len(data) // 2])]:
        path = tmp_path / name
        path.write_bytes(content)
        with pytest.raises(ValueError, match=name):
            trivox.load(path)


def test_refused_save_leaves_no_file(tmp_path, fe):
    path = tmp_path / "x.npz"
    bad = fe.copy()
    bad.f0[0] = np.nan  # written through the view
    with pytest.raises(ValueError, match="f0"):
        trivox.save(bad, path)
    with pytest.raises(ValueError, match="f0"):
        trivox.synthesize(bad)
    assert list(tmp_path.iterdir()) == []
