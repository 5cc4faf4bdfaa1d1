#include "trivox/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "common/memory_pages.h"
#include "trivox/detail/output_file.h"
#include "trivox/trivox.h"
#include "wav_io/wav_writer.h"

namespace trivox {
namespace {

constexpr int64_t MAX_FRAMES = INT32_MAX;          // the stages index samples with int
constexpr sf_count_t READ_BLOCK_FRAMES = 16384;    // frames decoded per call
constexpr sf_count_t WRITE_BLOCK_SAMPLES = 16384;  // samples converted per call
constexpr size_t STDIN_CHUNK_BYTES = 1 << 16;
// Integer PCM reads as left-justified 32-bit words: v / 2^31 is the value on
// the [-1, 1) scale for every width (v / 32768 for 16 bits), exactly.
constexpr double INT_READ_SCALE = 1.0 / 2147483648.0;
constexpr double PCM16_SCALE = 32767.0;
constexpr double PCM24_SCALE = 8388607.0;
constexpr double PCM24_MAX = 8388607.0;
constexpr double PCM24_MIN = -8388608.0;
constexpr uint64_t MAX_WAV_BYTES = UINT32_MAX;  // the RIFF size fields are 32-bit
constexpr uint64_t WAV_HEADER_ALLOWANCE = 128;  // header bytes before the samples, at most

// The audio library's own text, kept to one line.
std::string LibraryText(const char* text) {
  std::string line = text == nullptr ? "unknown error" : text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

Error Refuse(ErrorCode code, const std::string& path, const std::string& reason) {
  return Error{code, (path == "-" ? std::string("standard input") : path) + ": " + reason};
}

// Bytes in memory seen by the library as a seekable file: standard input is
// read whole first, so every format reads from a pipe as from a file.
struct MemoryFile {
  std::vector<unsigned char> bytes;
  sf_count_t position = 0;
};

sf_count_t MemoryLength(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}

sf_count_t MemorySeek(sf_count_t offset, int whence, void* user) {
  MemoryFile* m = static_cast<MemoryFile*>(user);
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = m->position;
  if (whence == SEEK_END) base = static_cast<sf_count_t>(m->bytes.size());
  const sf_count_t target = base + offset;
  if (target < 0) return -1;
  m->position = target;
  return m->position;
}

sf_count_t MemoryRead(void* destination, sf_count_t count, void* user) {
  MemoryFile* m = static_cast<MemoryFile*>(user);
  const sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
  if (m->position >= size || count <= 0) return 0;
  const sf_count_t n = std::min(count, size - m->position);
  std::memcpy(destination, m->bytes.data() + m->position, static_cast<size_t>(n));
  m->position += n;
  return n;
}

sf_count_t MemoryWrite(const void* source, sf_count_t count, void* user) {
  MemoryFile* m = static_cast<MemoryFile*>(user);
  if (count <= 0) return 0;
  const size_t end = static_cast<size_t>(m->position + count);
  if (end > m->bytes.size()) m->bytes.resize(end);
  std::memcpy(m->bytes.data() + m->position, source, static_cast<size_t>(count));
  m->position += count;
  return count;
}

sf_count_t MemoryTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

SF_VIRTUAL_IO MemoryIo() {
  SF_VIRTUAL_IO io;
  io.get_filelen = MemoryLength;
  io.seek = MemorySeek;
  io.read = MemoryRead;
  io.write = MemoryWrite;
  io.tell = MemoryTell;
  return io;
}

bool ReadAllOfStandardInput(std::vector<unsigned char>* bytes) {
  unsigned char chunk[STDIN_CHUNK_BYTES];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
}

bool IsFloatEncoding(int subformat) {
  switch (subformat) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
      return true;
    default:
      return false;
  }
}

std::string Describe(int format) {
  SF_FORMAT_INFO major = {};
  major.format = format & SF_FORMAT_TYPEMASK;
  SF_FORMAT_INFO minor = {};
  minor.format = format & SF_FORMAT_SUBMASK;
  std::string text;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name)
    text = major.name;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &minor, sizeof minor) == 0 && minor.name)
    text += (text.empty() ? "" : ", ") + std::string(minor.name);
  return text.empty() ? "unknown" : text;
}

