// Signals, WAV files and child processes for the tests and benchmarks.
#pragma once

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "wav_io/wav_reader.h"

namespace test_signals {

// The samples of a WAV file as the program reads them (empty when it cannot
// be read; ReadWav then prints its message), and the file's rate in *fs.
inline std::vector<double> ReadWavFile(const std::string& path, int* fs) {
  int bits = 0, length = 0;
  double* samples = ReadWav(path.c_str(), fs, &bits, &length);
  if (samples == nullptr) return {};
  std::vector<double> x(samples, samples + length);
  delete[] samples;
  return x;
}

#ifdef TRIVOX_SOURCE_DIR
// The bundled example speech file.
inline std::string ExampleSpeechPath() {
  return std::string(TRIVOX_SOURCE_DIR) + "/examples/speech.wav";
}
#endif

constexpr double PI = 3.14159265358979323846;

struct Formant {
  double frequency_hz;
  double bandwidth_hz;
};

// The default vowel: formants near 700, 1200 and 2600 Hz.
inline std::vector<Formant> DefaultFormants() {
  return {{700.0, 80.0}, {1200.0, 90.0}, {2600.0, 120.0}};
}

// Magnitude response at `frequency_hz` of a cascade of two-pole resonators,
// each normalised to unit gain at 0 Hz.
inline double ResonatorGain(const std::vector<Formant>& formants, double frequency_hz, int fs) {
  double gain = 1.0;
  for (const Formant& f : formants) {
    const double r = std::exp(-PI * f.bandwidth_hz / fs);
    const double theta = 2.0 * PI * f.frequency_hz / fs;
    const double w = 2.0 * PI * frequency_hz / fs;
    // |1 - 2r cos(theta) z^-1 + r^2 z^-2| at z = e^{iw}
    const double re = 1.0 - 2.0 * r * std::cos(theta) * std::cos(w) + r * r * std::cos(2.0 * w);
    const double im = 2.0 * r * std::cos(theta) * std::sin(w) - r * r * std::sin(2.0 * w);
    const double dc = 1.0 - 2.0 * r * std::cos(theta) + r * r;
    gain *= dc / std::sqrt(re * re + im * im);
  }
  return gain;
}

// A harmonic vowel: every harmonic of an F0 that glides linearly (in Hz) from
// f0_start to f0_end over the signal, weighted by the formant cascade's response
// and by a source slope of `source_tilt_db_per_octave` (0: a flat impulse-train
// source; a glottal source falls by about 6 to 12 dB per octave), all in cosine
// phase. Peak-normalised to `peak`.
inline std::vector<double> MakeHarmonicVowel(
    int fs, double seconds, double f0_start, double f0_end,
    const std::vector<Formant>& formants = DefaultFormants(), double peak = 0.5,
    double source_tilt_db_per_octave = 0.0) {
  const double tilt_exponent = source_tilt_db_per_octave / (20.0 * std::log10(2.0));
  const int n = static_cast<int>(seconds * fs);
  std::vector<double> y(n, 0.0);
  double phase = 0.0;
  for (int i = 0; i < n; ++i) {
    const double f0 = f0_start + (f0_end - f0_start) * i / std::max(1, n - 1);
    double v = 0.0;
    for (int k = 1; k * f0 < 0.5 * fs; ++k)
      v += ResonatorGain(formants, k * f0, fs) * std::pow(k, tilt_exponent) * std::cos(k * phase);
    y[i] = v;
    phase += 2.0 * PI * f0 / fs;
    if (phase > 2.0 * PI * 1e6) phase = std::fmod(phase, 2.0 * PI);
  }
  double max_abs = 0.0;
  for (double v : y) max_abs = std::max(max_abs, std::fabs(v));
  if (max_abs > 0.0)
    for (double& v : y) v *= peak / max_abs;
  return y;
}

// White Gaussian noise with standard deviation `sigma`.
inline std::vector<double> MakeWhiteNoise(int n, double sigma, unsigned seed = 1) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<double> y(n);
  for (double& v : y) v = normal(generator);
  return y;
}

// Rounds to the 16-bit grid the WAV reader produces (value / 32768).
inline std::vector<double> QuantiseTo16Bits(std::vector<double> y) {
  for (double& v : y) {
    double q = std::round(v * 32768.0);
    q = std::min(32767.0, std::max(-32768.0, q));
    v = q / 32768.0;
  }
  return y;
}

// The formant cascade as a running filter: two-pole resonators in series, each
// normalised to unit gain at 0 Hz, applied one sample at a time.
class FormantCascade {
 public:
  FormantCascade(const std::vector<Formant>& formants, int fs) : state_(2 * formants.size(), 0.0) {
    for (const Formant& f : formants) {
      const double r = std::exp(-PI * f.bandwidth_hz / fs);
      radii_.push_back(r);
      cosines_.push_back(2.0 * r * std::cos(2.0 * PI * f.frequency_hz / fs));
    }
  }

  double Filter(double v) {
    for (size_t f = 0; f < radii_.size(); ++f) {
      const double r = radii_[f], c = cosines_[f];
      const double out = v + c * state_[2 * f] - r * r * state_[2 * f + 1];
      state_[2 * f + 1] = state_[2 * f];
      state_[2 * f] = out;
      v = out * (1.0 - c + r * r);  // unit gain at 0 Hz
    }
    return v;
  }

