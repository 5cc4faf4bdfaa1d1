// The process's one deterministic noise stream. The spectral envelope draws
// from it first, then the synthesis from aperiodicity, so the number and order
// of draws fix every value. The state is thread_local: each thread has its own stream.
#pragma once

constexpr int NOISE_SUM_TERMS = 12;  // uniform terms summed per sample

// Returns an approximately standard-normal value in [-6, 6) and advances the
// state by NOISE_SUM_TERMS xorshift steps.
double GaussianNoiseSample();

// Restores the initial state words, so the next draws equal a fresh process's.
void ResetNoiseGenerator();