// Opens path for reading by descriptor after checking it is a regular file,
// so a FIFO or a folder is refused instead of blocking or failing obscurely.
Result<int> OpenRegularFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return Refuse(ErrorCode::kIoError, path,
                  std::string("cannot be opened (") + std::strerror(errno) + ")");
  struct stat s;
  if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
    const bool folder = S_ISDIR(s.st_mode);
    close(fd);
    return Refuse(ErrorCode::kInvalidInput, path,
                  folder ? "is a folder, not an audio file"
                         : "is not a regular file (pipes: use - and standard input)");
  }
  if (s.st_size == 0) {
    close(fd);
    return Refuse(ErrorCode::kInvalidInput, path, "is empty");
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

class SoundFile {
 public:
  explicit SoundFile(SNDFILE* file) : file_(file) {}
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
  SoundFile(SoundFile&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
  SoundFile& operator=(SoundFile&& other) noexcept {
    if (this != &other) {
      Close();
      file_ = other.file_;
      other.file_ = nullptr;
    }
    return *this;
  }
  ~SoundFile() {
    if (file_ != nullptr) sf_close(file_);
  }
  SNDFILE* get() const { return file_; }
  // Closes and reports whether the close succeeded.
  bool Close() {
    const int status = file_ == nullptr ? 0 : sf_close(file_);
    file_ = nullptr;
    return status == 0;
  }

 private:
  SNDFILE* file_;
};

// The checks after the last frame is decoded: the library's error, an empty
// file; a grown buffer gives back what it holds beyond the samples.
Status FinishDecoding(SNDFILE* file, const std::string& path, std::vector<double>* samples) {
  if (sf_error(file) != SF_ERR_NO_ERROR)
    return Refuse(ErrorCode::kInvalidInput, path,
                  "damaged audio data (" + LibraryText(sf_strerror(file)) + ")");
  if (samples->empty()) return Refuse(ErrorCode::kInvalidInput, path, "no audio frames");
  // A grown buffer can hold up to twice what was read; the copy keeps only that.
  if (samples->capacity() > samples->size() + samples->size() / 4) samples->shrink_to_fit();
  return Status();
}

// Bytes a frame takes at least in an uncompressed encoding, 0 for the others.
int64_t UncompressedFrameBytes(const SF_INFO& info) {
  int sample_bytes = 0;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      sample_bytes = 1;
      break;
    case SF_FORMAT_PCM_16:
      sample_bytes = 2;
      break;
    case SF_FORMAT_PCM_24:
      sample_bytes = 3;
      break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      sample_bytes = 4;
      break;
    case SF_FORMAT_DOUBLE:
      sample_bytes = 8;
      break;
    default:
      break;
  }
  return int64_t{sample_bytes} * info.channels;
}

// The 16-bit integers of a little-endian PCM WAV file as they are stored:
// taken straight from the file's bytes, the samples skip the library's
// conversion to wider integers. True for a WAV layout whose raw bytes are
// 16-bit little-endian (a compressed container's raw bytes are not samples).
bool RawBytesAreLittle16(SNDFILE* file, const SF_INFO& info) {
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) return false;
  if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) return false;
  if constexpr (std::endian::native != std::endian::little) return false;
  return sf_command(file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_FALSE;
}

