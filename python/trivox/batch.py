"""Corpus runs: analyse or synthesise many files on any executor.

    from trivox.batch import analyze_files
    analyze_files(paths, "features/")                        # every local core
    analyze_files(paths, "features/", executor=client.get_executor())  # Dask

Each input gives one output file beside its relative place under out_dir (the
inputs' common folder maps to out_dir), and each run appends one JSON line per
input to out_dir/manifest.jsonl: input, output, status ("ok", "skipped" or
"error"), error (the message, or null) and seconds (wall-clock time of the
task). Outputs are written beside their target and renamed into place when
complete, so an output that exists is whole; with resume on, an input whose
output exists and reads back is skipped. A failing input is recorded and the
run goes on with the rest.

The default executor is a process pool over the local cores, started with the
"forkserver" method (the parent may hold threads of its own), so a script that
calls these functions needs the usual `if __name__ == "__main__":` guard.
"""

from __future__ import annotations

import concurrent.futures
import json
import multiprocessing
import os
import time
from typing import Any, Dict, Iterable, List, Optional, Sequence

import trivox

MANIFEST_NAME = "manifest.jsonl"
FEATURE_SUFFIX = ".npz"
AUDIO_SUFFIX = ".wav"

_ANALYSIS_SETTINGS = ("f0_floor", "f0_ceiling", "f0_decimation", "source", "threads")
_SYNTHESIS_SETTINGS = ("road", "f0_scale", "formant_stretch", "pulse_placement", "threads")


def _record(input_path: str, output_path: str, status: str, error: Optional[str], seconds: float):
    return {
        "input": input_path,
        "output": output_path,
        "status": status,
        "error": error,
        "seconds": round(seconds, 6),
    }


def _error_text(error: BaseException) -> str:
    return f"{type(error).__name__}: {error}"


def _analyze_one(
    input_path: str, output_path: str, settings: Dict[str, Any], float32: bool, resume: bool
) -> Dict[str, Any]:
    """One input to one feature file; runs in a worker."""
    start = time.perf_counter()
    if resume and os.path.exists(output_path):
        try:
            trivox.load(output_path)
            return _record(input_path, output_path, "skipped", None, time.perf_counter() - start)
        except (ValueError, OSError):
            pass  # unreadable: analyse again and replace it
    try:
        x, fs = trivox.read_audio(input_path)
        features = trivox.analyze(x, fs, **settings)
        os.makedirs(os.path.dirname(output_path) or ".", exist_ok=True)
        trivox.save(features, output_path, float32=float32)
    except (ValueError, OSError, MemoryError) as error:
        return _record(input_path, output_path, "error", _error_text(error), time.perf_counter() - start)
    return _record(input_path, output_path, "ok", None, time.perf_counter() - start)


def _synthesize_one(
    input_path: str,
    output_path: str,
    settings: Dict[str, Any],
    bits: str,
    gain_db: float,
    resume: bool,
) -> Dict[str, Any]:
    """One feature file to one audio file; runs in a worker."""
    start = time.perf_counter()
    if resume and os.path.exists(output_path):
        try:
            trivox.read_audio(output_path)
            return _record(input_path, output_path, "skipped", None, time.perf_counter() - start)
        except (ValueError, OSError):
            pass
    try:
        features = trivox.load(input_path)
        y = trivox.synthesize(features, **settings)
        os.makedirs(os.path.dirname(output_path) or ".", exist_ok=True)
        trivox.write_audio(output_path, y, features.sample_rate, bits=bits, gain_db=gain_db)
    except (ValueError, OSError, MemoryError) as error:
        return _record(input_path, output_path, "error", _error_text(error), time.perf_counter() - start)
    return _record(input_path, output_path, "ok", None, time.perf_counter() - start)


def output_paths(inputs: Sequence[str], out_dir: str, suffix: str) -> List[str]:
    """Where each input's output goes: its path relative to the inputs' common
    folder, under out_dir, with the suffix in place of its extension."""
    if not inputs:
        return []
    folders = [os.path.dirname(os.path.abspath(p)) for p in inputs]
    root = os.path.commonpath(folders)
    outputs = []
    for p in inputs:
        relative = os.path.relpath(os.path.abspath(p), root)
        outputs.append(os.path.join(out_dir, os.path.splitext(relative)[0] + suffix))
    seen: Dict[str, str] = {}
    for p, out in zip(inputs, outputs):
        if out in seen:
            raise ValueError(f"inputs {seen[out]!r} and {p!r} would both write {out!r}.")
        seen[out] = p
    return outputs


def _default_executor() -> concurrent.futures.Executor:
    workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return concurrent.futures.ProcessPoolExecutor(
        max_workers=workers or 1, mp_context=multiprocessing.get_context("forkserver")
    )


def _check_settings(settings: Dict[str, Any], allowed: Sequence[str], function: str) -> None:
    unknown = sorted(set(settings) - set(allowed))
    if unknown:
        raise TypeError(
            f"{function}() got unknown settings {', '.join(unknown)}; it takes {', '.join(allowed)}."
        )


