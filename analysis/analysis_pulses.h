// Pulse times for excitation extraction.
//
// FindAnalysisPulses splits the F0 contour into runs of equal voicing, finds an
// anchor sample in each run (the largest magnitude within one period of the
// run's middle), accumulates the phase of the F0 contour sample by sample and
// emits a pulse wherever, inside a run, that phase passes the anchor's phase
// modulo 2 pi. Unvoiced runs get pulses at the 150 Hz default rate.
//
// Calling order inside FindAnalysisPulses: CountVoicingRuns, SplitVoicingRuns,
// FindRunAnchors, AccumulatePhase, then PlaceRunPulses once per run.
//
// F0 values are in Hz (exactly 0 = unvoiced), times in seconds, positions in
// samples. The resulting pulse times are strictly ascending over the whole
// signal (runs are placed in time order on touching, disjoint sample intervals).
#pragma once

// Fills pulse_locations (input_length doubles, caller-owned) with pulse times in
// seconds and returns their count (at most input_length). f0 and analysis_times
// hold frame_count values; frame_interval is the frame spacing in seconds.
// Requires frame_count >= 1; an input_length of 0 gives no pulses.
int FindAnalysisPulses(const double* x, int input_length, int fs, const double* f0, int frame_count,
                       const double* analysis_times, double* pulse_locations,
                       double frame_interval);

// Number of maximal runs of frames that are all voiced or all unvoiced:
// the number of voicing changes plus one. Requires frame_count >= 1.
int CountVoicingRuns(const double* f0, int frame_count);

// Fills the first and last frame of each run (run_count ints each, in time order).
void SplitVoicingRuns(const double* f0, int frame_count, int run_count, int* voicing_run_starts,
                      int* voicing_run_ends);

// Fills voicing_run_anchors (run_count ints): per run the first sample of the
// largest |x| among the 2 * period + 1 positions around the run's middle frame
// (positions clamped to the signal), or 0 when all of them are 0.
// Requires input_length >= 1.
void FindRunAnchors(const double* x, int input_length, int run_count, const int* voicing_run_starts,
                    const int* voicing_run_ends, int fs, const double* f0, int* voicing_run_anchors,
                    double frame_interval);

// Fills phase (input_length doubles) with the running sum of 2 pi F(t) / fs,
// where F is the contour (0 replaced by 150 Hz) linearly interpolated at every
// sample time k / fs. A single-frame contour cannot be interpolated and is held
// constant: F(t) = its one value (0 again read as 150 Hz) at every sample.
void AccumulatePhase(const double* f0, int frame_count, int input_length,
                     const double* analysis_times, int fs, double* phase);

// Appends to pulse_locations, at index pulse_count onward, the time i / fs of
// every sample i of the run's interval [first, last) after which the phase
// passes the anchor's phase modulo 2 pi; returns the new count.
// phase holds input_length doubles; run_anchor is a valid sample index.
int PlaceRunPulses(int fs, int input_length, int run_start, int run_end, int run_anchor,
                   const double* phase, int pulse_count, double* pulse_locations,
                   double frame_interval);