// Decodes up to `frames` frames of a file RawBytesAreLittle16 accepts into
// samples (reserved for them), one channel, as DecodeFrames does: v / 32768 is
// the value the library's 32-bit words give, exactly.
void DecodeLittle16Frames(SNDFILE* file, int channels, int channel, int64_t frames,
                          std::vector<double>* samples) {
  constexpr double PCM16_READ_SCALE = 1.0 / 32768.0;
  const size_t frame_bytes = 2 * static_cast<size_t>(channels);
  std::vector<unsigned char> block(static_cast<size_t>(READ_BLOCK_FRAMES) * frame_bytes);
  const size_t offset = 2 * static_cast<size_t>(channel);
  while (static_cast<int64_t>(samples->size()) < frames) {
    const int64_t wanted =
        std::min<int64_t>(READ_BLOCK_FRAMES, frames - static_cast<int64_t>(samples->size()));
    const sf_count_t got_bytes =
        sf_read_raw(file, block.data(), static_cast<sf_count_t>(wanted * frame_bytes));
    const size_t got = got_bytes > 0 ? static_cast<size_t>(got_bytes) / frame_bytes : 0;
    if (got == 0) break;
    const size_t first = samples->size();
    samples->resize(first + got);
    double* out = samples->data() + first;
    const unsigned char* in = block.data() + offset;
    for (size_t frame = 0; frame < got; ++frame) {
      const unsigned char* b = in + frame * frame_bytes;
      const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
      out[frame] = v * PCM16_READ_SCALE;
    }
  }
}

// Maps in the small pages of [data, data + bytes) at once, for an array about
// to be written whole: one call instead of a fault per 4 KB page, each of which
// costs a trap (in a virtual machine, a dear one). The whole 2 MB pages inside,
// which AdviseHugePages marks, take one fault each and are left to the writes.
// Contents unchanged; where the kernel lacks the call, the writes fault the
// pages in as before.
void PopulateSmallPagesForWriting(void* data, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t HUGE_PAGE_BYTES = uintptr_t{2} << 20;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / page * page;
  if (end <= begin) return;
  const auto populate = [](uintptr_t from, uintptr_t to) {
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  };
  const uintptr_t huge_begin = (begin + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  const uintptr_t huge_end = end / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  if (huge_end <= huge_begin) {
    populate(begin, end);
    return;
  }
  populate(begin, huge_begin);
  populate(huge_end, end);
#else
  (void)data;
  (void)bytes;
#endif
}

// Decodes every frame into one channel, as `choice` selects.
Status DecodeFrames(SNDFILE* file, const SF_INFO& info, const std::string& path,
                    const ChannelChoice& choice, int64_t source_bytes,
                    std::vector<double>* samples) {
  const int channels = info.channels;
  const bool floating = IsFloatEncoding(info.format & SF_FORMAT_SUBMASK);
  // The header's count sizes the samples at once when the source's size
  // vouches for it (an uncompressed encoding stores every frame), so a long
  // file is not copied from one growing buffer to the next at twice its size.
  // Otherwise it only sizes the first reservation, and the data decides.
  const int64_t hint = info.frames > 0 && info.frames < MAX_FRAMES ? info.frames : 0;
  const int64_t frame_bytes = UncompressedFrameBytes(info);
  const bool vouched = frame_bytes > 0 && hint <= source_bytes / frame_bytes;
  samples->reserve(
      static_cast<size_t>(vouched ? hint : std::min<int64_t>(hint, READ_BLOCK_FRAMES * 64)));
  if (vouched) {
    AdviseHugePages(samples->data(), samples->capacity() * sizeof(double));
    PopulateSmallPagesForWriting(samples->data(), samples->capacity() * sizeof(double));
  }
  if (vouched && !(choice.mix && channels > 1) && RawBytesAreLittle16(file, info)) {
    DecodeLittle16Frames(file, channels, channels > 1 ? choice.channel : 0, hint, samples);
    return FinishDecoding(file, path, samples);
  }
  std::vector<double> block_float;
  std::vector<int> block_int;
  const size_t block_values =
      static_cast<size_t>(READ_BLOCK_FRAMES) * static_cast<size_t>(channels);
  if (floating)
    block_float.resize(block_values);
  else
    block_int.resize(block_values);
  for (;;) {
    const sf_count_t got = floating ? sf_readf_double(file, block_float.data(), READ_BLOCK_FRAMES)
                                    : sf_readf_int(file, block_int.data(), READ_BLOCK_FRAMES);
    if (got <= 0) break;
    if (static_cast<int64_t>(samples->size()) + got > MAX_FRAMES)
      return Refuse(ErrorCode::kTooLong, path,
                    "more than 2147483647 frames; trivox reads at most that many");
    if (!floating && !(choice.mix && channels > 1)) {
      // Scaled integers are always finite: one channel goes straight across.
      const size_t channel = static_cast<size_t>(channels > 1 ? choice.channel : 0);
      const size_t stride = static_cast<size_t>(channels);
      const size_t first = samples->size();
      samples->resize(first + static_cast<size_t>(got));
      double* out = samples->data() + first;
      for (size_t frame = 0; frame < static_cast<size_t>(got); ++frame)
        out[frame] = block_int[frame * stride + channel] * INT_READ_SCALE;
      continue;
    }
    for (sf_count_t frame = 0; frame < got; ++frame) {
      const size_t base = static_cast<size_t>(frame) * static_cast<size_t>(channels);
      auto value = [&](int c) {
        return floating ? block_float[base + c] : block_int[base + c] * INT_READ_SCALE;
      };
      double v;
      if (choice.mix && channels > 1) {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) sum += value(c);
        v = sum / channels;
      } else {
        v = value(channels > 1 ? choice.channel : 0);
      }
      if (!std::isfinite(v)) {
        char where[96];
        std::snprintf(where, sizeof where, "a sample that is not a finite number (frame %lld)",
                      static_cast<long long>(samples->size()));
        return Refuse(ErrorCode::kInvalidInput, path, where);
      }
      samples->push_back(v);
    }
  }
  return FinishDecoding(file, path, samples);
}