def _run(task, jobs, out_dir, executor, progress, description) -> List[Dict[str, Any]]:
    """Submits every job, appends each record to the manifest as it completes
    and returns the records in input order."""
    from tqdm.auto import tqdm

    os.makedirs(out_dir, exist_ok=True)
    owned = executor is None
    if owned:
        executor = _default_executor()
    records: List[Optional[Dict[str, Any]]] = [None] * len(jobs)
    futures: Dict[concurrent.futures.Future, int] = {}
    try:
        futures = {executor.submit(task, *job): i for i, job in enumerate(jobs)}
        with open(os.path.join(out_dir, MANIFEST_NAME), "a", encoding="utf-8") as manifest, tqdm(
            total=len(jobs), disable=not progress, unit="file", desc=description
        ) as bar:
            for future in concurrent.futures.as_completed(futures):
                i = futures[future]
                try:
                    record = future.result()
                except Exception as error:  # the worker itself died (or the cluster lost it)
                    record = _record(jobs[i][0], jobs[i][1], "error", _error_text(error), 0.0)
                records[i] = record
                manifest.write(json.dumps(record) + "\n")
                manifest.flush()
                bar.update(1)
                if record["status"] == "error":
                    bar.set_postfix_str(f"failed: {os.path.basename(record['input'])}")
    except BaseException:
        # Interrupted: drop what has not started; finished outputs and their
        # manifest lines stay, so a run with resume picks up from here.
        for future in futures:
            future.cancel()
        raise
    finally:
        if owned:
            executor.shutdown(wait=True, cancel_futures=True)
    return [r for r in records if r is not None]


def analyze_files(
    inputs: Iterable[os.PathLike | str],
    out_dir: os.PathLike | str,
    *,
    executor: Optional[concurrent.futures.Executor] = None,
    progress: bool = True,
    resume: bool = True,
    float32: bool = False,
    **settings: Any,
) -> List[Dict[str, Any]]:
    """Analyse audio files into feature files (.npz), one per input.

    inputs: audio files (any format trivox.read_audio reads, one channel).
    out_dir: folder for the feature files and manifest.jsonl (made if missing).
    executor: any concurrent.futures.Executor; None runs a process pool over
       the local cores, and a Dask client's client.get_executor() runs on its
       cluster.
    progress: show a progress bar. resume: skip inputs whose output exists and
       loads. float32: store the arrays as float32.
    settings: keywords of trivox.analyze (f0_floor, f0_ceiling, f0_decimation,
       source, threads); threads defaults to 1 here, as the executor already
       runs one file per core.

    Returns one record per input (the manifest's lines of this run, in input
    order). Raises TypeError for an unknown setting and ValueError when two
    inputs would write the same output; a failing input is recorded, not raised.
    """
    _check_settings(settings, _ANALYSIS_SETTINGS, "analyze_files")
    settings.setdefault("threads", 1)
    paths = [os.fspath(p) for p in inputs]
    out_dir = os.fspath(out_dir)
    outputs = output_paths(paths, out_dir, FEATURE_SUFFIX)
    jobs = [(p, o, settings, float32, resume) for p, o in zip(paths, outputs)]
    return _run(_analyze_one, jobs, out_dir, executor, progress, "analyse")


def synthesize_files(
    inputs: Iterable[os.PathLike | str],
    out_dir: os.PathLike | str,
    *,
    executor: Optional[concurrent.futures.Executor] = None,
    progress: bool = True,
    resume: bool = True,
    bits: str = "16",
    gain_db: float = 0.0,
    **settings: Any,
) -> List[Dict[str, Any]]:
    """Synthesise feature files (.npz) into WAV files, one per input.

    inputs: feature files written by analyze_files, trivox.save or the
       command line. out_dir, executor, progress and resume as in analyze_files
       (resume skips an output that exists and reads back).
    bits: "16", "24" or "32f"; gain_db: gain before the conversion, dB.
    settings: keywords of trivox.synthesize (road, f0_scale, formant_stretch,
       pulse_placement, threads); threads defaults to 1.

    Returns one record per input, as analyze_files does, and raises as it does.
    """
    _check_settings(settings, _SYNTHESIS_SETTINGS, "synthesize_files")
    settings.setdefault("threads", 1)
    paths = [os.fspath(p) for p in inputs]
    out_dir = os.fspath(out_dir)
    outputs = output_paths(paths, out_dir, AUDIO_SUFFIX)
    jobs = [(p, o, settings, str(bits), gain_db, resume) for p, o in zip(paths, outputs)]
    return _run(_synthesize_one, jobs, out_dir, executor, progress, "synthesise")


def read_manifest(out_dir: os.PathLike | str) -> List[Dict[str, Any]]:
    """Every record in out_dir/manifest.jsonl, oldest first (all runs)."""
    path = os.path.join(os.fspath(out_dir), MANIFEST_NAME)
    with open(path, encoding="utf-8") as manifest:
        return [json.loads(line) for line in manifest if line.strip()]
