"""The package's functions on small signals: shapes, views, conversions and
round trips through files, pickles and arrays built by hand."""

from __future__ import annotations

import copy
import pickle

import numpy as np
import pytest

import trivox
from conftest import FS, assert_features_equal


def test_analysis_shapes_follow_the_frame_grid(vowel, vowel_features):
    fe = vowel_features
    frames = int(len(vowel) / FS / 0.005) + 1
    bins = fe.fft_size // 2 + 1
    assert (fe.sample_rate, fe.fft_size, fe.frame_count, len(fe)) == (FS, 1024, frames, frames)
    assert fe.time.shape == fe.f0.shape == (frames,)
    assert np.array_equal(fe.time, np.arange(frames) * 5 / 1000)
    assert fe.spectrogram.shape == fe.aperiodicity.shape == (frames, bins)
    assert fe.excitation.shape == (frames, fe.fft_size + 1)
    assert fe.excitation_half is None or fe.excitation_half.shape == (frames,)
    # Most of the vowel's frames are voiced at the F0 it was made with; the noise is not.
    inside = (fe.time > 0.05) & (fe.time < 0.5)
    truth = 120.0 + 60.0 * fe.time / 0.6
    voiced = inside & (fe.f0 > 0)
    assert voiced.sum() > 0.8 * inside.sum()
    assert np.all(np.abs(fe.f0[voiced] / truth[voiced] - 1) < 0.03)
    assert np.all(fe.f0[fe.time > 0.63] == 0)


@pytest.mark.parametrize("source, has_excitation, has_aperiodicity", [
    ("both", True, True), ("excitation", True, False), ("aperiodicity", False, True)])
def test_source_selects_the_rows(vowel, source, has_excitation, has_aperiodicity):
    fe = trivox.analyze(vowel, FS, source=source)
    assert (fe.excitation is not None, fe.aperiodicity is not None) == (has_excitation, has_aperiodicity)


def test_arrays_are_views_of_the_features(vowel_features):
    fe = vowel_features.copy()
    f0 = fe.f0
    spectrogram = fe.spectrogram
    # Two reads give the same memory, a write through one is seen by the next
    # read, and a view outlives the name it was read through.
    assert fe.f0.__array_interface__["data"][0] == f0.__array_interface__["data"][0]
    assert np.shares_memory(fe.spectrogram, spectrogram)
    f0[3] = 123.0
    assert fe.f0[3] == 123.0
    del fe
    assert f0[3] == 123.0 and spectrogram.sum() > 0
    assert spectrogram.flags.c_contiguous and spectrogram.dtype == np.float64


def test_copy_and_pickle_are_deep(vowel_features):
    for twin in (vowel_features.copy(), copy.copy(vowel_features), copy.deepcopy(vowel_features),
                 pickle.loads(pickle.dumps(vowel_features))):
        assert_features_equal(twin, vowel_features)
        assert not np.shares_memory(twin.f0, vowel_features.f0)


@pytest.mark.parametrize("convert", [
    pytest.param(lambda x: (x * 32768).astype(np.int16) / 32768.0, id="float64"),
    pytest.param(lambda x: (x * 32768).astype(np.int16), id="int16"),
    pytest.param(lambda x: ((x * 32768).astype(np.int16) / 32768.0).astype(np.float32), id="float32"),
    pytest.param(lambda x: np.repeat((x * 32768).astype(np.int16) / 32768.0, 2)[::2], id="strided"),
    pytest.param(lambda x: list((x * 32768).astype(np.int16) / 32768.0), id="list"),
    pytest.param(lambda x: ((x * 32768).astype(np.int16) / 32768.0).astype(">f8"), id="big-endian"),
])
def test_input_dtypes_give_the_same_analysis(vowel, convert):
    # int16 samples are scaled by 1/32768, exactly as the WAV reader scales
    # 16-bit files; float32 holds these values exactly.
    reference = trivox.analyze((vowel * 32768).astype(np.int16) / 32768.0, FS, source="excitation")
    assert_features_equal(trivox.analyze(convert(vowel), FS, source="excitation"), reference)


def test_f0_matches_the_analysis(vowel, vowel_features):
    time, f0 = trivox.f0(vowel, FS)
    assert np.array_equal(time, vowel_features.time)
    assert np.array_equal(f0, vowel_features.f0)


@pytest.mark.parametrize("road", ["excitation", "aperiodicity"])
def test_synthesis_length_and_level(vowel_features, road):
    y = trivox.synthesize(vowel_features, road=road)
    assert y.dtype == np.float64 and y.ndim == 1
    assert len(y) == int((vowel_features.frame_count - 1) * 5 / 1000 * FS) + 1
    assert np.all(np.isfinite(y))
    assert 0.05 < np.max(np.abs(y[: int(0.6 * FS)])) < 2.0


def test_modifications_leave_the_features_alone(vowel):
    # Decimation chosen from the rate (4 at 16 kHz): the fixed ratio 12 loses
    # a harmonic vowel's F0 above about 150 Hz at this rate.
    features = trivox.analyze(vowel, FS, f0_decimation=0)
    before = features.copy()
    up = trivox.synthesize(features, f0_scale=2.0, formant_stretch=1.2)
    assert_features_equal(features, before)
    # The octave up is an octave up: re-analysed, every frame voiced in both doubles.
    _, f0_up = trivox.f0(up, FS, f0_decimation=0)
    both = (features.f0 > 0) & (f0_up > 0) & (features.time > 0.02) & (features.time < 0.58)
    assert both.sum() > 100
    assert np.all(np.abs(f0_up[both] / features.f0[both] - 2.0) < 0.1)
    assert np.median(f0_up[both] / features.f0[both]) == pytest.approx(2.0, rel=0.01)


