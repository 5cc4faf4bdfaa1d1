// Runs the subcommands as a user would, in child processes: round trips that
// must give the positional form's bytes, the automatic decimation on vowels
// that ratio 12 misses, every refusal, sample formats and clipping, and
// standard input and output.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/subcommand_runner.h"
#include "support/test_signals.h"
#include "trivox/audio_file.h"
#include "trivox/trivox.h"

namespace {

using subcommand_runner::ChildRun;
using subcommand_runner::Exists;
using subcommand_runner::Folder;
using subcommand_runner::Lines;
using subcommand_runner::NamesWith;
using subcommand_runner::RemoveFolder;
using subcommand_runner::Trivox;
using test_signals::ReadFile;
using test_signals::TempPath;
using test_signals::WriteFile;

// One second of speech-like audio at 16 kHz on the 16-bit grid.
std::string WriteSpeechLike(const std::string& folder) {
  const std::string path = folder + "/speech.wav";
  WriteFile(path, test_signals::MakeWavBytes(test_signals::MakeSpeechLike(16000, 1.0), 16000));
  return path;
}

struct RoundTripCase {
  const char* road;
  const char* positional_road;  // fifth positional argument
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

// analyze + synth, resynth and the positional form write the same bytes with
// the same factors and the classic placement.
TEST_P(RoundTrip, SameBytesAsResynthAndThePositionalForm) {
  const RoundTripCase& c = GetParam();
  const std::string folder = Folder(std::string("roundtrip_") + c.road);
  const std::string in = WriteSpeechLike(folder);
  const std::string feats = folder + "/feats.npz";
  const std::vector<std::string> factors = {
      "--road", c.road, "--f0-scale", "1.25", "--formant-stretch", "0.9", "--pulse-placement",
      "classic"};

  ChildRun positional = Trivox({in, folder + "/positional.wav", "1.25", "0.9", c.positional_road});
  ASSERT_EQ(positional.status, 0) << positional.out;

  std::vector<std::string> resynth = {"resynth", in, "-o", folder + "/resynth.wav"};
  resynth.insert(resynth.end(), factors.begin(), factors.end());
  ChildRun r = Trivox(resynth);
  ASSERT_EQ(r.status, 0) << r.err;

  ChildRun a = Trivox({"analyze", in, "-o", feats, "-q"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  std::vector<std::string> synth = {"synth", feats, "-o", folder + "/synth.wav", "-q"};
  synth.insert(synth.end(), factors.begin(), factors.end());
  ChildRun s = Trivox(synth);
  ASSERT_EQ(s.status, 0) << s.err;

  const std::string expected = ReadFile(folder + "/positional.wav");
  ASSERT_GT(expected.size(), 44u);
  EXPECT_TRUE(ReadFile(folder + "/resynth.wav") == expected);
  EXPECT_TRUE(ReadFile(folder + "/synth.wav") == expected);
  // Stage lines go to standard error unless -q, and name every stage.
  EXPECT_NE(r.err.find("TUNO: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("VOKRA: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  RemoveFolder(folder);
}

INSTANTIATE_TEST_SUITE_P(Subcommands, RoundTrip,
                         testing::Values(RoundTripCase{"excitation", "0"},
                                         RoundTripCase{"aperiodicity", "1"}),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                           return std::string(info.param.road);
                         });

struct VowelCase {
  const char* name;
  int fs;
  double f0_start;
  double f0_end;
  bool ratio12_misses;  // 44100 / 12 = 3675 Hz is close enough to 4 kHz for the glide
};

struct ContourCheck {
  int checked = 0;
  int wrong = 0;  // unvoiced or more than 1 % off
};

// Frames more than 50 ms inside the vowel, against the F0 it was made with.
ContourCheck CheckContour(const std::string& f0_text, const VowelCase& c, double seconds) {
  ContourCheck check;
  constexpr double MARGIN_S = 0.05;
  for (const std::string& line : Lines(f0_text)) {
    double t = 0.0;
    double f0 = 0.0;
    if (std::sscanf(line.c_str(), "%lf %lf", &t, &f0) != 2) {
      ++check.wrong;
      continue;
    }
    if (t < MARGIN_S || t > seconds - MARGIN_S) continue;
    const double truth = c.f0_start + (c.f0_end - c.f0_start) * t / seconds;
    ++check.checked;
    if (!(std::fabs(f0 - truth) <= 0.01 * truth)) ++check.wrong;
  }
  return check;
}

class AutoDecimation : public testing::TestWithParam<VowelCase> {};

// Ratio 12 puts the estimator's working rate below what high voices need at 16
// and 8 kHz; auto keeps it at 4 kHz or more and tracks every inner frame of
// each vowel within 1 %. The source falls by 12 dB per octave, as a glottal
// source does.
TEST_P(AutoDecimation, TracksVowelsThatRatio12Misses) {
  const VowelCase& c = GetParam();
  constexpr double SECONDS = 0.8;
  const std::string folder = Folder(std::string("auto_") + c.name);
  const std::string in = folder + "/vowel.wav";
  WriteFile(in, test_signals::MakeWavBytes(
                    test_signals::MakeHarmonicVowel(c.fs, SECONDS, c.f0_start, c.f0_end,
                                                    test_signals::DefaultFormants(), 0.5, -12.0),
                    c.fs));

  ChildRun automatic = Trivox({"f0", in, "--f0-decimation", "auto", "-q"});
  ASSERT_EQ(automatic.status, 0) << automatic.err;
  const ContourCheck with_auto = CheckContour(automatic.out, c, SECONDS);
  EXPECT_GT(with_auto.checked, 100);
  EXPECT_EQ(with_auto.wrong, 0);

  ChildRun twelve = Trivox({"f0", in, "--f0-decimation", "12", "-q"});
  ASSERT_EQ(twelve.status, 0) << twelve.err;
  const ContourCheck with_12 = CheckContour(twelve.out, c, SECONDS);
  EXPECT_EQ(with_12.checked, with_auto.checked);
  if (c.ratio12_misses)
    EXPECT_GT(with_12.wrong, with_12.checked / 2) << "ratio 12 tracks this vowel too";
  else
    EXPECT_EQ(with_12.wrong, 0);
  RemoveFolder(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Subcommands, AutoDecimation,
    testing::Values(VowelCase{"steady400_16k", 16000, 400.0, 400.0, true},
                    VowelCase{"steady300_8k", 8000, 300.0, 300.0, true},
                    VowelCase{"glide150to600_44k", 44100, 150.0, 600.0, false}),
    [](const testing::TestParamInfo<VowelCase>& info) { return std::string(info.param.name); });

struct Refusal {
  std::string name;
  std::vector<std::string> arguments;  // "@IN", "@OUT", "@FOLDER" are replaced
  int status;
  std::string message;  // the whole line, "@..." replaced; a trailing '*' matches any rest
};

std::string Substitute(std::string text, const std::string& folder) {
  const std::pair<std::string, std::string> names[] = {{"@STEREO", folder + "/stereo.wav"},
                                                       {"@TEXT", folder + "/notes.wav"},
                                                       {"@IN", folder + "/in.wav"},
                                                       {"@OUT", folder + "/out.wav"},
                                                       {"@FEATS", folder + "/out.npz"},
                                                       {"@FIFO", folder + "/pipe.wav"},
                                                       {"@APONLY", folder + "/aponly.npz"},
                                                       {"@TRUNC", folder + "/truncated.npz"},
                                                       {"@GARBAGE", folder + "/garbage.npz"},
                                                       {"@EMPTY", folder + "/empty.npz"},
                                                       {"@FLIPPED", folder + "/flipped.npz"},
                                                       {"@8K", folder + "/in8k.wav"},
                                                       {"@FOLDER", folder}};
  for (const auto& [from, to] : names)
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

bool LineMatches(const std::string& line, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '*')
    return line.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return line == pattern;
}

// Every refusal: its one line on standard error, its exit status, nothing on
// standard output, no file written and the existing outputs untouched.
TEST(Subcommands, Refusals) {
  const std::string folder = Folder("refusals");
  const std::string in = folder + "/in.wav";
  WriteFile(in, test_signals::MakeWavBytes(test_signals::MakeSpeechLike(16000, 0.3), 16000));
  WriteFile(folder + "/in8k.wav",
            test_signals::MakeWavBytes(test_signals::MakeSpeechLike(8000, 0.3), 8000));
  {
    // Two channels, the 44-byte layout with channel count 2.
    std::string stereo = test_signals::MakeWavBytes(std::vector<double>(200, 0.1), 16000);
    stereo[22] = 2;
    stereo[32] = 4;
    WriteFile(folder + "/stereo.wav", stereo);
  }
  WriteFile(folder + "/notes.wav", "these are not samples\n");
  ASSERT_EQ(mkfifo((folder + "/pipe.wav").c_str(), 0600), 0);
  const std::string good_feats = folder + "/good.npz";
  ASSERT_EQ(Trivox({"analyze", in, "-o", good_feats, "-q"}).status, 0);
  ASSERT_EQ(Trivox({"analyze", in, "-o", folder + "/aponly.npz", "--source", "aperiodicity", "-q"})
                .status,
            0);
  const std::string feats_bytes = ReadFile(good_feats);
  WriteFile(folder + "/truncated.npz", feats_bytes.substr(0, feats_bytes.size() / 2));
  WriteFile(folder + "/garbage.npz", std::string(4096, 'x'));
  WriteFile(folder + "/empty.npz", "");
  {
    std::string flipped = feats_bytes;
    for (size_t i = flipped.size() / 3; i < flipped.size() / 3 + 64; ++i) flipped[i] ^= 0x5A;
    WriteFile(folder + "/flipped.npz", flipped);
  }

  const std::vector<Refusal> refusals = {
      {"no subcommand", {"-q"}, 2, "trivox: A subcommand is required (see trivox --help)"},
      {"analyze without input",
       {"analyze"},
       2,
       "trivox analyze: IN is required (see trivox analyze --help)"},
      {"synth without output",
       {"synth", "@FEATS"},
       2,
       "trivox synth: --output is required (see trivox synth --help)"},
      {"unknown option",
       {"resynth", "@IN", "-o", "@OUT", "--pitch", "2"},
       2,
       "trivox resynth: The following argument*"},
      {"unknown subcommand option", {"--frobnicate"}, 2, "trivox: *"},
      {"f0 floor low",
       {"analyze", "@IN", "-o", "@FEATS", "--f0-floor", "39"},
       2,
       "trivox analyze: --f0-floor: 39 is out of range (40 to 800 Hz) (see trivox analyze --help)"},
      {"f0 ceiling high",
       {"f0", "@IN", "-o", "@OUT", "--f0-ceiling", "801"},
       2,
       "trivox f0: --f0-ceiling: 801 is out of range (40 to 800 Hz) (see trivox f0 --help)"},
      {"floor above ceiling",
       {"analyze", "@IN", "-o", "@FEATS", "--f0-floor", "300", "--f0-ceiling", "200"},
       2,
       "trivox analyze: --f0-floor 300 must be below --f0-ceiling 200"},
      {"f0 floor not a number",
       {"analyze", "@IN", "-o", "@FEATS", "--f0-floor", "nan"},
       2,
       "trivox analyze: --f0-floor: nan is out of range (40 to 800 Hz) (see trivox analyze "
       "--help)"},
      {"decimation 13",
       {"analyze", "@IN", "-o", "@FEATS", "--f0-decimation", "13"},
       2,
       "trivox analyze: --f0-decimation: '13' must be auto or a whole number from 1 to 12 (see "
       "trivox analyze --help)"},
      {"decimation 0",
       {"resynth", "@IN", "-o", "@OUT", "--f0-decimation", "0"},
       2,
       "trivox resynth: --f0-decimation: '0' must be auto or a whole number from 1 to 12 (see "
       "trivox resynth --help)"},
      {"source unknown",
       {"analyze", "@IN", "-o", "@FEATS", "--source", "noise"},
       2,
       "trivox analyze: --source: *"},
      {"threads negative",
       {"resynth", "@IN", "-o", "@OUT", "--threads", "-1"},
       2,
       "trivox resynth: *"},
      {"threads too many",
       {"resynth", "@IN", "-o", "@OUT", "--threads", "257"},
       2,
       "trivox resynth: --threads: 257 is out of range (0 to 256) (see trivox resynth --help)"},
      {"gain too high",
       {"resynth", "@IN", "-o", "@OUT", "--gain", "121"},
       2,
       "trivox resynth: --gain: 121 is out of range (-120 to 120 dB) (see trivox resynth --help)"},
      {"bits 8", {"synth", "@FEATS", "-o", "@OUT", "--bits", "8"}, 2, "trivox synth: --bits: *"},
      {"road unknown",
       {"synth", "@FEATS", "-o", "@OUT", "--road", "2"},
       2,
       "trivox synth: --road: *"},
      {"placement unknown",
       {"resynth", "@IN", "-o", "@OUT", "--pulse-placement", "left"},
       2,
       "trivox resynth: --pulse-placement: *"},
      {"f0 scale negative",
       {"resynth", "@IN", "-o", "@OUT", "--f0-scale", "-1"},
       2,
       "trivox resynth: --f0-scale: -1 is out of range (0 to 1e+06) (see trivox resynth --help)"},
      {"f0 scale beyond the rate",
       {"resynth", "@8K", "-o", "@OUT", "--f0-scale", "5"},
       2,
       "@8K: --f0-scale 5 is out of range at 8000 Hz (0 to *"},
      {"semitones beyond the rate",
       {"resynth", "@8K", "-o", "@OUT", "--semitones", "30"},
       2,
       "@8K: --semitones 30 is out of range at 8000 Hz (at most *"},
      {"scale and semitones",
       {"resynth", "@IN", "-o", "@OUT", "--f0-scale", "2", "--semitones", "1"},
       2,
       "trivox resynth: --f0-scale excludes --semitones (see trivox resynth --help)"},
      {"stretch zero",
       {"resynth", "@IN", "-o", "@OUT", "--formant-stretch", "0"},
       2,
       "trivox resynth: --formant-stretch: *"},
      {"stretch below the grid",
       {"resynth", "@IN", "-o", "@OUT", "--formant-stretch", "0.0001"},
       2,
       "@IN: --formant-stretch 0.0001 is out of range at 16000 Hz (*"},
      {"channel zero",
       {"analyze", "@STEREO", "-o", "@FEATS", "--channel", "0"},
       2,
       "trivox analyze: --channel: *"},
      {"channel and mix",
       {"analyze", "@STEREO", "-o", "@FEATS", "--channel", "1", "--mix"},
       2,
       "trivox analyze: --channel excludes --mix (see trivox analyze --help)"},
      {"stereo without a channel",
       {"analyze", "@STEREO", "-o", "@FEATS"},
       1,
       "@STEREO: 2 channels; trivox analyses one channel (use --channel N or --mix)"},
      {"channel beyond the file",
       {"resynth", "@STEREO", "-o", "@OUT", "--channel", "3"},
       1,
       "@STEREO: no channel 3 (the file has 2 channels)"},
      {"unreadable format",
       {"resynth", "@TEXT", "-o", "@OUT"},
       1,
       "@TEXT: not a readable audio file (*"},
      {"info on a named pipe",
       {"info", "@FIFO"},
       1,
       "@FIFO: is not a regular file (pipes: use - and standard input)"},
      {"analyze from a named pipe",
       {"analyze", "@FIFO", "-o", "@FEATS"},
       1,
       "@FIFO: is not a regular file (pipes: use - and standard input)"},
      {"missing input",
       {"f0", "@FOLDER/none.wav", "-o", "@OUT"},
       1,
       "@FOLDER/none.wav: cannot be opened (No such file or directory)"},
      {"output is the input", {"resynth", "@IN", "-o", "@IN"}, 1, "@IN: *"},
      {"output is the input by another name",
       {"resynth", "@IN", "-o", "@FOLDER/./in.wav"},
       1,
       "@FOLDER/./in.wav: *"},
      {"missing output folder",
       {"resynth", "@IN", "-o", "@FOLDER/none/out.wav"},
       1,
       "@FOLDER/none/out.wav: *"},
      {"missing feature folder",
       {"analyze", "@IN", "-o", "@FOLDER/none/out.npz"},
       1,
       "@FOLDER/none/out.npz: *"},
      {"features to standard output",
       {"analyze", "@IN", "-o", "-"},
       2,
       "trivox analyze: feature files cannot go to standard output (-o)"},
      {"truncated feature file", {"synth", "@TRUNC", "-o", "@OUT"}, 1, "@TRUNC: *"},
      {"feature file of garbage", {"synth", "@GARBAGE", "-o", "@OUT"}, 1, "@GARBAGE: *"},
      {"empty feature file", {"synth", "@EMPTY", "-o", "@OUT"}, 1, "@EMPTY: *"},
      {"damaged feature file", {"synth", "@FLIPPED", "-o", "@OUT"}, 1, "@FLIPPED: *"},
      {"feature file without the road",
       {"synth", "@APONLY", "-o", "@OUT", "--road", "excitation"},
       1,
       "@APONLY: no excitation rows (analysed with --source aperiodicity); use --road "
       "aperiodicity, "
       "or analyse with --source excitation or both"},
      {"info on a damaged feature file", {"info", "@TRUNC"}, 1, "@TRUNC: *"},
  };

  const std::string out = folder + "/out.wav";
  const std::string out_feats = folder + "/out.npz";
  const std::string in_bytes = ReadFile(in);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    WriteFile(out, "existing output");
    WriteFile(out_feats, "existing features");
    std::vector<std::string> arguments;
    for (const std::string& a : r.arguments) arguments.push_back(Substitute(a, folder));
    const ChildRun run = Trivox(arguments);
    EXPECT_EQ(run.status, r.status) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_TRUE(LineMatches(lines[0], Substitute(r.message, folder))) << lines[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadFile(out), "existing output");
    EXPECT_EQ(ReadFile(out_feats), "existing features");
    EXPECT_EQ(ReadFile(in), in_bytes);
    EXPECT_TRUE(NamesWith(folder, ".tmp").empty());
    EXPECT_FALSE(Exists(folder + "/none"));
  }
  RemoveFolder(folder);
}

// Full-scale speech on the aperiodicity road rises above full scale: 32-bit
// float keeps every sample as the library computed it, 16-bit output reports
// the clipped samples and the peak, and 6 dB less gain clips nothing.
TEST(Subcommands, FloatOutputKeepsPeaksAndTheClipLineCounts) {
  const std::string folder = Folder("clipping");
  int fs = 0;
  std::vector<double> x = test_signals::ReadWavFile(test_signals::ExampleSpeechPath(), &fs);
  ASSERT_FALSE(x.empty());
  double peak = 0.0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  for (double& v : x) v = std::trunc(v / peak * 32767.0) / 32768.0;
  const std::string in = folder + "/full.wav";
  WriteFile(in, test_signals::MakeWavBytes(x, fs));

  // The library's output for the same input, read back through the same reader.
  trivox::Result<trivox::Audio> input = trivox::ReadAudio(in);
  ASSERT_TRUE(input.ok()) << input.error().message;
  trivox::Result<trivox::Features> features = trivox::Analyze(
      input.value().samples, fs, trivox::AnalysisSettings{}, trivox::Source::kAperiodicity);
  ASSERT_TRUE(features.ok()) << features.error().message;
  trivox::Result<std::vector<double>> y =
      trivox::Synthesize(features.value(), trivox::Road::kAperiodicity);
  ASSERT_TRUE(y.ok()) << y.error().message;
  int64_t beyond16 = 0;
  double y_peak = 0.0;
  for (double v : y.value()) {
    if (v * 32767.0 > 32767.0 || v * 32767.0 < -32768.0) ++beyond16;
    y_peak = std::max(y_peak, std::fabs(v));
  }
  ASSERT_GT(y_peak, 1.0) << "the fixture must rise above full scale";

  const std::string wav32 = folder + "/out32.wav";
  ChildRun f =
      Trivox({"resynth", in, "-o", wav32, "--road", "aperiodicity", "--bits", "32f", "-q"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "");  // no clip line: nothing was clipped
  trivox::Result<trivox::Audio> back = trivox::ReadAudio(wav32);
  ASSERT_TRUE(back.ok()) << back.error().message;
  ASSERT_EQ(back.value().samples.size(), y.value().size());
  double back_peak = 0.0;
  for (size_t i = 0; i < y.value().size(); ++i) {
    ASSERT_EQ(back.value().samples[i], static_cast<double>(static_cast<float>(y.value()[i])))
        << "sample " << i;
    back_peak = std::max(back_peak, std::fabs(back.value().samples[i]));
  }
  EXPECT_GT(back_peak, 1.0);

  const std::string wav16 = folder + "/out16.wav";
  ChildRun c = Trivox({"resynth", in, "-o", wav16, "--road", "aperiodicity", "-q"});
  ASSERT_EQ(c.status, 0) << c.err;
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "%s: %lld samples clipped, peak %+.2f dBFS; use --bits 32f to keep them, or lower "
                "the level with --gain",
                wav16.c_str(), static_cast<long long>(beyond16), 20.0 * std::log10(y_peak));
  EXPECT_EQ(Lines(c.err), std::vector<std::string>{expected});

  ChildRun quiet =
      Trivox({"resynth", in, "-o", wav16, "--road", "aperiodicity", "--gain", "-6", "-q"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  RemoveFolder(folder);
}

// "-" reads standard input and writes standard output; both give the bytes of
// the same run on files.
TEST(Subcommands, StandardInputAndOutput) {
  const std::string folder = Folder("stdio");
  const std::string in = WriteSpeechLike(folder);
  const std::string file_out = folder + "/out.wav";
  ASSERT_EQ(Trivox({"resynth", in, "-o", file_out, "-q", "--pulse-placement", "classic"}).status,
            0);
  ChildRun piped = Trivox({"resynth", "-", "-o", "-", "-q", "--pulse-placement", "classic"}, in);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.out == ReadFile(file_out));

  ChildRun f0_file = Trivox({"f0", in, "-q"});
  ChildRun f0_piped = Trivox({"f0", "-", "-q"}, in);
  ASSERT_EQ(f0_file.status, 0);
  ASSERT_EQ(f0_piped.status, 0);
  EXPECT_EQ(f0_piped.out, f0_file.out);
  EXPECT_FALSE(f0_file.out.empty());

  ChildRun needs_output = Trivox({"analyze", "-"}, in);
  EXPECT_EQ(needs_output.status, 2);
  EXPECT_EQ(needs_output.err, "trivox analyze: reading standard input needs -o FEATS.npz\n");
  RemoveFolder(folder);
}

// synth and resynth centre the pulse responses unless told otherwise; the
// placement concerns the excitation road only.
TEST(Subcommands, CentredPlacementIsTheDefault) {
  const std::string folder = Folder("placement");
  const std::string in = WriteSpeechLike(folder);
  auto resynth = [&](const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> arguments = {"resynth", in, "-o", folder + "/" + name, "-q"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const ChildRun run = Trivox(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    return ReadFile(folder + "/" + name);
  };
  const std::string by_default = resynth("default.wav", {});
  ASSERT_GT(by_default.size(), 44u);
  EXPECT_TRUE(by_default == resynth("centred.wav", {"--pulse-placement", "centred"}));
  EXPECT_FALSE(by_default == resynth("classic.wav", {"--pulse-placement", "classic"}));
  ASSERT_EQ(Trivox({"analyze", in, "-o", folder + "/feats.npz", "-q"}).status, 0);
  ASSERT_EQ(Trivox({"synth", folder + "/feats.npz", "-o", folder + "/synth.wav", "-q"}).status, 0);
  EXPECT_TRUE(ReadFile(folder + "/synth.wav") == by_default);
  EXPECT_TRUE(
      resynth("ap_centred.wav", {"--road", "aperiodicity", "--pulse-placement", "centred"}) ==
      resynth("ap_classic.wav", {"--road", "aperiodicity", "--pulse-placement", "classic"}));
  RemoveFolder(folder);
}

// A feature file edited in numpy (F0 doubled) synthesises to the same bytes as
// the original with --f0-scale 2, on both roads.
TEST(Subcommands, NumpyEditedFeaturesMatchTheF0Scale) {
  const std::string folder = Folder("numpy_edit");
  const std::string in = WriteSpeechLike(folder);
  const std::string feats = folder + "/feats.npz";
  const std::string edited = folder + "/edited.npz";
  ASSERT_EQ(Trivox({"analyze", in, "-o", feats, "-q"}).status, 0);
  const std::string script =
      "import sys, numpy as np\n"
      "arrays = dict(np.load(sys.argv[1]))\n"
      "arrays['f0'] = arrays['f0'] * 2\n"
      "np.savez(sys.argv[2], **arrays)\n";
  WriteFile(folder + "/double_f0.py", script);
  ASSERT_EQ(std::system(
                ("/usr/bin/python3 '" + folder + "/double_f0.py' '" + feats + "' '" + edited + "'")
                    .c_str()),
            0);
  for (const char* road : {"excitation", "aperiodicity"}) {
    SCOPED_TRACE(road);
    const std::string from_numpy = folder + "/numpy.wav";
    const std::string scaled = folder + "/scaled.wav";
    ChildRun a = Trivox(
        {"synth", edited, "-o", from_numpy, "--road", road, "--pulse-placement", "classic", "-q"});
    ASSERT_EQ(a.status, 0) << a.err;
    ChildRun b = Trivox({"synth", feats, "-o", scaled, "--road", road, "--f0-scale", "2",
                         "--pulse-placement", "classic", "-q"});
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string expected = ReadFile(scaled);
    ASSERT_GT(expected.size(), 44u);
    EXPECT_TRUE(ReadFile(from_numpy) == expected);
  }
  RemoveFolder(folder);
}

// The f0 lines are the analysis's frames; info describes both kinds of file.
TEST(Subcommands, F0LinesAndInfo) {
  const std::string folder = Folder("f0info");
  const std::string in = WriteSpeechLike(folder);
  const std::string feats = folder + "/speech.npz";
  ASSERT_EQ(Trivox({"analyze", in, "-q"}).status, 0);  // default output beside the input
  ASSERT_TRUE(Exists(feats));

  trivox::Result<trivox::Audio> audio = trivox::ReadAudio(in);
  ASSERT_TRUE(audio.ok());
  trivox::Result<trivox::Features> features = trivox::Analyze(
      audio.value().samples, 16000, trivox::AnalysisSettings{}, trivox::Source::kExcitation);
  ASSERT_TRUE(features.ok());
  const std::string f0_path = folder + "/f0.txt";
  ASSERT_EQ(Trivox({"f0", in, "-o", f0_path, "-q"}).status, 0);
  const std::vector<std::string> lines = Lines(ReadFile(f0_path));
  ASSERT_EQ(static_cast<int64_t>(lines.size()), features.value().frame_count());
  int voiced = 0;
  for (size_t k = 0; k < lines.size(); ++k) {
    double t = -1.0;
    double f0 = -1.0;
    ASSERT_EQ(std::sscanf(lines[k].c_str(), "%lf %lf", &t, &f0), 2) << lines[k];
    EXPECT_NEAR(t, 0.005 * k, 1e-9);
    EXPECT_NEAR(f0, features.value().f0[k], 1e-6);
    voiced += f0 > 0.0;
  }
  EXPECT_GT(voiced, 0);

  ChildRun audio_info = Trivox({"info", in});
  ASSERT_EQ(audio_info.status, 0) << audio_info.err;
  const std::vector<std::string> a = Lines(audio_info.out);
  EXPECT_NE(std::find(a.begin(), a.end(), "sample rate: 16000 Hz"), a.end()) << audio_info.out;
  EXPECT_NE(std::find(a.begin(), a.end(), "frames: 16000"), a.end()) << audio_info.out;
  ChildRun feature_info = Trivox({"info", feats});
  ASSERT_EQ(feature_info.status, 0) << feature_info.err;
  const std::vector<std::string> f = Lines(feature_info.out);
  EXPECT_NE(std::find(f.begin(), f.end(), "kind: features"), f.end()) << feature_info.out;
  EXPECT_NE(std::find(f.begin(), f.end(), "sources: excitation, aperiodicity"), f.end());
  EXPECT_NE(std::find(f.begin(), f.end(),
                      "frames: " + std::to_string(features.value().frame_count()) + " (1.000 s)"),
            f.end())
      << feature_info.out;
  RemoveFolder(folder);
}

// Help on the program and every subcommand goes to standard output with
// status 0 and states the ranges; --version prints the library's version.
TEST(Subcommands, HelpAndVersion) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "resynth"},
      {{"analyze", "--help"}, "40 to 800 Hz"},
      {{"synth", "--help"}, "-120 to 120 dB"},
      {{"resynth", "--help"}, "--f0-decimation"},
      {{"f0", "--help"}, "auto or 1 to 12"},
      {{"info", "--help"}, "--channel"},
  };
  for (const auto& [arguments, needle] : cases) {
    ChildRun run = Trivox(arguments);
    EXPECT_EQ(run.status, 0) << arguments[0];
    EXPECT_NE(run.out.find(needle), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  ChildRun version = Trivox({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string(trivox::Version()) + "\n");
}

}  // namespace