Result<Audio> ReadOpened(SNDFILE* file, const SF_INFO& info, int64_t source_bytes,
                         const std::string& path, const ChannelChoice& choice,
                         const AudioHeaderCheck& check) {
  if (info.samplerate < kMinSampleRate || info.samplerate > kMaxSampleRate) {
    char reason[128];
    std::snprintf(reason, sizeof reason, "sampling rate %d Hz; trivox serves %d to %d Hz",
                  info.samplerate, kMinSampleRate, kMaxSampleRate);
    return Refuse(ErrorCode::kInvalidInput, path, reason);
  }
  if (info.channels < 1) return Refuse(ErrorCode::kInvalidInput, path, "no channels");
  if (info.frames > MAX_FRAMES && info.frames != SF_COUNT_MAX)
    return Refuse(ErrorCode::kTooLong, path,
                  "more than 2147483647 frames; trivox reads at most that many");
  if (info.channels > 1 && !choice.mix && choice.channel < 0)
    return Refuse(ErrorCode::kInvalidInput, path,
                  std::to_string(info.channels) +
                      " channels; trivox analyses one channel (use --channel N or --mix)");
  if (choice.channel >= info.channels && !choice.mix)
    return Refuse(ErrorCode::kInvalidInput, path,
                  "no channel " + std::to_string(choice.channel + 1) + " (the file has " +
                      std::to_string(info.channels) +
                      (info.channels == 1 ? " channel)" : " channels)"));
  if (check) {
    const int64_t declared = info.frames > 0 && info.frames <= MAX_FRAMES ? info.frames : 0;
    if (Status accepted = check(declared, info.samplerate); !accepted.ok()) return accepted.error();
  }
  Audio audio;
  audio.sample_rate = info.samplerate;
  audio.channels_in_file = info.channels;
  audio.format = Describe(info.format);
  const Status decoded = DecodeFrames(file, info, path, choice, source_bytes, &audio.samples);
  if (!decoded.ok()) return decoded.error();
  return audio;
}

