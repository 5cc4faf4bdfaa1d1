// The subcommands' audio input on arbitrary file contents (any format the
// reader detects: WAV in every layout, FLAC, Ogg, AIFF). The first byte picks
// how several channels become one; the rest is the file. The reader either
// refuses with a message or gives one channel of finite samples at a positive
// rate.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "trivox/audio_file.h"

namespace {

constexpr int CHANNEL_CHOICES = 4;  // channels 0..3 may be picked

trivox::ChannelChoice ChoiceOf(uint8_t byte) {
  trivox::ChannelChoice choice;
  switch (byte % 3) {
    case 0:
      break;  // none: a file of several channels must be refused
    case 1:
      choice.mix = true;
      break;
    default:
      choice.channel = (byte / 3) % CHANNEL_CHOICES;
  }
  return choice;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::MemoryFile file("audio_file_input");
  fuzz_support::ByteReader in(data, size);
  const trivox::ChannelChoice choice = ChoiceOf(in.Byte());
  file.Replace(in.rest(), in.rest_size());
  const trivox::Result<trivox::Audio> audio = trivox::ReadAudio(file.path(), choice);
  if (!audio.ok()) {
    FUZZ_CHECK(!audio.error().message.empty());
    FUZZ_CHECK(audio.error().message.find('\n') == std::string::npos);
    return 0;
  }
  const trivox::Audio& a = audio.value();
  FUZZ_CHECK(a.sample_rate > 0);
  FUZZ_CHECK(!a.samples.empty());
  FUZZ_CHECK(a.channels_in_file >= 1);
  FUZZ_CHECK(a.channels_in_file == 1 || choice.mix || choice.channel >= 0);
  FUZZ_CHECK(choice.channel < a.channels_in_file);
  FUZZ_CHECK(
      std::all_of(a.samples.begin(), a.samples.end(), [](double v) { return std::isfinite(v); }));
  return 0;
}
