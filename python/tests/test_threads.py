"""The C++ work runs without the GIL: Python threads analysing different
signals at once, and any worker count inside one call, give the results of
a single-threaded run."""

from __future__ import annotations

import concurrent.futures

import numpy as np

import trivox
from conftest import FS, assert_features_equal, harmonic_vowel


def signals():
    rng = np.random.default_rng(3)
    return [harmonic_vowel(FS, 0.5, f, f * 1.4) + 0.003 * rng.standard_normal(8000)
            for f in (95.0, 130.0, 170.0, 220.0, 260.0, 110.0)]


def test_python_threads_give_single_threaded_results():
    xs = signals()
    alone = [trivox.analyze(x, FS, threads=1) for x in xs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(xs)) as pool:
        together = list(pool.map(lambda x: trivox.analyze(x, FS, threads=1), xs))
        outputs = list(pool.map(lambda fe: trivox.synthesize(fe, road="aperiodicity", threads=1), together))
    for a, b, y in zip(alone, together, outputs):
        assert_features_equal(a, b)
        assert np.array_equal(y, trivox.synthesize(a, road="aperiodicity", threads=1))


def test_worker_count_changes_nothing():
    x = np.concatenate(signals())
    one = trivox.analyze(x, FS, threads=1)
    for threads in (2, 5, 0):
        assert_features_equal(trivox.analyze(x, FS, threads=threads), one)
        for road in ("excitation", "aperiodicity"):
            assert np.array_equal(trivox.synthesize(one, road=road, threads=threads),
                                  trivox.synthesize(one, road=road, threads=1))
