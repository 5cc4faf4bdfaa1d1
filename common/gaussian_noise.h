// The process's one deterministic noise stream. The spectral envelope draws
// from it first, then the synthesis from aperiodicity, so the number and order
// of draws fix every value.
//
// The state is thread_local: each thread starts from the same initial words and
// has its own stream. Call ResetNoiseGenerator() before analysing another file
// in the same thread to give that file exactly the values a fresh process would.
#pragma once

constexpr int NOISE_SUM_TERMS = 12;  // uniform terms summed per sample

// Returns an approximately standard-normal value in [-6, 6) (the sum of twelve
// 28-bit uniform numbers, scaled by 2^-28, minus 6) and advances this thread's
// state by NOISE_SUM_TERMS xorshift steps. No allocation.
double GaussianNoiseSample();

// Restores this thread's initial state words, so the next draws equal a fresh process's.
void ResetNoiseGenerator();