std::string OpenFailure() {
  return "not a readable audio file (" + LibraryText(sf_strerror(nullptr)) + ")";
}

}  // namespace

Result<Audio> ReadAudio(const std::string& path, const ChannelChoice& choice,
                        const AudioHeaderCheck& check) {
  if (choice.channel < -1)
    return Refuse(ErrorCode::kInvalidArgument, path, "channel numbers start at 1");
  try {
    SF_INFO info = {};
    if (path == "-") {
      MemoryFile memory;
      if (!ReadAllOfStandardInput(&memory.bytes))
        return Refuse(ErrorCode::kIoError, path,
                      std::string("cannot be read (") + std::strerror(errno) + ")");
      if (memory.bytes.empty()) return Refuse(ErrorCode::kInvalidInput, path, "is empty");
      SF_VIRTUAL_IO io = MemoryIo();
      SoundFile file(sf_open_virtual(&io, SFM_READ, &info, &memory));
      if (file.get() == nullptr) return Refuse(ErrorCode::kInvalidInput, path, OpenFailure());
      return ReadOpened(file.get(), info, static_cast<int64_t>(memory.bytes.size()), path, choice,
                        check);
    }
    Result<int> fd = OpenRegularFile(path);
    if (!fd.ok()) return fd.error();
    struct stat status;
    const int64_t source_bytes = fstat(fd.value(), &status) == 0 ? status.st_size : 0;
    SoundFile file(sf_open_fd(fd.value(), SFM_READ, &info, SF_TRUE));
    if (file.get() == nullptr) return Refuse(ErrorCode::kInvalidInput, path, OpenFailure());
    return ReadOpened(file.get(), info, source_bytes, path, choice, check);
  } catch (const std::bad_alloc&) {
    return Refuse(ErrorCode::kOutOfMemory, path, "not enough memory to read the samples");
  }
}

