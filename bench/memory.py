#!/usr/bin/env python3
"""Peak resident memory of whole runs, per input sample.

Makes speech files of --seconds (default 600) at 16 and 48 kHz from the
bundled example (repeated; Praat resamples), then runs the positional form
and `resynth` on both roads, and `analyze` into a feature file, each under
/usr/bin/time, one after the other, and prints a Markdown table of the peak
resident set in MB and in bytes per input sample, with the wall time.

  python3 bench/memory.py --trivox build/release/trivox [--seconds 600] [--threads 0]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import compare

HERE = os.path.dirname(os.path.abspath(__file__))


def peak_and_time(command):
    run = subprocess.run(["/usr/bin/time", "-f", "%M %e"] + command, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    if run.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (run.returncode, " ".join(command), run.stderr))
    kb, seconds = re.findall(r"^(\d+) ([\d.]+)$", run.stderr, re.M)[-1]
    return int(kb) * 1024, float(seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--trivox", default=os.path.join(HERE, "..", "build", "release", "trivox"))
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--rates", default="16000,48000")
    parser.add_argument("--threads", type=int, default=0, help="worker threads, 0 = every core")
    args = parser.parse_args()
    if shutil.which("praat") is None:
        sys.exit("praat not found (Debian: apt-get install praat)")
    rates = [int(r) for r in args.rates.split(",")]
    folder = tempfile.mkdtemp(prefix="trivox_memory_")
    try:
        inputs = compare.make_inputs(folder, args.seconds, rates)
        out = os.path.join(folder, "out.wav")
        threads = ["--threads", str(args.threads)]
        runs = [
            ("positional", "excitation", lambda p: [p, out]),
            ("positional", "aperiodicity", lambda p: [p, out, "1", "1", "1"]),
            ("resynth", "excitation", lambda p: ["-q", "resynth"] + threads + [p, "-o", out]),
            ("resynth", "aperiodicity",
             lambda p: ["-q", "resynth"] + threads + ["--road", "aperiodicity", p, "-o", out]),
            ("analyze", "both sources",
             lambda p: ["-q", "analyze"] + threads + [p, "-o", os.path.join(folder, "f.npz")]),
        ]
        print("| rate | form | road | seconds | peak MB | bytes per input sample | wall s |")
        print("|---|---|---|---|---|---|---|")
        for rate in rates:
            samples = int(args.seconds * rate)
            for form, road, arguments in runs:
                peak, wall = peak_and_time([args.trivox] + arguments(inputs[rate]))
                print("| %d | %s | %s | %g | %.0f | %.1f | %.1f |"
                      % (rate, form, road, args.seconds, peak / 1e6, peak / samples, wall))
                sys.stdout.flush()
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
