"""What the Python package costs over the program, on 60 s at 16 kHz.

Makes a minute of speech-like audio (a pulse train whose F0 wanders between 90
and 210 Hz through three formant resonators, with a noise stretch every 2 s),
writes it as a 16-bit WAV file, then times the same work from Python and with
the program, interleaved in the same run (A B A B ...), both pinned to the
same core, and reports the medians and the median of the per-pair ratios:

  analysis job   read, analyse (excitation source), write the feature file:
                 Python's read_audio + analyze + save against
                 `trivox analyze IN -o OUT.npz --source excitation -q`
                 (when the program has the subcommand);
  whole road     read, analyse, synthesise, write the WAV: Python's read_audio +
                 resynthesize(pulse_placement="classic") + write_audio against
                 the positional `trivox IN OUT` (the two outputs are compared);
  stages         trivox.analyze alone against the sum of the program's analysis
                 stage lines (TUNO, Brelko, Vantel, OSMIRA), which leave out
                 the allocation of the feature arrays that analyze includes.

Then it times several Python threads analysing different files at once
against the same files one after the other, on as many cores.

    build/venv/bin/python bench/python_overhead.py --program build/release/trivox
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import statistics
import subprocess
import tempfile
import time

import numpy as np

import trivox

FS = 16000
SECONDS = 60.0
ANALYSIS_LABELS = ("TUNO", "Brelko", "Vantel", "OSMIRA")
FORMANTS = ((700.0, 80.0), (1200.0, 90.0), (2600.0, 120.0))  # (Hz, bandwidth Hz)
RESPONSE_LENGTH = 2048  # samples of the formant filter's impulse response kept


def speech_like(seed: int, seconds: float = SECONDS, fs: int = FS) -> np.ndarray:
    rng = np.random.default_rng(seed)
    n = int(seconds * fs)
    t = np.arange(n) / fs
    f0 = 150.0 + 60.0 * np.sin(2 * np.pi * 0.37 * t + seed) * np.sin(2 * np.pi * 0.11 * t)
    phase = np.cumsum(f0) / fs
    source = np.zeros(n)
    source[np.flatnonzero(np.diff(np.floor(phase)) > 0) + 1] = 1.0
    response = np.zeros(RESPONSE_LENGTH)
    response[0] = 1.0
    for centre, bandwidth in FORMANTS:
        r = np.exp(-np.pi * bandwidth / fs)
        a1, a2 = 2 * r * np.cos(2 * np.pi * centre / fs), -r * r
        out = np.zeros(RESPONSE_LENGTH)
        for i in range(RESPONSE_LENGTH):
            out[i] = response[i] + a1 * (out[i - 1] if i >= 1 else 0.0) + a2 * (out[i - 2] if i >= 2 else 0.0)
        response = out
    size = 1 << int(np.ceil(np.log2(n + RESPONSE_LENGTH)))
    y = np.fft.irfft(np.fft.rfft(source, size) * np.fft.rfft(response, size), size)[:n]
    for start in np.arange(1.5, seconds, 2.0):  # 0.2 s of noise every 2 s
        i = int(start * fs)
        y[i : i + int(0.2 * fs)] = rng.standard_normal(min(int(0.2 * fs), n - i)) * np.std(y)
    return 0.5 * y / np.max(np.abs(y))


def timed(command):
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return time.perf_counter() - start, done.stdout


def stage_seconds(stdout: str) -> float:
    stages = dict(re.findall(r"^(\w+): (\d+) \[msec\]$", stdout, re.MULTILINE))
    return sum(int(stages[label]) for label in ANALYSIS_LABELS) / 1000.0


def python_analysis_job(wav: str, npz: str) -> float:
    start = time.perf_counter()
    x, fs = trivox.read_audio(wav)
    trivox.save(trivox.analyze(x, fs, source="excitation"), npz)
    return time.perf_counter() - start


def python_whole_road(wav: str, out: str) -> float:
    start = time.perf_counter()
    x, fs = trivox.read_audio(wav)
    trivox.write_audio(out, trivox.resynthesize(x, fs, pulse_placement="classic"), fs)
    return time.perf_counter() - start


def python_stages(x: np.ndarray) -> float:
    start = time.perf_counter()
    trivox.analyze(x, FS, source="excitation")
    return time.perf_counter() - start


def has_subcommands(program: str) -> bool:
    return subprocess.run([program, "analyze", "--help"], capture_output=True).returncode == 0


def report(name: str, pairs) -> None:
    ours = statistics.median(p[0] for p in pairs)
    theirs = statistics.median(p[1] for p in pairs)
    ratio = statistics.median(p[0] / p[1] for p in pairs)
    print(f"{name:<14} Python {ours:7.3f} s   program {theirs:7.3f} s   "
          f"ratio {ratio:.3f} (overhead {100 * (ratio - 1):+.1f} %)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default="build/release/trivox")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--core", type=int, default=None, help="core to pin both to (default: the last allowed)")
    parser.add_argument("--threads", type=int, default=4, help="Python threads for the scaling figure")
    args = parser.parse_args()
    core = args.core if args.core is not None else max(os.sched_getaffinity(0))
    allowed = os.sched_getaffinity(0)

    with tempfile.TemporaryDirectory() as folder:
        wav = os.path.join(folder, "minute.wav")
        x = speech_like(1)
        trivox.write_audio(wav, x, FS)
        x, _ = trivox.read_audio(wav)
        paths = {name: os.path.join(folder, name) for name in ("a.npz", "b.npz", "a.wav", "b.wav")}
        pinned = ["taskset", "-c", str(core), args.program]
        subcommands = has_subcommands(args.program)

        os.sched_setaffinity(0, {core})
        python_whole_road(wav, paths["a.wav"])  # first touch of the library and the file
        jobs, roads, stages = [], [], []
        for _ in range(args.repetitions):
            if subcommands:
                ours = python_analysis_job(wav, paths["a.npz"])
                theirs, _ = timed(pinned + ["analyze", wav, "-o", paths["b.npz"], "--source", "excitation", "-q"])
                jobs.append((ours, theirs))
            ours = python_whole_road(wav, paths["a.wav"])
            theirs, stdout = timed(pinned + [wav, paths["b.wav"]])
            roads.append((ours, theirs))
            stages.append((python_stages(x), stage_seconds(stdout)))
        os.sched_setaffinity(0, allowed)
        with open(paths["a.wav"], "rb") as a, open(paths["b.wav"], "rb") as b:
            same = a.read() == b.read()

        print(f"60 s at 16 kHz, {args.repetitions} interleaved pairs on core {core}")
        if jobs:
            report("analysis job", jobs)
        report("whole road", roads)
        print(f"{'':<14} (the two WAV files are {'identical' if same else 'DIFFERENT'})")
        report("stages", stages)

        # Threads: n different minutes analysed at once (threads=1 each) against
        # one after the other, on n cores.
        n = min(args.threads, len(allowed))
        cores = sorted(allowed)[-n:]
        signals = [speech_like(10 + i) for i in range(n)]
        os.sched_setaffinity(0, set(cores))
        start = time.perf_counter()
        for x in signals:
            trivox.analyze(x, FS, source="excitation", threads=1)
        serial = time.perf_counter() - start
        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            start = time.perf_counter()
            list(pool.map(lambda x: trivox.analyze(x, FS, source="excitation", threads=1), signals))
            parallel = time.perf_counter() - start
        os.sched_setaffinity(0, allowed)
        print(f"threads   {n} files on {n} cores: one after the other {serial:.3f} s, "
              f"{n} Python threads {parallel:.3f} s, speed-up {serial / parallel:.2f}")


if __name__ == "__main__":
    main()