namespace {

struct Converted {
  int64_t clipped = 0;
  double peak = 0.0;
};

// Writes samples (times gain) through an open file in the chosen encoding:
// 16-bit as the plain WAV writer (value * 32767 truncated toward zero, clipped),
// 24-bit the same way on its own scale, float as is. NaN writes as 0.
bool WriteSamples(SNDFILE* file, std::span<const double> samples, double gain, SampleFormat format,
                  Converted* converted) {
  std::vector<short> block16;
  std::vector<int> block24;
  std::vector<float> block_float;
  const size_t block = static_cast<size_t>(WRITE_BLOCK_SAMPLES);
  for (size_t start = 0; start < samples.size(); start += block) {
    const size_t count = std::min(block, samples.size() - start);
    block16.resize(count);
    block24.resize(count);
    block_float.resize(count);
    for (size_t i = 0; i < count; ++i) {
      double v = samples[start + i] * gain;
      if (std::isnan(v)) v = 0.0;
      converted->peak = std::max(converted->peak, std::fabs(v));
      switch (format) {
        case SampleFormat::kPcm16: {
          const double scaled = v * PCM16_SCALE;
          if (scaled > PCM16_SCALE || scaled < -PCM16_SCALE - 1.0) ++converted->clipped;
          block16[i] = static_cast<short>(SampleTo16Bits(v));
          break;
        }
        case SampleFormat::kPcm24: {
          const double scaled = v * PCM24_SCALE;
          int q;
          if (scaled > PCM24_MAX) {
            q = static_cast<int>(PCM24_MAX);
            ++converted->clipped;
          } else if (scaled < PCM24_MIN) {
            q = static_cast<int>(PCM24_MIN);
            ++converted->clipped;
          } else {
            q = static_cast<int>(scaled);
          }
          // Left-justified in 32 bits, which the library stores as 24-bit.
          block24[i] = static_cast<int>(static_cast<unsigned>(q) << 8);
          break;
        }
        case SampleFormat::kFloat32: {
          // Finite doubles beyond the float range would become infinities.
          constexpr double FLOAT_MAX = std::numeric_limits<float>::max();
          block_float[i] = static_cast<float>(std::clamp(v, -FLOAT_MAX, FLOAT_MAX));
          break;
        }
      }
    }
    const sf_count_t n = static_cast<sf_count_t>(count);
    sf_count_t written = 0;
    if (format == SampleFormat::kPcm16) written = sf_write_short(file, block16.data(), n);
    if (format == SampleFormat::kPcm24) written = sf_write_int(file, block24.data(), n);
    if (format == SampleFormat::kFloat32) written = sf_write_float(file, block_float.data(), n);
    if (written != n) return false;
  }
  return true;
}

int SubformatOf(SampleFormat format) {
  switch (format) {
    case SampleFormat::kPcm16:
      return SF_FORMAT_PCM_16;
    case SampleFormat::kPcm24:
      return SF_FORMAT_PCM_24;
    case SampleFormat::kFloat32:
      return SF_FORMAT_FLOAT;
  }
  return SF_FORMAT_PCM_16;
}

int BytesPerSample(SampleFormat format) {
  return format == SampleFormat::kPcm16 ? 2 : format == SampleFormat::kPcm24 ? 3 : 4;
}

Error WriteRefusal(ErrorCode code, const std::string& path, const std::string& reason) {
  return Error{code, (path == "-" ? std::string("standard output") : path) + ": " + reason};
}

// A WAV writer without the PEAK chunk, whose time stamp would make two writes
// of the same samples differ.
SNDFILE* WithoutPeakChunk(SNDFILE* file) {
  if (file != nullptr) sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  return file;
}

// Builds the whole WAV file in memory, then writes it to fd: a WAV header holds
// the data size, and a pipe cannot seek back to fill it in.
Status EncodeAndSend(int fd, const std::string& path, SF_INFO info, std::span<const double> samples,
                     double gain, SampleFormat format, uint64_t data_bytes, Converted* converted) {
  MemoryFile memory;
  memory.bytes.reserve(static_cast<size_t>(data_bytes + WAV_HEADER_ALLOWANCE));
  SF_VIRTUAL_IO io = MemoryIo();
  SoundFile file(WithoutPeakChunk(sf_open_virtual(&io, SFM_WRITE, &info, &memory)));
  if (file.get() == nullptr)
    return WriteRefusal(ErrorCode::kIoError, path,
                        "cannot write WAV (" + LibraryText(sf_strerror(nullptr)) + ")");
  if (!WriteSamples(file.get(), samples, gain, format, converted) || !file.Close())
    return WriteRefusal(ErrorCode::kIoError, path, "cannot be written");
  size_t sent = 0;
  while (sent < memory.bytes.size()) {
    const ssize_t n = write(fd, memory.bytes.data() + sent, memory.bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return WriteRefusal(ErrorCode::kIoError, path,
                          std::string("cannot be written (") + std::strerror(errno) + ")");
    sent += static_cast<size_t>(n);
  }
  return Status();
}

// The refusals every write shares; fills the gain factor and the data size.
Status CheckWrite(const std::string& path, uint64_t sample_count, int sample_rate,
                  const AudioWriteOptions& options, double* gain, uint64_t* data_bytes) {
  if (sample_rate <= 0)
    return WriteRefusal(ErrorCode::kInvalidArgument, path, "sampling rate must be positive");
  if (!std::isfinite(options.gain_db))
    return WriteRefusal(ErrorCode::kInvalidArgument, path, "the gain is not a finite number");
  if (sample_count == 0)
    return WriteRefusal(ErrorCode::kInvalidArgument, path, "no samples to write");
  *data_bytes = sample_count * static_cast<uint64_t>(BytesPerSample(options.format));
  if (*data_bytes + WAV_HEADER_ALLOWANCE > MAX_WAV_BYTES)
    return WriteRefusal(ErrorCode::kTooLong, path, "too long for a WAV file (4 GiB at most)");
  // A gain of 0 dB multiplies by exactly 1, so the samples pass unchanged.
  *gain = options.gain_db == 0.0 ? 1.0 : std::pow(10.0, options.gain_db / 20.0);
  return Status();
}

SF_INFO WavInfo(int sample_rate, SampleFormat format) {
  SF_INFO info = {};
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SubformatOf(format);
  return info;
}

}  // namespace

Result<AudioWriteReport> WriteAudio(const std::string& path, std::span<const double> samples,
                                    int sample_rate, const AudioWriteOptions& options) {
  double gain = 1.0;
  uint64_t data_bytes = 0;
  if (Status checked = CheckWrite(path, samples.size(), sample_rate, options, &gain, &data_bytes);
      !checked.ok())
    return checked.error();
  SF_INFO info = WavInfo(sample_rate, options.format);
  Converted converted;
  try {
    if (path == "-") {
      const Status sent = EncodeAndSend(STDOUT_FILENO, path, info, samples, gain, options.format,
                                        data_bytes, &converted);
      if (!sent.ok()) return sent.error();
    } else {
      Result<detail::AtomicOutputFile> output = detail::AtomicOutputFile::Create(path);
      if (!output.ok()) return output.error();
      detail::AtomicOutputFile& target = output.value();
      FILE* stream = target.stream();
      if (stream == nullptr) return WriteRefusal(ErrorCode::kIoError, path, "cannot be created");
      // The library writes through its own descriptor of the temporary file; the
      // stream stays unused and is closed by Commit. A target that cannot seek
      // (a named pipe, written directly) gets the file built in memory.
      if (lseek(fileno(stream), 0, SEEK_CUR) < 0) {
        const Status sent = EncodeAndSend(fileno(stream), path, info, samples, gain, options.format,
                                          data_bytes, &converted);
        if (!sent.ok()) return sent.error();
        const Status committed = target.Commit();
        if (!committed.ok()) return committed.error();
        AudioWriteReport report;
        report.clipped_samples = converted.clipped;
        report.peak = converted.peak;
        return report;
      }
      SoundFile file(WithoutPeakChunk(sf_open_fd(fileno(stream), SFM_WRITE, &info, SF_FALSE)));
      if (file.get() == nullptr)
        return WriteRefusal(ErrorCode::kIoError, path,
                            "cannot write WAV (" + LibraryText(sf_strerror(nullptr)) + ")");
      if (!WriteSamples(file.get(), samples, gain, options.format, &converted) || !file.Close())
        return WriteRefusal(ErrorCode::kIoError, path,
                            std::string("cannot be written (") + std::strerror(errno) + ")");
      const Status committed = target.Commit();
      if (!committed.ok()) return committed.error();
    }
  } catch (const std::bad_alloc&) {
    return WriteRefusal(ErrorCode::kOutOfMemory, path, "not enough memory to write the samples");
  }
  AudioWriteReport report;
  report.clipped_samples = converted.clipped;
  report.peak = converted.peak;
  return report;
}

struct AudioFileStream::Open {
  std::string path;
  detail::AtomicOutputFile target;
  SoundFile file{nullptr};
  SampleFormat format = SampleFormat::kPcm16;
  double gain = 1.0;
  uint64_t expected = 0;
  uint64_t written = 0;
  Converted converted;
};

AudioFileStream::AudioFileStream() = default;
AudioFileStream::AudioFileStream(AudioFileStream&& other) noexcept = default;
AudioFileStream& AudioFileStream::operator=(AudioFileStream&& other) noexcept = default;
AudioFileStream::~AudioFileStream() {
  if (open_ == nullptr) return;
  open_->file.Close();
  open_->target.Discard();
}

Result<AudioFileStream> AudioFileStream::Create(const std::string& path, int64_t sample_count,
                                                int sample_rate, const AudioWriteOptions& options) {
  if (path == "-")
    return WriteRefusal(ErrorCode::kInvalidArgument, path, "cannot be written a run at a time");
  double gain = 1.0;
  uint64_t data_bytes = 0;
  if (Status checked = CheckWrite(path, static_cast<uint64_t>(std::max<int64_t>(sample_count, 0)),
                                  sample_rate, options, &gain, &data_bytes);
      !checked.ok())
    return checked.error();
  try {
    auto open = std::make_unique<Open>();
    open->path = path;
    open->format = options.format;
    open->gain = gain;
    open->expected = static_cast<uint64_t>(sample_count);
    Result<detail::AtomicOutputFile> output = detail::AtomicOutputFile::Create(path);
    if (!output.ok()) return output.error();
    open->target = std::move(output.value());
    FILE* stream = open->target.stream();
    if (stream == nullptr) return WriteRefusal(ErrorCode::kIoError, path, "cannot be created");
    if (lseek(fileno(stream), 0, SEEK_CUR) < 0) {
      open->target.Discard();
      return WriteRefusal(ErrorCode::kInvalidArgument, path, "cannot be written a run at a time");
    }
    SF_INFO info = WavInfo(sample_rate, options.format);
    // As WriteAudio: the library writes through its own use of the temporary's
    // descriptor, the header last, when the file is closed.
    open->file =
        SoundFile(WithoutPeakChunk(sf_open_fd(fileno(stream), SFM_WRITE, &info, SF_FALSE)));
    if (open->file.get() == nullptr) {
      open->target.Discard();
      return WriteRefusal(ErrorCode::kIoError, path,
                          "cannot write WAV (" + LibraryText(sf_strerror(nullptr)) + ")");
    }
    AudioFileStream stream_writer;
    stream_writer.open_ = std::move(open);
    return stream_writer;
  } catch (const std::bad_alloc&) {
    return WriteRefusal(ErrorCode::kOutOfMemory, path, "not enough memory to write the samples");
  }
}

Status AudioFileStream::Append(std::span<const double> samples) {
  if (open_ == nullptr) return Error{ErrorCode::kInvalidArgument, "the audio stream is closed"};
  Open& o = *open_;
  if (samples.size() > o.expected - o.written)
    return WriteRefusal(ErrorCode::kInvalidArgument, o.path, "more samples than announced");
  try {
    if (!WriteSamples(o.file.get(), samples, o.gain, o.format, &o.converted))
      return WriteRefusal(ErrorCode::kIoError, o.path,
                          std::string("cannot be written (") + std::strerror(errno) + ")");
  } catch (const std::bad_alloc&) {
    return WriteRefusal(ErrorCode::kOutOfMemory, o.path, "not enough memory to write the samples");
  }
  o.written += samples.size();
  // Start writing back what is written so far, so that the sync before the
  // file is put in place has little left to wait for. Only a hint: a
  // failure shows at that sync.
  sync_file_range(fileno(o.target.stream()), 0, 0, SYNC_FILE_RANGE_WRITE);
  return Status();
}

Result<AudioWriteReport> AudioFileStream::Finish() {
  if (open_ == nullptr) return Error{ErrorCode::kInvalidArgument, "the audio stream is closed"};
  const std::unique_ptr<Open> open = std::move(open_);
  if (open->written != open->expected) {
    open->file.Close();
    open->target.Discard();
    return WriteRefusal(ErrorCode::kInvalidArgument, open->path, "fewer samples than announced");
  }
  if (!open->file.Close()) {
    open->target.Discard();
    return WriteRefusal(ErrorCode::kIoError, open->path,
                        std::string("cannot be written (") + std::strerror(errno) + ")");
  }
  const Status committed = open->target.Commit();
  if (!committed.ok()) return committed.error();
  AudioWriteReport report;
  report.clipped_samples = open->converted.clipped;
  report.peak = open->converted.peak;
  return report;
}

}  // namespace trivox
