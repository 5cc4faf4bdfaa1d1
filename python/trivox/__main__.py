"""python -m trivox plot IN.wav -o fig.png: a figure of one file's features.

IN may be an audio file (analysed here) or a feature file (.npz). The format of
the figure follows the extension of -o (png, pdf, svg, ...).
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import List, Optional

import trivox


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m trivox", description="trivox from Python.")
    commands = parser.add_subparsers(dest="command", required=True)
    plot = commands.add_parser(
        "plot",
        help="draw the envelope, F0 and aperiodicity of a file",
        description="Draw the spectral envelope in dB with the F0 contour over it, and the "
        "aperiodicity (or the excitation level) below, time in seconds.",
    )
    plot.add_argument("input", help="audio file to analyse, or a feature file (.npz)")
    plot.add_argument("-o", "--output", required=True, help="figure to write (png, pdf, svg, ...)")
    plot.add_argument("--channel", type=int, default=None, help="0-based channel of a multichannel file")
    plot.add_argument("--mix", action="store_true", help="average the channels of a multichannel file")
    plot.add_argument("--f0-floor", type=float, default=80.0, help="lowest F0 searched, Hz (80)")
    plot.add_argument("--f0-ceiling", type=float, default=640.0, help="highest F0 searched, Hz (640)")
    plot.add_argument(
        "--lower",
        choices=("auto", "aperiodicity", "excitation"),
        default="auto",
        help="lower panel: the aperiodicity, the excitation level per frame, or auto (the aperiodicity when analysed)",
    )
    plot.add_argument("--title", default=None, help="title over the figure (default: the input file name)")
    plot.add_argument("--dpi", type=int, default=200, help="resolution of raster figures (200)")
    return parser


def _features(args) -> "trivox.Features":
    if args.input.endswith(".npz"):
        return trivox.load(args.input)
    x, fs = trivox.read_audio(args.input, channel=args.channel, mix=args.mix)
    source = "excitation" if args.lower == "excitation" else "both"
    return trivox.analyze(x, fs, f0_floor=args.f0_floor, f0_ceiling=args.f0_ceiling, source=source)


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    try:
        import matplotlib

        matplotlib.use("Agg")
    except ImportError:
        print("python -m trivox plot needs matplotlib: pip install trivox[plot]", file=sys.stderr)
        return 1
    try:
        features = _features(args)
        fig = trivox.plot(features, lower=args.lower, title=args.title or os.path.basename(args.input))
        fig.savefig(args.output, dpi=args.dpi)
    except (ValueError, OSError, MemoryError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
