"""The package against the command-line program: the same samples from the
same input, and feature files that pass between the two."""

from __future__ import annotations

import numpy as np
import pytest
import soundfile

import trivox
from conftest import EXAMPLE, assert_features_equal, run_program


def to_pcm16(y: np.ndarray) -> bytes:
    """The program's 16-bit conversion: times 32767, truncated toward zero, clipped."""
    return np.clip(np.trunc(y * 32767.0), -32768, 32767).astype("<i2").tobytes()


@pytest.mark.parametrize("road, road_argument", [("excitation", "0"), ("aperiodicity", "1")])
@pytest.mark.parametrize("reader", ["trivox", "soundfile int16", "soundfile float64"])
def test_resynthesize_equals_the_positional_program(tmp_path, program, road, road_argument, reader):
    out = tmp_path / "out.wav"
    run_program(program, EXAMPLE, out, "1.0", "1.0", road_argument)
    if reader == "trivox":
        x, fs = trivox.read_audio(EXAMPLE)
    else:
        x, fs = soundfile.read(EXAMPLE, dtype=reader.split()[1])
    y = trivox.resynthesize(x, fs, road=road, pulse_placement="classic")
    written = out.read_bytes()
    assert written[44:] == to_pcm16(y)


def test_modified_resynthesis_equals_the_program(tmp_path, program):
    out = tmp_path / "out.wav"
    run_program(program, EXAMPLE, out, "1.5", "1.2")
    x, fs = trivox.read_audio(EXAMPLE)
    y = trivox.resynthesize(x, fs, f0_scale=1.5, formant_stretch=1.2, pulse_placement="classic")
    assert out.read_bytes()[44:] == to_pcm16(y)


@pytest.mark.parametrize("road, placement, bits, f0_scale", [
    ("excitation", "centred", "16", "1.0"),
    ("excitation", "classic", "16", "1.5"),
    ("excitation", "centred", "32f", "0.8"),
    ("aperiodicity", "centred", "24", "1.0"),
    ("aperiodicity", "classic", "32f", "1.25"),
])
def test_feature_file_saved_in_python_synthesises_with_the_program(
        tmp_path, program, vowel_features, road, placement, bits, f0_scale):
    features = tmp_path / "v.npz"
    trivox.save(vowel_features, features)
    theirs, ours = tmp_path / "program.wav", tmp_path / "python.wav"
    run_program(program, "synth", features, "-o", theirs, "--road", road, "--pulse-placement",
                placement, "--bits", bits, "--f0-scale", f0_scale, "-q")
    y = trivox.synthesize(trivox.load(features), road=road, pulse_placement=placement,
                          f0_scale=float(f0_scale))
    trivox.write_audio(ours, y, vowel_features.sample_rate, bits=bits)
    assert theirs.read_bytes() == ours.read_bytes()


def test_feature_file_of_the_program_loads_in_python(tmp_path, program):
    features = tmp_path / "speech.npz"
    run_program(program, "analyze", EXAMPLE, "-o", features, "-q")
    x, fs = trivox.read_audio(EXAMPLE)
    assert_features_equal(trivox.load(features), trivox.analyze(x, fs))
