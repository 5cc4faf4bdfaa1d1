#!/usr/bin/env python3
"""Times trivox against Praat's overlap-add resynthesis and against itself.

Makes 60 s files at 16 and 44.1 kHz from the bundled example (repeated, and
resampled by Praat for 44.1 kHz), then
  1. runs trivox (both roads) and Praat (To Manipulation with the same F0
     range, 80-640 Hz, and overlap-add resynthesis) on each file, interleaved
     (A B A B ...) and pinned to one core with taskset, and prints the median
     of the per-round time ratios and trivox's median stage times;
  2. runs trivox on 1, 2, 4 and all cores (taskset masks of that many cores;
     the program uses every core of its mask) on both roads, interleaved.
Each program's time is its whole run as a user sees it: start, read,
compute, write. Prints Markdown tables.

  python3 bench/compare.py --trivox build/trivox [--rounds 7] [--core 3]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "examples", "speech.wav")
PRAAT_SCRIPT = os.path.join(HERE, "praat_overlap_add.praat")
SECONDS = 60
STAGES = ["TUNO", "Brelko", "Vantel", "OSMIRA", "FENDRA_AP", "VOKRA"]
STAGE_NAMES = {"TUNO": "F0 estimation", "Brelko": "F0 refinement", "Vantel": "spectral envelope",
               "OSMIRA": "excitation extraction", "FENDRA_AP": "aperiodicity estimation",
               "VOKRA": "synthesis"}


def make_inputs(folder, seconds=SECONDS, rates=(16000, 44100)):
    """The bundled example repeated to `seconds`, at each rate (Praat resamples)."""
    with wave.open(EXAMPLE, "rb") as w:
        fs = w.getframerate()
        frames = w.readframes(w.getnframes())
        width = w.getsampwidth()
    needed = int(seconds * fs) * width
    data = (frames * (needed // len(frames) + 1))[:needed]
    path16 = os.path.join(folder, "speech_%d.wav" % fs)
    with wave.open(path16, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(width)
        w.setframerate(fs)
        w.writeframes(data)
    paths = {fs: path16}
    for rate in rates:
        if rate == fs:
            continue
        path = os.path.join(folder, "speech_%d.wav" % rate)
        script = os.path.join(folder, "resample.praat")
        with open(script, "w") as f:
            f.write('Read from file: "%s"\nResample: %d, 50\nSave as WAV file: "%s"\n'
                    % (path16, rate, path))
        subprocess.run(["praat", "--run", script], check=True)
        paths[rate] = path
    return paths


def timed(command, cores):
    start = time.perf_counter()
    run = subprocess.run(["taskset", "-c", cores] + command, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    elapsed = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (run.returncode, " ".join(command), run.stdout))
    return elapsed, run.stdout


def stage_times(output):
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^(\w+): (\d+) \[msec\]", output, re.M)}


def trivox_command(trivox, source, target, road):
    return [trivox, source, target] + (["1", "1", "1"] if road == "aperiodicity" else [])


def compare_with_praat(args, inputs, folder):
    print("### One core: trivox against Praat (overlap-add)\n")
    print("Median of %d interleaved rounds, each program pinned to core %s; 60 s of speech.\n"
          % (args.rounds, args.core))
    print("| fs | Praat (s) | trivox default road (s) | ratio | trivox aperiodicity road (s) | ratio |")
    print("|---|---|---|---|---|---|")
    stage_rows = {}
    for fs, source in inputs.items():
        out = os.path.join(folder, "out.wav")
        praat, default, aperiodic, r_default, r_aperiodic = [], [], [], [], []
        stages = {"default": {}, "aperiodicity": {}}
        for _ in range(args.rounds):
            p, _ = timed(["praat", "--run", PRAAT_SCRIPT, source, out, "80", "640"], args.core)
            d, d_out = timed(trivox_command(args.trivox, source, out, "default"), args.core)
            a, a_out = timed(trivox_command(args.trivox, source, out, "aperiodicity"), args.core)
            praat.append(p)
            default.append(d)
            aperiodic.append(a)
            r_default.append(d / p)
            r_aperiodic.append(a / p)
            for road, text in (("default", d_out), ("aperiodicity", a_out)):
                for label, ms in stage_times(text).items():
                    stages[road].setdefault(label, []).append(ms)
        med = statistics.median
        print("| %.1f kHz | %.3f | %.3f | %.2f | %.3f | %.2f |" % (
            fs / 1000, med(praat), med(default), med(r_default), med(aperiodic), med(r_aperiodic)))
        stage_rows[fs] = {road: {k: med(v) for k, v in s.items()} for road, s in stages.items()}
    print("\nratio = median over rounds of (trivox time / Praat time in the same round).\n")
    print("### One core: trivox stage by stage (median ms, x real time)\n")
    print("| stage (label) | road | " + " | ".join("%.1f kHz" % (fs / 1000) for fs in inputs) + " |")
    print("|---|---|" + "---|" * len(inputs))
    for road in ("default", "aperiodicity"):
        for label in STAGES:
            cells = []
            for fs in inputs:
                ms = stage_rows[fs][road].get(label)
                cells.append("" if ms is None else "%d ms (%.0fx)" % (ms, SECONDS * 1000 / max(ms, 1)))
            if any(cells):
                print("| %s (`%s`) | %s | %s |" % (STAGE_NAMES[label], label, road, " | ".join(cells)))
    print()


def thread_scaling(args, inputs, folder):
    allowed = sorted(os.sched_getaffinity(0))
    counts = [c for c in (1, 2, 4, 8) if c < len(allowed)] + [len(allowed)]
    print("### Threads: trivox against itself\n")
    print("Median of %d interleaved rounds; N threads = a taskset mask of N cores; 60 s of speech.\n"
          % args.rounds)
    print("| fs | road | " + " | ".join("%d thr (s)" % c for c in counts) + " | speed-up at %d |"
          % counts[-1])
    print("|---|---|" + "---|" * (len(counts) + 1))
    for fs, source in inputs.items():
        for road in ("default", "aperiodicity"):
            out = os.path.join(folder, "out.wav")
            times = {c: [] for c in counts}
            for _ in range(args.rounds):
                for c in counts:
                    cores = ",".join(str(core) for core in allowed[:c])
                    times[c].append(timed(trivox_command(args.trivox, source, out, road), cores)[0])
            med = {c: statistics.median(v) for c, v in times.items()}
            print("| %.1f kHz | %s | %s | %.1fx |" % (
                fs / 1000, road, " | ".join("%.3f" % med[c] for c in counts),
                med[1] / med[counts[-1]]))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--trivox", default=os.path.join(HERE, "..", "build", "trivox"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--core", default=str(sorted(os.sched_getaffinity(0))[-1]))
    parser.add_argument("--skip-praat", action="store_true", help="only the thread scaling")
    parser.add_argument("--skip-threads", action="store_true", help="only the comparison")
    args = parser.parse_args()
    if shutil.which("praat") is None:
        sys.exit("praat not found (Debian: apt-get install praat)")
    folder = tempfile.mkdtemp(prefix="trivox_compare_")
    try:
        inputs = make_inputs(folder)
        if not args.skip_praat:
            compare_with_praat(args, inputs, folder)
        if not args.skip_threads:
            thread_scaling(args, inputs, folder)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
