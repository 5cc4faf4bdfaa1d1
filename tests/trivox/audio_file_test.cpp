// Audio files in and out: every layout reads on the [-1, 1) scale of the plain
// WAV reader, channel choices, refusals with one line naming the file,
// standard input and output, and the writer's conversions, clip count and peak.
#include "trivox/audio_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/test_signals.h"
#include "wav_io/wav_writer.h"

namespace {

using test_signals::AppendLittleEndian;
using test_signals::ReadFile;
using test_signals::TempPath;
using test_signals::WriteFile;

// Lies inside the 4000 to 192000 Hz that the refusal cases give as the served range, so a read or
// write at this rate cannot fail on the rate.
constexpr int FS = 16000;

// Integer sample values spread over the whole range of `bits`, both ends included.
std::vector<int64_t> GridValues(int bits, int count) {
  // With bits = 16, full is 32768 and the formula below runs from -32768 at i = 0 to -32768 +
  // 65535 = 32767 at i = count - 1. The arithmetic is 64-bit because 2 * full - 1 times i
  // overflows an int for the wider layouts. count must be at least 5: a count of 1 divides by
  // zero, and with 2 to 4 the overwrites below hit the last value or run past the end.
  const int64_t full = int64_t{1} << (bits - 1);
  std::vector<int64_t> v;
  for (int i = 0; i < count; ++i) v.push_back(-full + (2 * full - 1) * i / (count - 1));
  // Zero and -1 are put in by hand because the even spacing would normally step over them; they
  // are the two values on either side of the sign change.
  v[count / 2] = 0;
  v[count / 2 + 1] = -1;
  return v;
}

// Writes a file of `channels` interleaved channels with the library itself,
// from integers left-justified into 32 bits.
bool WriteWithLibrary(const std::string& path, int format, int channels,
                      const std::vector<int>& interleaved, int fs = FS) {
  // For writing, the library takes rate, channel count and format from this struct, and the other
  // fields start at zero. The format word alone decides the container, so callers may use paths
  // without an extension.
  SF_INFO info = {};
  info.samplerate = fs;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  // sf_writef_int counts frames, not single values, hence the division. The size of interleaved
  // should be a multiple of channels, or the leftover values are dropped without an error.
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
  const bool ok = sf_writef_int(f, interleaved.data(), frames) == frames;
  // The close comes first in the condition so that the handle is released even after a short
  // write; with ok first, short-circuiting would skip it. Closing also completes the file, so its
  // result counts towards success.
  return sf_close(f) == 0 && ok;
}

// Mono, so the item count that sf_write_float takes and returns is also the frame count. Floats go
// in without prior scaling, which lets the tests store NaN, infinity and values beyond 1.0 in the
// float layouts.
bool WriteFloatsWithLibrary(const std::string& path, int format, const std::vector<float>& x,
                            int fs = FS) {
  // Same open, write and close order as WriteWithLibrary, with the same rule that the handle is
  // closed whether or not the write was complete.
  SF_INFO info = {};
  info.samplerate = fs;
  info.channels = 1;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  const bool ok = sf_write_float(f, x.data(), static_cast<sf_count_t>(x.size())) ==
                  static_cast<sf_count_t>(x.size());
  return sf_close(f) == 0 && ok;
}

// A WAVE_FORMAT_EXTENSIBLE image of interleaved little-endian integer samples.
std::string ExtensibleWav(int bits, int channels, const std::vector<int64_t>& interleaved) {
  // Builds the image from the inside out, samples first, then the format chunk, then the outer
  // header, because each size field needs the finished length of what follows it.
  std::string data;
  // The cast keeps the two's complement bits, so a negative sample needs no special case: -1 at 24
  // bits becomes three 0xFF bytes. bits must be a multiple of 8 and at most 32.
  for (int64_t v : interleaved) AppendLittleEndian(data, static_cast<uint32_t>(v), bits / 8);
  std::string fmt;
  // 0xFFFE is the format tag that marks an extensible header; the real sample type is then given
  // by the identifier at the end of the chunk.
  AppendLittleEndian(fmt, 0xFFFE, 2);
  AppendLittleEndian(fmt, static_cast<uint32_t>(channels), 2);
  AppendLittleEndian(fmt, FS, 4);
  // Bytes per second, then bytes per frame. For 24-bit stereo at 16000 Hz these are 16000 * 2 * 24
  // / 8 = 96000 and 2 * 24 / 8 = 6.
  AppendLittleEndian(fmt, static_cast<uint32_t>(FS * channels * bits / 8), 4);
  AppendLittleEndian(fmt, static_cast<uint32_t>(channels * bits / 8), 2);
  AppendLittleEndian(fmt, static_cast<uint32_t>(bits), 2);
  // The 22 bytes are the fields that follow: 2 for the valid bits, 4 for the speaker mask and 16
  // for the identifier. Changing any of them means changing this count.
  AppendLittleEndian(fmt, 22, 2);                           // extension size
  AppendLittleEndian(fmt, static_cast<uint32_t>(bits), 2);  // valid bits
  // The mask has one bit per speaker: 3 is front left plus front right, 4 is front centre. Only
  // one or two channels are therefore described properly here.
  AppendLittleEndian(fmt, channels == 2 ? 3u : 4u, 4);      // speaker positions
  const unsigned char pcm_guid[16] = {1,    0, 0, 0,    0, 0,    0x10, 0,
                                      0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  fmt.append(reinterpret_cast<const char*>(pcm_guid), 16);
  std::string body = "WAVEfmt ";
  AppendLittleEndian(body, static_cast<uint32_t>(fmt.size()), 4);
  body += fmt + "data";
  // RIFF chunks are padded to an even length and no pad byte is added here, so the samples must
  // fill an even number of bytes. Ten frames of 24-bit stereo make 60.
  AppendLittleEndian(body, static_cast<uint32_t>(data.size()), 4);
  body += data;
  std::string out = "RIFF";
  // The RIFF size counts from "WAVE" to the end and leaves out the 8 bytes of the tag and the size
  // field itself, which is exactly what body holds.
  AppendLittleEndian(out, static_cast<uint32_t>(body.size()), 4);
  return out + body;
}

// The name becomes both the temporary file name and the test name suffix, so it must be unique in
// the list and made of letters, digits and underscores. bits must agree with the sample type in
// format, since the expected values are computed from it.
struct LayoutCase {
  const char* name;
  int format;  // library format word
  int bits;    // integer bits of the stored samples
};

// Holds no state of its own; it exists so that the list of layouts can be attached to the test.
class IntegerLayouts : public testing::TestWithParam<LayoutCase> {};

// Each integer layout reads back as v / 2^(bits - 1), the plain reader's scale,
// exactly.
TEST_P(IntegerLayouts, ReadOnThePlainScale) {
  const LayoutCase& c = GetParam();
  const std::vector<int64_t> values = GridValues(c.bits, 64);
  std::vector<int> words;
  // Shifts the value to the top of a 32-bit word, where the library expects full scale to be. The
  // shift is done on an unsigned copy to keep the bit pattern of negative values: for 16 bits, -1
  // becomes 0xFFFF0000. At 32 bits the shift is zero.
  for (int64_t v : values)
    words.push_back(static_cast<int>(static_cast<uint32_t>(v) << (32 - c.bits)));
  // The path carries no extension, so the layout has to be recognised from the file's contents.
  const std::string path = TempPath(std::string("layout_") + c.name);
  ASSERT_TRUE(WriteWithLibrary(path, c.format, 1, words));
  trivox::Result<trivox::Audio> audio = trivox::ReadAudio(path);
  ASSERT_TRUE(audio.ok()) << audio.error().message;
  EXPECT_EQ(audio.value().sample_rate, FS);
  EXPECT_EQ(audio.value().channels_in_file, 1);
  ASSERT_EQ(audio.value().samples.size(), values.size());
  // Exact equality is fair because a 32-bit integer fits in a double and ldexp changes only the
  // exponent. At 16 bits, -32768 gives -1.0 and 32767 gives 32767 / 32768.
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(audio.value().samples[i], std::ldexp(static_cast<double>(values[i]), 1 - c.bits))
        << c.name << " sample " << i;
  std::remove(path.c_str());
}

// The 8-bit WAV entry differs from the rest in that WAV stores such samples unsigned with an
// offset of 128, yet they must come back centred on zero like the others.
INSTANTIATE_TEST_SUITE_P(
    AudioFile, IntegerLayouts,
    testing::Values(LayoutCase{"wav_u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8},
                    LayoutCase{"wav16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
                    LayoutCase{"wav24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24},
                    LayoutCase{"wav32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32},
                    LayoutCase{"wavex16", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 16},
                    LayoutCase{"flac16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16},
                    LayoutCase{"flac24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24},
                    LayoutCase{"aiff16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16},
                    LayoutCase{"aiff24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// The plain 16-bit layout (canonical header made by the tests' own writer)
// reads exactly as the positional reader would: value / 32768.
TEST(AudioFile, Plain16BitWavMatchesThePositionalScale) {
  // These are whole multiples of 1 / 32768, from the lowest 16-bit value to the highest, so
  // storing them loses nothing and the samples can be compared with x directly.
  const std::vector<double> x = {0.0, 0.5, -0.5, -1.0, 32767.0 / 32768.0, 1.0 / 32768.0};
  const std::string path = TempPath("plain16.wav");
  WriteFile(path, test_signals::MakeWavBytes(x, FS, 16));
  trivox::Result<trivox::Audio> audio = trivox::ReadAudio(path);
  ASSERT_TRUE(audio.ok()) << audio.error().message;
  EXPECT_EQ(audio.value().samples, x);
  std::remove(path.c_str());
}

// 16-bit files of several channels, over more frames than one read takes,
// whole and with the data cut inside the last frame: the chosen channel reads
// as value / 32768, and only complete frames are read.
TEST(AudioFile, SixteenBitChannelsAcrossReadBlocks) {
  struct Case {
    int format;
    int channels;
    int cut_bytes;  // taken off the end of the file
  };
  // A cut must stay shorter than one frame, 4 bytes for 16-bit stereo, so that it costs exactly
  // the last frame. The header still announces the full length, so the reader has to cope with
  // data that ends early.
  const Case cases[] = {{SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0},
                        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, 0},
                        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 3},
                        {SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 1},
                        {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 0},
                        {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 3}};
  constexpr int FRAMES = 40000;  // more than two read blocks
  for (const Case& c : cases) {
    std::vector<int> words;
    std::vector<std::vector<int>> values(c.channels);
    // The step per frame, 7919 + 104 * ch, is odd and so shares no factor with 65536; a channel
    // therefore repeats no value within 40000 frames, and a block read twice, skipped or shifted
    // shows up. At frame 1, channel 0 holds 7919 - 32768 = -24849 and channel 1 holds -24745.
    for (int i = 0; i < FRAMES; ++i)
      for (int ch = 0; ch < c.channels; ++ch) {
        // Distinct in every channel, sweeping the whole 16-bit range.
        const int v = static_cast<int>((static_cast<int64_t>(i) * (7919 + 104 * ch)) % 65536) -
                      32768;
        values[ch].push_back(v);
        words.push_back(static_cast<int>(static_cast<uint32_t>(v) << 16));
      }
    const std::string path = TempPath("sixteen_channels.wav");
    ASSERT_TRUE(WriteWithLibrary(path, c.format, c.channels, words));
    if (c.cut_bytes > 0) {
      std::ifstream in(path, std::ios::binary);
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration. The whole file is in memory before the same path is written again.
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes.resize(bytes.size() - static_cast<size_t>(c.cut_bytes));
      WriteFile(path, bytes);
    }
    // For a cut file, 39999 frames are expected: the partial last one is dropped quietly and is
    // not an error.
    const size_t complete = c.cut_bytes > 0 ? FRAMES - 1 : FRAMES;
    for (int ch = 0; ch < c.channels; ++ch) {
      // The options are the channel, counted from zero, and whether to mix. The file is read
      // afresh for each channel, so each pass crosses the block boundaries again.
      trivox::Result<trivox::Audio> audio = trivox::ReadAudio(path, {ch, false});
      ASSERT_TRUE(audio.ok()) << audio.error().message;
      const std::vector<double>& x = audio.value().samples;
      ASSERT_EQ(x.size(), complete) << std::hex << c.format << " cut " << c.cut_bytes;
      for (size_t i = 0; i < complete; ++i)
        ASSERT_EQ(x[i], values[ch][i] / 32768.0)
            << std::hex << c.format << std::dec << " channel " << ch << " frame " << i;
    }
    std::remove(path.c_str());
  }
}

// Values such as 1.5 and -2.25 would change if the reader clipped or normalised. Widening a float
// to double is exact, so the comparison can be exact even for the layout that stores doubles.
TEST(AudioFile, FloatLayoutsKeepValuesBeyondFullScale) {
  const std::vector<float> x = {0.0f, 1.5f, -2.25f, 1e-7f, -0.999f};
  for (int format : {SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_DOUBLE,
                     SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, SF_FORMAT_AIFF | SF_FORMAT_FLOAT}) {
    const std::string path = TempPath("float_layout");
    ASSERT_TRUE(WriteFloatsWithLibrary(path, format, x));
    trivox::Result<trivox::Audio> audio = trivox::ReadAudio(path);
    ASSERT_TRUE(audio.ok()) << audio.error().message;
    ASSERT_EQ(audio.value().samples.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i)
      EXPECT_EQ(audio.value().samples[i], static_cast<double>(x[i])) << std::hex << format;
    std::remove(path.c_str());
  }
}

// A lossy layout: the length and the rate survive and the waveform stays close.
TEST(AudioFile, OggVorbisReads) {
  // Half a second, 8000 samples, holds 110 whole periods of the 220 Hz tone. The length check
  // further down is exact, so no codec delay or padding may leak into the samples.
  std::vector<float> x(FS / 2);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / FS));
  const std::string path = TempPath("vorbis.ogg");
  ASSERT_TRUE(WriteFloatsWithLibrary(path, SF_FORMAT_OGG | SF_FORMAT_VORBIS, x));
  trivox::Result<trivox::Audio> audio = trivox::ReadAudio(path);
  ASSERT_TRUE(audio.ok()) << audio.error().message;
  ASSERT_EQ(audio.value().samples.size(), x.size());
  double error = 0.0;
  double power = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    error += std::pow(audio.value().samples[i] - x[i], 2);
    power += static_cast<double>(x[i]) * x[i];
  }
  // Error energy below 1 % of the signal's, about 20 dB down. A shift of the waveform by a few
  // samples would already exceed this, so alignment is tested along with coding noise.
  EXPECT_LT(error / power, 1e-2);
  std::remove(path.c_str());
}

// Covers the four outcomes for a stereo file: no choice is refused, a channel number picks that
// channel, mixing averages the two, and a number past the end is refused.
TEST(AudioFile, ChannelChoices) {
  // Extensible 24-bit stereo written byte by byte: left rises, right falls.
  std::vector<int64_t> interleaved;
  const int frames = 10;
  for (int i = 0; i < frames; ++i) {
    interleaved.push_back(1000 * i);
    interleaved.push_back(-3000 * i - 1);
  }
  const std::string path = TempPath("stereo24.wav");
  WriteFile(path, ExtensibleWav(24, 2, interleaved));
  // One 24-bit step, 2^-23, being a power of two, keeps the expected products below exact.
  const double scale = std::ldexp(1.0, -23);

  // With default options the reader must not pick a channel silently; the error names the
  // command-line choices instead.
  trivox::Result<trivox::Audio> none = trivox::ReadAudio(path);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message,
            path + ": 2 channels; trivox analyses one channel (use --channel N or --mix)");

  trivox::Result<trivox::Audio> right = trivox::ReadAudio(path, {1, false});
  ASSERT_TRUE(right.ok()) << right.error().message;
  EXPECT_EQ(right.value().channels_in_file, 2);
  trivox::Result<trivox::Audio> left = trivox::ReadAudio(path, {0, false});
  // A channel of -1 stands for no choice and goes with the mix flag.
  trivox::Result<trivox::Audio> mix = trivox::ReadAudio(path, {-1, true});
  ASSERT_TRUE(left.ok() && mix.ok());
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(left.value().samples[i], 1000 * i * scale);
    EXPECT_EQ(right.value().samples[i], (-3000 * i - 1) * scale);
    // The two integers add up to -2000 * i - 1, which is odd, so the mean lies half a step between
    // 24-bit values: at i = 9 it is (9000 - 27001) / 2 = -9000.5 steps. A mix rounded back to the
    // file's integers would fail.
    EXPECT_EQ(mix.value().samples[i], (1000 * i * scale + (-3000 * i - 1) * scale) / 2);
  }

  // Channels are counted from zero in the options but from one in messages, so asking for 2 is
  // reported as channel 3.
  trivox::Result<trivox::Audio> third = trivox::ReadAudio(path, {2, false});
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message, path + ": no channel 3 (the file has 2 channels)");
  std::remove(path.c_str());
}

// Every refusal is one line that names the file; nothing is returned.
TEST(AudioFile, Refusals) {
  const std::string folder = TempPath("refusal_folder");
  mkdir(folder.c_str(), 0700);
  // Nothing writes to this pipe. A reader that simply opened it in blocking mode would hang the
  // test, so the file type has to be checked without waiting for a writer.
  const std::string fifo = TempPath("refusal.fifo");
  mkfifo(fifo.c_str(), 0600);
  const std::string text = TempPath("refusal.txt");
  WriteFile(text, "time f0\n0.000 0.0\n");
  const std::string empty = TempPath("refusal_empty.wav");
  WriteFile(empty, "");
  // A complete header with no samples, as opposed to the zero-byte file above; the two have
  // different messages.
  const std::string no_frames = TempPath("refusal_noframes.wav");
  WriteFile(no_frames, test_signals::MakeWavBytes({}, FS));
  // 3999 and 192001 are each one step outside the served range, so an off-by-one in either limit
  // shows.
  const std::string low_rate = TempPath("refusal_low.wav");
  WriteFile(low_rate, test_signals::MakeWavBytes({0.1, 0.2}, 3999));
  const std::string high_rate = TempPath("refusal_high.wav");
  WriteFile(high_rate, test_signals::MakeWavBytes({0.1, 0.2}, 192001));
  // The bad value is second here and first in the infinity file, which pins the frame number in
  // the message as counted from zero.
  const std::string nan_file = TempPath("refusal_nan.wav");
  ASSERT_TRUE(WriteFloatsWithLibrary(nan_file, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                     {0.1f, std::numeric_limits<float>::quiet_NaN()}));
  const std::string inf_file = TempPath("refusal_inf.wav");
  ASSERT_TRUE(WriteFloatsWithLibrary(inf_file, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                     {std::numeric_limits<float>::infinity(), 0.1f}));
  const std::string truncated = TempPath("refusal_truncated.flac");
  {
    const std::string flac = TempPath("whole.flac");
    ASSERT_TRUE(WriteWithLibrary(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1,
                                 std::vector<int>(4000, 1 << 20)));
    // A FLAC file starts with a 4-byte marker, a 4-byte block header and 34 bytes of stream
    // information. Twenty bytes end inside that information, so the file is recognisable but
    // cannot be opened.
    WriteFile(truncated, ReadFile(flac).substr(0, 20));
    std::remove(flac.c_str());
  }

  struct Case {
    std::string path;
    std::string reason;  // the message after "PATH: "
  };
  // Two reasons stop at an open bracket because the text after it is not fixed by this test; the
  // comparison below is on the beginning of the message.
  const Case cases[] = {
      {TempPath("missing.wav"), "cannot be opened (No such file or directory)"},
      {folder, "is a folder, not an audio file"},
      {fifo, "is not a regular file (pipes: use - and standard input)"},
      {text, "not a readable audio file ("},
      {empty, "is empty"},
      {truncated, "not a readable audio file ("},
      {no_frames, "no audio frames"},
      {low_rate, "sampling rate 3999 Hz; trivox serves 4000 to 192000 Hz"},
      {high_rate, "sampling rate 192001 Hz; trivox serves 4000 to 192000 Hz"},
      {nan_file, "a sample that is not a finite number (frame 1)"},
      {inf_file, "a sample that is not a finite number (frame 0)"},
  };
  for (const Case& c : cases) {
    trivox::Result<trivox::Audio> audio = trivox::ReadAudio(c.path);
    ASSERT_FALSE(audio.ok()) << c.path;
    const std::string& message = audio.error().message;
    // rfind with a start position of 0 can match only at the beginning, so a result of 0 means the
    // message starts with the path and the reason.
    EXPECT_EQ(message.rfind(c.path + ": " + c.reason, 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
  for (const Case& c : cases) std::remove(c.path.c_str());
  rmdir(folder.c_str());
}

// Runs body with standard input (fd 0) or output (fd 1) redirected to path.
template <typename Body>
void WithDescriptor(int fd, const std::string& path, int flags, Body body) {
  // The duplicate keeps the original stream reachable while fd points at the file. body must flush
  // whatever it buffers before it returns, or those bytes land on the restored stream, and it must
  // not throw, since the restore is plain code after the call.
  const int saved = dup(fd);
  const int file = open(path.c_str(), flags, 0600);
  // A fatal assertion returns from this helper alone, so on failure body does not run and the
  // calling test goes on. Callers therefore start with a failed result that their own check will
  // catch.
  ASSERT_GE(file, 0);
  dup2(file, fd);
  // After dup2, fd refers to the open file by itself, so the first descriptor can go. The read or
  // write position starts at the beginning of the file.
  close(file);
  body();
  dup2(saved, fd);
  close(saved);
}

// Standard input carries any layout, those that need seeking included.
TEST(AudioFile, StandardInput) {
  const std::string flac = TempPath("stdin.flac");
  const std::vector<int64_t> values = GridValues(16, 32);
  std::vector<int> words;
  for (int64_t v : values) words.push_back(static_cast<int>(static_cast<uint32_t>(v) << 16));
  ASSERT_TRUE(WriteWithLibrary(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, words));
  // Starts as an error so that the check below fails if the redirection never ran the lambda.
  trivox::Result<trivox::Audio> audio = trivox::Error{};
  WithDescriptor(STDIN_FILENO, flac, O_RDONLY, [&] { audio = trivox::ReadAudio("-"); });
  ASSERT_TRUE(audio.ok()) << audio.error().message;
  ASSERT_EQ(audio.value().samples.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(audio.value().samples[i], values[i] / 32768.0);

  // The same result variable is reused, so the earlier success has to be replaced by a refusal,
  // and the message says "standard input" where a file's path would stand.
  const std::string empty = TempPath("stdin_empty");
  WriteFile(empty, "");
  WithDescriptor(STDIN_FILENO, empty, O_RDONLY, [&] { audio = trivox::ReadAudio("-"); });
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().message, "standard input: is empty");
  std::remove(flac.c_str());
  std::remove(empty.c_str());
}

// Values around every clipping and truncation edge, NaN, and large magnitudes.
std::vector<double> EdgeSamples() {
  // 0.99999 tells truncation from rounding: times 32767 it is 32766.67, stored as 32766 and not
  // 32767. 1.0 and -1.0 scale to values inside the 16-bit range, while 2.5e10 and -1e300 are too
  // large even for a 32-bit integer, so clipping has to come before the conversion.
  return {0.0,
          0.5,
          -0.5,
          1.0,
          -1.0,
          1.0 + 1e-9,
          -1.0 - 0.5 / 32767.0,
          -1.00004,
          1.2,
          -3.0,
          2.5e10,
          -1e300,
          0.99999,
          -0.99999,
          1e-6,
          -1e-6,
          std::numeric_limits<double>::quiet_NaN(),
          0.25};
}

// 16-bit output: the same bytes as the positional writer, header included.
TEST(AudioFile, Write16MatchesThePositionalWriter) {
  const std::vector<double> y = EdgeSamples();
  const std::string ours = TempPath("w16_ours.wav");
  const std::string plain = TempPath("w16_plain.wav");
  trivox::Result<trivox::AudioWriteReport> report = trivox::WriteAudio(ours, y, FS);
  ASSERT_TRUE(report.ok()) << report.error().message;
  FILE* f = std::fopen(plain.c_str(), "wb");
  ASSERT_TRUE(WriteWav(y.data(), static_cast<int>(y.size()), FS, f));
  EXPECT_EQ(ReadFile(ours), ReadFile(plain));
  // Beyond [-32768, 32767] after scaling by 32767: 1.2, -3, 2.5e10, -1e300, -1.00004
  // and 1 + 1e-9 (32767.00003); -1 - 0.5/32767 (-32767.5) stays inside.
  EXPECT_EQ(report.value().clipped_samples, 6);
  // The peak is the largest magnitude before clipping, here from -1e300, and the NaN in the list
  // does not disturb it.
  EXPECT_EQ(report.value().peak, 1e300);
  std::remove(ours.c_str());
  std::remove(plain.c_str());
}

// Reads the stored values of a mono file as left-justified integers or floats.
std::vector<int> ReadIntegers(const std::string& path) {
  // The library wants the format field at zero when opening for reading and fills in the rest,
  // including the frame count used to size the vector.
  SF_INFO info = {};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<int> v(static_cast<size_t>(info.frames));
  if (f != nullptr) {
    sf_read_int(f, v.data(), info.frames);
    sf_close(f);
  }
  return v;
}

TEST(AudioFile, Write24TruncatesAndClipsOnItsScale) {
  const std::vector<double> y = EdgeSamples();
  const std::string path = TempPath("w24.wav");
  trivox::AudioWriteOptions options;
  options.format = trivox::SampleFormat::kPcm24;
  trivox::Result<trivox::AudioWriteReport> report = trivox::WriteAudio(path, y, FS, options);
  ASSERT_TRUE(report.ok()) << report.error().message;
  const std::vector<int> stored = ReadIntegers(path);
  ASSERT_EQ(stored.size(), y.size());
  int64_t clipped = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    // Mirrors the writer's rule in plain form: NaN counts as zero, the scale is 2^23 - 1, and the
    // value is limited as a double before the cast, which truncates towards zero. So -1e-6 scales
    // to -8.39 and is stored as -8.
    const double scaled = std::isnan(y[i]) ? 0.0 : y[i] * 8388607.0;
    int64_t expected = static_cast<int64_t>(std::fmin(std::fmax(scaled, -8388608.0), 8388607.0));
    if (scaled > 8388607.0 || scaled < -8388608.0) ++clipped;
    // The 24-bit value sits in the top of the 32-bit word with its low 8 bits zero, so dividing by
    // 256 is exact for negative values too.
    EXPECT_EQ(stored[i] / 256, expected) << "sample " << i << " = " << y[i];
  }
  EXPECT_EQ(report.value().clipped_samples, clipped);
  // Pins the count by hand, since a mistake in the loop's own limits would otherwise go unnoticed.
  // The sample that 16 bits let through scales to about -8388735, below -8388608.
  EXPECT_EQ(clipped, 7);  // -1 - 0.5/32767 is beyond the 24-bit range too
  std::remove(path.c_str());
}

// Float output keeps every sample, peaks above full scale included, and the
// gain multiplies before the conversion; two writes give the same bytes.
TEST(AudioFile, WriteFloatKeepsPeaksAndAppliesGain) {
  const std::vector<double> y = {0.5, 1.75, -3.5, 1e-3, 0.0};
  const std::string path = TempPath("wf.wav");
  trivox::AudioWriteOptions options;
  options.format = trivox::SampleFormat::kFloat32;
  trivox::Result<trivox::AudioWriteReport> report = trivox::WriteAudio(path, y, FS, options);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report.value().clipped_samples, 0);
  EXPECT_EQ(report.value().peak, 3.5);
  trivox::Result<trivox::Audio> back = trivox::ReadAudio(path);
  ASSERT_TRUE(back.ok()) << back.error().message;
  ASSERT_EQ(back.value().samples.size(), y.size());
  // Expected values pass through float because 1e-3 has no exact float form; the file holds the
  // nearest one.
  for (size_t i = 0; i < y.size(); ++i)
    EXPECT_EQ(back.value().samples[i], static_cast<double>(static_cast<float>(y[i])));
  const std::string first = ReadFile(path);
  // Writes over the file just read, so this also covers replacing an existing target.
  ASSERT_TRUE(trivox::WriteAudio(path, y, FS, options).ok());
  EXPECT_EQ(ReadFile(path), first);

  options.gain_db = -6.0;
  report = trivox::WriteAudio(path, y, FS, options);
  ASSERT_TRUE(report.ok());
  // -6 dB is a factor of about 0.5012, so the reported peak falls from 3.5 to about 1.754: the
  // peak is measured after the gain. The samples below are multiplied as doubles and rounded to
  // float once, and rounding before the gain could differ in the last bit.
  const double gain = std::pow(10.0, -6.0 / 20.0);
  EXPECT_EQ(report.value().peak, 3.5 * gain);
  back = trivox::ReadAudio(path);
  ASSERT_TRUE(back.ok());
  for (size_t i = 0; i < y.size(); ++i)
    EXPECT_EQ(back.value().samples[i], static_cast<double>(static_cast<float>(y[i] * gain)));
  std::remove(path.c_str());
}

// Standard output and a named pipe cannot seek back to the header: both get
// the bytes of a write to a regular file.
TEST(AudioFile, WriteToPipes) {
  const std::vector<double> y = {0.1, -0.2, 0.3};
  const std::string captured = TempPath("stdout.wav");
  const std::string direct = TempPath("direct.wav");
  ASSERT_TRUE(trivox::WriteAudio(direct, y, FS).ok());
  // As in the standard input test, the starting error makes a redirection that did not run count
  // as a failure.
  trivox::Result<trivox::AudioWriteReport> report = trivox::Error{};
  WithDescriptor(STDOUT_FILENO, captured, O_WRONLY | O_CREAT | O_TRUNC,
                 [&] { report = trivox::WriteAudio("-", y, FS); });
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(ReadFile(captured), ReadFile(direct));

  const std::string fifo = TempPath("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // The reader must be running before the write, because opening a pipe for writing waits until
  // someone opens it for reading. ReadFile then sees the end of the file when the writer closes
  // its side.
  std::thread reader([&] { received = ReadFile(fifo); });
  report = trivox::WriteAudio(fifo, y, FS);
  // Joining first makes sure received is complete and no longer being changed by the other thread
  // when it is compared.
  reader.join();
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(received, ReadFile(direct));
  for (const std::string& p : {captured, direct, fifo}) std::remove(p.c_str());
}

// A refused write creates nothing and keeps the file that was there.
TEST(AudioFile, WriteRefusalsLeaveTheTargetAlone) {
  const std::string existing = TempPath("keep.wav");
  WriteFile(existing, "old contents");
  const std::vector<double> y = {0.1, 0.2};
  struct Case {
    std::string path;
    // A view, not a copy, so y has to outlive the cases.
    std::span<const double> samples;
    trivox::AudioWriteOptions options;
    std::string message;
  };
  trivox::AudioWriteOptions bad_gain;
  bad_gain.gain_db = std::numeric_limits<double>::infinity();
  // Never read: the size alone is refused.
  const std::span<const double> too_long(y.data(), size_t{1} << 31);
  // At two bytes a sample, 2^31 samples take 4294967296 bytes, one more than a 32-bit WAV size
  // field can hold.
  const Case cases[] = {
      {existing, {}, {}, existing + ": no samples to write"},
      {existing, y, bad_gain, existing + ": the gain is not a finite number"},
      {existing, too_long, {}, existing + ": too long for a WAV file (4 GiB at most)"},
  };
  for (const Case& c : cases) {
    trivox::Result<trivox::AudioWriteReport> report =
        trivox::WriteAudio(c.path, c.samples, FS, c.options);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().message, c.message);
    // Checked after each case, so a refusal that first truncated the target would be caught where
    // it happened.
    EXPECT_EQ(ReadFile(existing), "old contents");
  }
  const std::string missing = TempPath("no_such_folder") + "/out.wav";
  trivox::Result<trivox::AudioWriteReport> report = trivox::WriteAudio(missing, y, FS);
  ASSERT_FALSE(report.ok());
  // Only the path prefix is compared; the rest of the message is left open.
  EXPECT_EQ(report.error().message.rfind(missing + ": ", 0), 0u) << report.error().message;
  std::remove(existing.c_str());
}

// Runs of any lengths write the file WriteAudio writes from them all, and
// report the same clipping and peak.
TEST(AudioFile, StreamedWritesAreTheWholeWrite) {
  // Together with the sine below this makes 40018 samples. The extreme values sit at the front, so
  // the runs split them: the first is written alone and the others follow in a later run.
  std::vector<double> y = EdgeSamples();
  for (int i = 0; i < 40000; ++i) y.push_back(0.9 * std::sin(0.01 * i));  // more than a block
  struct Case {
    trivox::SampleFormat format;
    double gain_db;
  };
  // With 6 dB of gain, a factor of about 1.995, the 0.9 sine peaks near 1.8 and clips throughout,
  // so the last case needs the clip count to add up across many runs.
  const Case cases[] = {{trivox::SampleFormat::kPcm16, 0.0},
                        {trivox::SampleFormat::kPcm24, 0.0},
                        {trivox::SampleFormat::kFloat32, 0.0},
                        {trivox::SampleFormat::kPcm16, 6.0}};
  // These sum to 36387, leaving 3631 samples for the final Append. The run of 0 checks that an
  // empty Append succeeds and changes nothing.
  const size_t runs[] = {1, 0, 16383, 3, 20000};  // then the rest
  const std::string whole = TempPath("stream_whole.wav");
  const std::string streamed = TempPath("stream_runs.wav");
  for (const Case& c : cases) {
    // Removes the result of the previous case, without which the check that nothing is in place
    // before Finish would find the old file.
    std::remove(streamed.c_str());
    trivox::AudioWriteOptions options;
    options.format = c.format;
    options.gain_db = c.gain_db;
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.format) << ", " << c.gain_db << " dB");
    trivox::Result<trivox::AudioWriteReport> expected = trivox::WriteAudio(whole, y, FS, options);
    ASSERT_TRUE(expected.ok()) << expected.error().message;
    // The total is announced up front, and the stream holds the caller to it: Append refuses more
    // and Finish refuses fewer.
    trivox::Result<trivox::AudioFileStream> stream =
        trivox::AudioFileStream::Create(streamed, static_cast<int64_t>(y.size()), FS, options);
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    size_t at = 0;
    for (size_t run : runs) {
      ASSERT_TRUE(stream.value().Append(std::span<const double>(y.data() + at, run)).ok());
      at += run;
    }
    ASSERT_TRUE(stream.value().Append(std::span<const double>(y.data() + at, y.size() - at)).ok());
    // All samples have been handed over by now, so it is Finish, not the last Append, that makes
    // the file appear under its name.
    EXPECT_EQ(access(streamed.c_str(), F_OK), -1) << "in place before Finish";
    trivox::Result<trivox::AudioWriteReport> report = stream.value().Finish();
    ASSERT_TRUE(report.ok()) << report.error().message;
    // Compared as a plain condition so that a mismatch does not print two binary files of 80 kB or
    // more.
    EXPECT_TRUE(ReadFile(streamed) == ReadFile(whole));
    // Both totals must be carried from one Append to the next; figures from the last run alone
    // would miss the extreme values at the start.
    EXPECT_EQ(report.value().clipped_samples, expected.value().clipped_samples);
    EXPECT_EQ(report.value().peak, expected.value().peak);
  }
  std::remove(whole.c_str());
  std::remove(streamed.c_str());
}

// A stream that is refused, left short, overfilled or dropped leaves the
// target as it was, and no temporary beside it.
TEST(AudioFile, StreamedWriteRefusalsLeaveTheTargetAlone) {
  const std::string existing = TempPath("stream_keep.wav");
  WriteFile(existing, "old contents");
  const std::vector<double> y = {0.1, 0.2, 0.3};
  // Looks in the folder anew at each call, so it can be asked both while a stream is open and
  // after it is gone.
  const auto temporaries = [&] { return test_signals::TemporariesBeside(existing); };

  trivox::Result<trivox::AudioFileStream> to_stdout = trivox::AudioFileStream::Create("-", 3, FS);
  ASSERT_FALSE(to_stdout.ok());
  EXPECT_EQ(to_stdout.error().message, "standard output: cannot be written a run at a time");
  // An announced length of zero is refused by Create itself, with the same words WriteAudio uses
  // for an empty span.
  trivox::Result<trivox::AudioFileStream> empty = trivox::AudioFileStream::Create(existing, 0, FS);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, existing + ": no samples to write");

  {
    trivox::Result<trivox::AudioFileStream> short_stream =
        trivox::AudioFileStream::Create(existing, 3, FS);
    ASSERT_TRUE(short_stream.ok());
    ASSERT_TRUE(short_stream.value().Append(std::span<const double>(y.data(), 2)).ok());
    // Two of three announced samples were appended without complaint; the shortfall can be known
    // only at Finish.
    trivox::Result<trivox::AudioWriteReport> report = short_stream.value().Finish();
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().message, existing + ": fewer samples than announced");
  }
  {
    trivox::Result<trivox::AudioFileStream> long_stream =
        trivox::AudioFileStream::Create(existing, 2, FS);
    ASSERT_TRUE(long_stream.ok());
    // An excess is reported by the Append that brings it, without waiting for Finish.
    const trivox::Status appended = long_stream.value().Append(y);
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error().message, existing + ": more samples than announced");
  }
  {
    trivox::Result<trivox::AudioFileStream> dropped =
        trivox::AudioFileStream::Create(existing, 3, FS);
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(dropped.value().Append(y).ok());
    // One temporary shows that the samples went beside the target and that the two streams before
    // left nothing behind. It also proves the helper can see such a file, which gives the empty
    // check at the end its meaning.
    EXPECT_EQ(temporaries().size(), 1u);
  }  // never finished
  // Runs after the inner blocks have closed, since cleaning up an unfinished stream is left to its
  // destructor.
  EXPECT_EQ(ReadFile(existing), "old contents");
  EXPECT_TRUE(temporaries().empty());
  std::remove(existing.c_str());
}

}  // namespace
