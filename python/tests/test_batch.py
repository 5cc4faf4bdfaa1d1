"""Corpus runs over a small generated corpus: the default process pool and a
Dask cluster write the same files, a run resumes after an interruption
without redoing finished files, and a broken input is recorded while the
others complete."""

from __future__ import annotations

import concurrent.futures
import os
import threading

import numpy as np
import distributed
import pytest

import trivox
from trivox import batch
from conftest import FS, assert_features_equal, harmonic_vowel

F0S = (100.0, 140.0, 180.0, 230.0, 120.0)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Five vowels in two speaker folders, and one file that is not audio."""
    root = tmp_path_factory.mktemp("corpus")
    paths = []
    for i, f0 in enumerate(F0S):
        folder = root / f"speaker{i % 2}"
        folder.mkdir(exist_ok=True)
        path = folder / f"utt{i}.wav"
        trivox.write_audio(path, harmonic_vowel(FS, 0.4, f0, f0 * 1.2), FS)
        paths.append(str(path))
    broken = root / "speaker1" / "broken.wav"
    broken.write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk")
    paths.insert(2, str(broken))
    return paths


def expected_output(out_dir, path, suffix=".npz"):
    folder, name = os.path.split(path)
    return os.path.join(str(out_dir), os.path.basename(folder), os.path.splitext(name)[0] + suffix)


def check_run(records, corpus, out_dir):
    assert [r["input"] for r in records] == corpus
    # The manifest holds the same records, in the order the tasks completed.
    by_input = lambda r: r["input"]  # noqa: E731
    assert sorted(batch.read_manifest(out_dir)[-len(corpus):], key=by_input) == sorted(records, key=by_input)
    for record, path in zip(records, corpus):
        assert set(record) == {"input", "output", "status", "error", "seconds"}
        assert record["output"] == expected_output(out_dir, path)
        if path.endswith("broken.wav"):
            assert record["status"] == "error"
            assert "broken.wav" in record["error"] and record["error"].startswith("ValueError")
            assert not os.path.exists(record["output"])
        else:
            assert record["status"] == "ok" and record["error"] is None and record["seconds"] > 0
            x, fs = trivox.read_audio(path)
            assert_features_equal(trivox.load(record["output"]), trivox.analyze(x, fs, source="excitation"))


@pytest.fixture(scope="module")
def pool_run(corpus, tmp_path_factory):
    out_dir = tmp_path_factory.mktemp("pool")
    return out_dir, batch.analyze_files(corpus, out_dir, progress=False, source="excitation")


def test_default_pool_writes_every_file_and_records_the_broken_one(corpus, pool_run):
    out_dir, records = pool_run
    check_run(records, corpus, out_dir)


def test_dask_cluster_writes_the_same_files(corpus, pool_run, tmp_path):
    pool_dir, pool_records = pool_run
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        records = batch.analyze_files(corpus, tmp_path, executor=client.get_executor(),
                                      progress=False, source="excitation")
    check_run(records, corpus, tmp_path)
    for ours, theirs in zip(records, pool_records):
        if ours["status"] == "ok":
            with open(ours["output"], "rb") as a, open(theirs["output"], "rb") as b:
                assert a.read() == b.read(), ours["input"]


class InterruptedExecutor(concurrent.futures.ThreadPoolExecutor):
    """Runs the first `finish` tasks; the others never start, and the user
    interrupts the wait for them a moment later."""

    def __init__(self, finish):
        super().__init__(max_workers=1)
        self.finish = finish
        self.submitted = 0

    def submit(self, fn, *args, **kwargs):
        self.submitted += 1
        if self.submitted <= self.finish:
            future = super().submit(fn, *args, **kwargs)
            future.result()
            return future
        pending = concurrent.futures.Future()
        if self.submitted == self.finish + 1:
            threading.Timer(0.5, pending.set_exception, [KeyboardInterrupt()]).start()
        return pending


def test_resume_after_an_interruption_redoes_only_unfinished_files(corpus, tmp_path):
    with pytest.raises(KeyboardInterrupt):
        batch.analyze_files(corpus, tmp_path, executor=InterruptedExecutor(finish=2), progress=False)
    finished = [expected_output(tmp_path, p) for p in corpus[:2]]
    first = {p: os.stat(p).st_mtime_ns for p in finished}
    assert sorted(r["output"] for r in batch.read_manifest(tmp_path)) == sorted(finished)
    # A damaged leftover (not written by trivox) is analysed again, not trusted.
    damaged = expected_output(tmp_path, corpus[3])
    with open(damaged, "wb") as f:
        f.write(b"PK\x03\x04 half an archive")

    records = batch.analyze_files(corpus, tmp_path, executor=concurrent.futures.ThreadPoolExecutor(2),
                                  progress=False)
    statuses = {os.path.basename(r["input"]): r["status"] for r in records}
    assert statuses == {"utt0.wav": "skipped", "utt1.wav": "skipped", "broken.wav": "error",
                        "utt2.wav": "ok", "utt3.wav": "ok", "utt4.wav": "ok"}
    assert {p: os.stat(p).st_mtime_ns for p in finished} == first
    trivox.load(damaged)
    # Without resume every file is written again.
    again = batch.analyze_files(corpus, tmp_path, executor=concurrent.futures.ThreadPoolExecutor(2),
                                progress=False, resume=False)
    assert [r["status"] for r in again].count("ok") == len(F0S)
    assert all(os.stat(p).st_mtime_ns != first[p] for p in finished)


def test_synthesize_files_matches_synthesize(corpus, pool_run, tmp_path):
    pool_dir, pool_records = pool_run
    inputs = [r["output"] for r in pool_records if r["status"] == "ok"]
    inputs.append(str(tmp_path / "missing.npz"))
    records = batch.synthesize_files(inputs, tmp_path / "wav", executor=concurrent.futures.ThreadPoolExecutor(2),
                                     progress=False, f0_scale=1.5)
    assert [r["status"] for r in records] == ["ok"] * len(F0S) + ["error"]
    assert records[-1]["error"].startswith("OSError") and "missing.npz" in records[-1]["error"]
    for record in records[:-1]:
        reference = tmp_path / "reference.wav"
        trivox.write_audio(reference, trivox.synthesize(trivox.load(record["input"]), f0_scale=1.5), FS)
        with open(record["output"], "rb") as a:
            assert a.read() == reference.read_bytes()


def test_settings_are_checked_before_any_work(corpus, tmp_path):
    with pytest.raises(TypeError, match="f0_flor"):
        batch.analyze_files(corpus, tmp_path, f0_flor=60.0, progress=False)
    with pytest.raises(ValueError, match="utt0"):
        batch.analyze_files([corpus[0], corpus[0]], tmp_path, progress=False)
    assert not os.path.exists(tmp_path / batch.MANIFEST_NAME)