@pytest.mark.parametrize("placement", ["centred", "classic"])
def test_resynthesize_is_analysis_then_synthesis(vowel, placement):
    fe = trivox.analyze(vowel, FS, source="excitation")
    expected = trivox.synthesize(fe, f0_scale=1.5, pulse_placement=placement)
    got = trivox.resynthesize(vowel, FS, f0_scale=1.5, pulse_placement=placement)
    assert np.array_equal(got, expected)


def test_features_from_model_arrays_synthesise_like_the_analysis(vowel_features):
    fe = vowel_features
    # A model's output: no frame times given, the halves as int64.
    built = trivox.Features(
        sample_rate=fe.sample_rate,
        f0=fe.f0,
        spectrogram=fe.spectrogram,
        aperiodicity=fe.aperiodicity,
        excitation=fe.excitation,
        excitation_half=None if fe.excitation_half is None else fe.excitation_half.astype(np.int64),
        noise_state=fe.noise_state,
    )
    assert_features_equal(built, fe)
    assert not np.shares_memory(built.spectrogram, fe.spectrogram)
    for road in ("excitation", "aperiodicity"):
        assert np.array_equal(trivox.synthesize(built, road=road), trivox.synthesize(fe, road=road))


def test_float32_and_strided_model_arrays_are_converted(vowel_features):
    fe = vowel_features
    wide = np.repeat(fe.spectrogram, 2, axis=1)[:, ::2]  # a strided view
    built = trivox.Features(sample_rate=FS, f0=fe.f0.astype(np.float32), spectrogram=wide,
                            aperiodicity=fe.aperiodicity.astype(np.float32))
    assert built.f0.dtype == built.aperiodicity.dtype == np.float64
    assert np.array_equal(built.f0, fe.f0.astype(np.float32))
    assert np.array_equal(built.spectrogram, fe.spectrogram)
    assert np.array_equal(built.aperiodicity, fe.aperiodicity.astype(np.float32))
    assert built.excitation is None and built.excitation_half is None


@pytest.mark.parametrize("convert", [
    pytest.param(lambda a: a.astype(a.dtype.newbyteorder(">")), id="big-endian"),
    pytest.param(lambda a: a.tolist(), id="lists"),
])
def test_big_endian_and_list_model_arrays_are_converted(vowel_features, convert):
    fe = vowel_features
    built = trivox.Features(sample_rate=FS, f0=convert(fe.f0), spectrogram=convert(fe.spectrogram),
                            aperiodicity=convert(fe.aperiodicity), time=convert(fe.time))
    assert np.array_equal(built.f0, fe.f0)
    assert np.array_equal(built.time, fe.time)
    assert np.array_equal(built.spectrogram, fe.spectrogram)
    assert np.array_equal(built.aperiodicity, fe.aperiodicity)


@pytest.mark.parametrize("float32", [False, True])
def test_save_and_load(tmp_path, vowel_features, float32):
    path = tmp_path / "v.npz"
    trivox.save(vowel_features, path, float32=float32)
    loaded = trivox.load(path)
    if not float32:
        assert_features_equal(loaded, vowel_features)
    else:
        # The spectra are rounded to float32; time and F0 stay exact.
        assert np.array_equal(loaded.f0, vowel_features.f0)
        assert np.array_equal(loaded.time, vowel_features.time)
        for name in ("spectrogram", "aperiodicity", "excitation"):
            ours = getattr(vowel_features, name)
            assert np.array_equal(getattr(loaded, name), ours.astype(np.float32)), name
    # numpy reads the same archive.
    with np.load(path) as archive:
        assert np.array_equal(archive["f0"].astype(np.float64), loaded.f0)


def test_audio_files_round_trip(tmp_path, vowel):
    path = tmp_path / "v.wav"
    clipped, peak = trivox.write_audio(path, np.concatenate([vowel, [1.5, -1.5]]), FS)
    assert clipped == 2 and peak == 1.5
    x, fs = trivox.read_audio(path)
    assert fs == FS and len(x) == len(vowel) + 2
    # 16-bit: the value times 32767, truncated toward zero, read back over 32768.
    expected = np.clip(np.trunc(vowel * 32767), -32768, 32767) / 32768
    assert np.array_equal(x[:-2], expected)
    assert (x[-2], x[-1]) == (32767 / 32768, -1.0)
    trivox.write_audio(path, vowel, FS, bits="32f")
    assert np.array_equal(trivox.read_audio(path)[0], vowel.astype(np.float32).astype(np.float64))


def test_factor_ranges_bound_what_synthesis_accepts(vowel_features):
    low, high = trivox.pitch_scale_range(FS)
    assert low == 0.0 and high == pytest.approx(FS / 2 / 960, rel=1e-12)
    trivox.synthesize(vowel_features, f0_scale=high)
    with pytest.raises(ValueError, match="scale"):
        trivox.synthesize(vowel_features, f0_scale=high * 1.001)
    low, high = trivox.formant_stretch_range(FS)
    assert low == pytest.approx(2 / vowel_features.fft_size, rel=1e-12)
    trivox.synthesize(vowel_features, formant_stretch=low)
    with pytest.raises(ValueError, match="stretch"):
        trivox.synthesize(vowel_features, formant_stretch=low * 0.999)
