// Pulse times for excitation extraction.
//
// FindAnalysisPulseTimes splits the F0 contour into runs of equal voicing,
// finds an anchor sample in each run (the largest magnitude within one period
// of the run's middle), accumulates the phase of the F0 contour sample by
// sample and emits a pulse wherever, inside a run, that phase passes the
// anchor's phase modulo 2 pi. Unvoiced runs get pulses at the 150 Hz default
// rate.
//
// The phase is a running sum over the samples, so it is never held whole: a
// first walk over the samples, a chunk at a time, keeps the phase at each
// anchor and before every piece of 8192 samples; a second one forms each
// piece's phase again from the one kept before it and emits the pulses, the
// pieces side by side on several workers. Only the first walk's running sum
// is serial. Memory grows with the frames and the pulses, not with the samples.
//
// Calling order inside FindAnalysisPulseTimes: CountVoicingRuns,
// SplitVoicingRuns, FindRunAnchors, RunSampleInterval per run, the
// AccumulatePhase arithmetic per chunk of the first walk, RunReferencePhase per
// run, then that arithmetic and PlaceRunPulses per piece over the whole signal.
//
// F0 values are in Hz (exactly 0 = unvoiced), times in seconds, positions in
// samples. The resulting pulse times are strictly ascending over the whole
// signal (runs are placed in time order on touching, disjoint sample intervals).
#pragma once

#include <vector>

// Pulse times in seconds, ascending; the vector's size is their count (at most
// input_length). f0 and analysis_times hold frame_count values (times strictly
// ascending when frame_count >= 2); frame_interval > 0 is the frame spacing in
// seconds. The first walk forms the phase phase_chunk samples at a time (0
// picks a length of max(frame_count, 65536)); the result does not depend on
// it. Working memory besides the pulses: about 2 * chunk + 3 * frame_count
// doubles, one double per piece, 16384 doubles per worker and a few ints per
// run. Requires frame_count >= 1; an input_length of 0 gives no pulses. The
// steps and the pieces run on `threads` workers (0 = every core the process
// may use); the pulses are the same for every count.
std::vector<double> FindAnalysisPulseTimes(const double* x, int input_length, int fs,
                                           const double* f0, int frame_count,
                                           const double* analysis_times, double frame_interval,
                                           int phase_chunk = 0, int threads = 1);

// FindAnalysisPulseTimes into a caller-owned array: fills pulse_locations
// (room for input_length doubles, or for the count when it is known) and
// returns the count. The times pass through a vector of the count's length.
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

// Fills phase (sample_count doubles) with the running phase of samples
// first_sample .. first_sample + sample_count - 1: the sum over samples 0..k of
// 2 pi F(k / fs) / fs, where F is the contour (0 replaced by 150 Hz) linearly
// interpolated at the sample time. phase_before is that sum up to sample
// first_sample - 1 (the last value of the previous chunk; unused when
// first_sample is 0), so consecutive chunks give the doubles of one whole pass.
// A single-frame contour cannot be interpolated and is held constant: F(t) = its
// one value (0 again read as 150 Hz) at every sample. scratch is caller-owned
// working room of frame_count + sample_count doubles, reused from chunk to chunk.
void AccumulatePhase(const double* f0, int frame_count, const double* analysis_times, int fs,
                     int first_sample, int sample_count, double phase_before, double* phase,
                     double* scratch);

// The samples [*first, *last) whose phase steps (i to i + 1) a run of frames
// run_start .. run_end is searched in: the run's time span in samples, the
// start raised to 0 and the end lowered to input_length - 1. Consecutive runs
// give touching intervals in time order (an interval may be empty).
void RunSampleInterval(int fs, int input_length, int run_start, int run_end, double frame_interval,
                       int* first, int* last);

// The phase a run's pulses are placed against: anchor_phase (the phase at the
// run's anchor sample) less a whole number of turns, set by first_phase (the
// phase at sample 0).
double RunReferencePhase(double anchor_phase, double first_phase);

// Appends to pulses the time i / fs of every sample i in [begin, end) at which
// the phase wrapped against the reference, fmod(phase - reference, 2 pi), jumps
// by more than pi / 2 from sample i to i + 1: the steps that pass the reference
// modulo 2 pi. phase[k - phase_first] holds the phase of sample k for
// k = begin .. end. Nothing is appended when begin >= end.
void PlaceRunPulses(int fs, int begin, int end, const double* phase, int phase_first,
                    double reference, std::vector<double>* pulses);