 private:
  std::vector<double> radii_, cosines_, state_;
};

// Frames more than `margin` frames inside a voiced stretch (F0 > 0) of the
// first frame_limit frames of the contour f0.
inline std::vector<int> InteriorVoicedFrames(const std::vector<double>& f0, int frame_limit,
                                             int margin) {
  std::vector<int> frames;
  for (int i = margin; i + margin < frame_limit; ++i) {
    bool voiced = true;
    for (int j = i - margin; j <= i + margin; ++j) voiced = voiced && f0[j] > 0;
    if (voiced) frames.push_back(i);
  }
  return frames;
}

// Speech-like audio for long runs: an impulse train whose F0 wanders between
// 90 and 210 Hz (sinusoidally, period 7 s), through the default formant
// cascade, with 0.3 s of noise every 2 s (an unvoiced stretch) and a noise
// floor 74 dB down. O(n), unlike a sum of harmonics. Peak 0.5, 16-bit grid.
inline std::vector<double> MakeSpeechLike(int fs, double seconds, unsigned seed = 42) {
  const int n = static_cast<int>(seconds * fs);
  std::vector<double> y(n);
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  FormantCascade cascade(DefaultFormants(), fs);
  double phase = 0.0;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    const double f0 = 150.0 + 60.0 * std::sin(2.0 * PI * t / 7.0);
    phase += f0 / fs;
    double v = std::fmod(t, 2.0) > 1.7 ? 0.3 * normal(generator) : (phase >= 1.0 ? 1.0 : 0.0);
    if (phase >= 1.0) phase -= 1.0;
    y[i] = cascade.Filter(v) + 1e-4 * normal(generator);
  }
  double peak = 0.0;
  for (double v : y) peak = std::max(peak, std::fabs(v));
  if (peak > 0.0)
    for (double& v : y) v *= 0.5 / peak;
  return QuantiseTo16Bits(y);
}

inline void AppendLittleEndian(std::string& bytes, uint32_t value, int byte_count) {
  for (int i = 0; i < byte_count; ++i)
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A canonical 44-byte-header mono PCM WAV image of `samples` (in [-1, 1)).
inline std::string MakeWavBytes(const std::vector<double>& samples, int fs, int bits = 16) {
  std::string data;
  const int bytes_per_sample = bits / 8;
  for (double v : samples) {
    if (bits == 8) {
      long q = std::lround(v * 128.0) + 128;
      q = std::min(255L, std::max(0L, q));
      data.push_back(static_cast<char>(q));
    } else {
      const double full = std::ldexp(1.0, bits - 1);
      long long q = std::llround(v * full);
      q = std::min(static_cast<long long>(full) - 1, std::max(-static_cast<long long>(full), q));
      AppendLittleEndian(data, static_cast<uint32_t>(q), bytes_per_sample);
    }
  }
  std::string bytes = "RIFF";
  AppendLittleEndian(bytes, 36 + static_cast<uint32_t>(data.size()), 4);
  bytes += "WAVEfmt ";
  AppendLittleEndian(bytes, 16, 4);
  AppendLittleEndian(bytes, 1, 2);
  AppendLittleEndian(bytes, 1, 2);
  AppendLittleEndian(bytes, static_cast<uint32_t>(fs), 4);
  AppendLittleEndian(bytes, static_cast<uint32_t>(fs * bytes_per_sample), 4);
  AppendLittleEndian(bytes, static_cast<uint32_t>(bytes_per_sample), 2);
  AppendLittleEndian(bytes, static_cast<uint32_t>(bits), 2);
  bytes += "data";
  AppendLittleEndian(bytes, static_cast<uint32_t>(data.size()), 4);
  return bytes + data;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Samples of a 16-bit mono WAV with the canonical 44-byte header, as value / 32768.
inline std::vector<double> ReadWav16Samples(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::vector<double> y;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                           (static_cast<uint8_t>(bytes[i + 1]) << 8));
    y.push_back(v / 32768.0);
  }
  return y;
}

// A fresh path under the build's temporary folder.
inline std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/trivox_test_" +
         std::to_string(static_cast<long>(::getpid())) + "_" + name;
}

// Files in the folder of `path` whose names begin with its name and ".tmp":
// what an interrupted or failed atomic write would leave behind.
inline std::vector<std::string> TemporariesBeside(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string prefix = path.substr(slash + 1) + ".tmp";
  std::vector<std::string> found;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (std::string(entry->d_name).rfind(prefix, 0) == 0) found.push_back(entry->d_name);
    closedir(dir);
  }
  return found;
}

#ifdef TRIVOX_BINARY
struct ProcessResult {
  int exit_status;     // -1 when the child did not exit normally
  std::string output;  // everything it wrote to standard output
};

// Runs the built trivox with `arguments` (each shell-quoted here), standard
// input from /dev/null, and captures its standard output.
inline ProcessResult RunTrivox(const std::vector<std::string>& arguments) {
  std::string command = "'" TRIVOX_BINARY "'";
  for (const std::string& a : arguments) {
    std::string quoted = "'";
    for (char c : a) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  command += " </dev/null";
  ProcessResult result{-1, ""};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}
#endif  // TRIVOX_BINARY

}  // namespace test_signals
