// FeatureFileWriter: a file written from blocks of rows is, byte for byte, the
// archive built here independently (and the one SaveFeatures writes), however
// the rows are split; each refusal ends the write with one message naming the
// file, keeps what was at the target and leaves no temporary and no open file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "feature_file/feature_fixture.h"
#include "feature_file/npz_builder.h"
#include "feature_file/temp_folder.h"
#include "support/test_signals.h"
#include "trivox/feature_file.h"

namespace {

using test_signals::TemporariesBeside;
using trivox::ErrorCode;
using trivox::FeatureFileLayout;
using trivox::FeatureFileLayoutOf;
using trivox::FeatureFileWriter;
using trivox::Features;
using trivox::FrameRows;
using trivox::Matrix;
using trivox::Source;
using trivox::Status;
using trivox_test::MakeFeatures;

constexpr int64_t FIXTURE_FRAMES = 23;

using trivox_test::ReadBytes;
using trivox_test::TempFolder;
using trivox_test::WriteBytes;

// What every descriptor of this process names, sorted: an unlinked temporary
// still open shows as "PATH (deleted)".
std::vector<std::string> OpenFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error) files.push_back(target.string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Frames first .. first + count - 1 of f; an empty block carries no arrays.
FrameRows RowsOf(const Features& f, int64_t first, int64_t count) {
  FrameRows rows;
  rows.first_frame = first;
  rows.frame_count = count;
  if (count == 0) return rows;
  rows.spectrogram = f.spectrogram.row(first);
  if (f.has_aperiodicity()) rows.aperiodicity = f.aperiodicity.row(first);
  if (f.has_excitation()) rows.excitation = f.excitation.row(first);
  if (!f.excitation_half.empty()) rows.excitation_half = f.excitation_half.data() + first;
  return rows;
}

Status WriteInBlocks(const Features& f, const std::string& path, const std::vector<int64_t>& blocks,
                     bool float32) {
  trivox::Result<FeatureFileWriter> writer =
      FeatureFileWriter::Create(path, FeatureFileLayoutOf(f), {.float32 = float32});
  if (!writer.ok()) return writer.error();
  int64_t first = 0;
  for (int64_t n : blocks) {
    if (Status s = writer.value().Append(RowsOf(f, first, n)); !s.ok()) return s;
    first += n;
  }
  return writer.value().Finish(f.time, f.f0, f.noise_state);
}

// The archive of f as trivox writes it, made here from text .npy headers and
// libzip's own buffer sources: the arrays in trivox's order, stored, dated 1980.
std::string ReferenceArchive(const Features& f, bool float32) {
  std::vector<trivox_test::NpzEntry> entries = trivox_test::EntriesOf(f);
  if (float32) {
    for (auto [name, m] : {std::pair<const char*, const Matrix*>{"spectrogram.npy", &f.spectrogram},
                           {"aperiodicity.npy", &f.aperiodicity},
                           {"excitation.npy", &f.excitation}}) {
      if (m->empty()) continue;
      // The fixture's values lie well inside float32's range: a plain cast rounds them.
      std::vector<float> narrowed(m->data(), m->data() + m->size());
      trivox_test::SetEntry(
          entries, name,
          trivox_test::NpyBytes(
              trivox_test::Dict("<f4", trivox_test::ShapeOf(m->rows(), m->columns())),
              trivox_test::Raw(narrowed.data(), narrowed.size())));
    }
  }
  return trivox_test::BuildZip(entries, /*fixed_date=*/true);
}

struct SourceCase {
  const char* what;
  Features features;
};

std::vector<SourceCase> SourceCases() {
  Features no_halves = MakeFeatures(FIXTURE_FRAMES, Source::kExcitation);
  no_halves.excitation_half.clear();
  return {{"both", MakeFeatures(FIXTURE_FRAMES, Source::kBoth)},
          {"excitation", MakeFeatures(FIXTURE_FRAMES, Source::kExcitation)},
          {"aperiodicity", MakeFeatures(FIXTURE_FRAMES, Source::kAperiodicity)},
          {"excitation without halves", no_halves}};
}

TEST(FeatureFileWriter, AnySplitOfTheRowsWritesTheReferenceBytes) {
  TempFolder folder;
  const std::vector<std::vector<int64_t>> splits = {
      {FIXTURE_FRAMES}, std::vector<int64_t>(FIXTURE_FRAMES, 1),
      {5, 5, 5, 5, 3},  {0, 11, 0, 12, 0},
      {22, 1},          {1, 22},
  };
  for (const SourceCase& c : SourceCases()) {
    for (bool float32 : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (float32 ? ", float32" : ", float64"));
      const std::string reference = ReferenceArchive(c.features, float32);
      const std::string saved = folder.File("saved.npz");
      ASSERT_TRUE(trivox::SaveFeatures(c.features, saved, {.float32 = float32}).ok());
      const std::string saved_bytes = ReadBytes(saved);
      EXPECT_TRUE(saved_bytes == reference) << "SaveFeatures wrote " << saved_bytes.size()
                                            << " bytes, the reference has " << reference.size();
      for (size_t i = 0; i < splits.size(); ++i) {
        const std::string path = folder.File("blocks.npz");
        const Status s = WriteInBlocks(c.features, path, splits[i], float32);
        ASSERT_TRUE(s.ok()) << "split " << i << ": " << s.error().message;
        const std::string bytes = ReadBytes(path);
        EXPECT_TRUE(bytes == reference) << "split " << i << " wrote " << bytes.size()
                                        << " bytes, the reference has " << reference.size();
      }
    }
  }
}

TEST(FeatureFileWriter, WritesToADeviceOrAPipe) {
  // Neither can take a rename or hold temporaries beside it: the rows wait in
  // the system's temporary folder and the archive goes straight to the target.
  const Features f = MakeFeatures(FIXTURE_FRAMES);
  const std::vector<int64_t> blocks = {10, 13};
  const std::vector<std::string> open_before = OpenFiles();
  const Status to_device = WriteInBlocks(f, "/dev/null", blocks, false);
  EXPECT_TRUE(to_device.ok()) << to_device.error().message;
  TempFolder folder;
  const std::string fifo = folder.File("pipe.npz");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = ReadBytes(fifo); });
  const Status to_pipe = WriteInBlocks(f, fifo, blocks, true);
  reader.join();
  ASSERT_TRUE(to_pipe.ok()) << to_pipe.error().message;
  EXPECT_TRUE(received == ReferenceArchive(f, true)) << received.size() << " bytes";
  EXPECT_EQ(OpenFiles(), open_before);
}

struct LayoutCase {
  const char* what;
  std::function<void(FeatureFileLayout&)> edit;
  ErrorCode code;
  const char* message;
};

TEST(FeatureFileWriter, RefusesALayoutOrATargetItCannotWrite) {
  TempFolder folder;
  const std::string path = folder.File("feats.npz");
  WriteBytes(path, "keep me");
  const FeatureFileLayout good = FeatureFileLayoutOf(MakeFeatures());
  const LayoutCase cases[] = {
      {"an FFT size the rate does not use", [](FeatureFileLayout& l) { l.fft_size = 512; },
       ErrorCode::kInvalidArgument, "fft_size: 512; sample_rate 16000 Hz needs 1024"},
      {"no frames", [](FeatureFileLayout& l) { l.frame_count = 0; }, ErrorCode::kInvalidArgument,
       "f0: no frames"},
      {"more frames than the stages index",
       [](FeatureFileLayout& l) { l.frame_count = int64_t{1} << 31; }, ErrorCode::kTooLong,
       "f0: 2147483648 frames; at most 2^31 - 1 are supported"},
      {"a decimation ratio beyond 12", [](FeatureFileLayout& l) { l.f0_decimation_used = 13; },
       ErrorCode::kInvalidArgument, "f0_decimation_used: 13 is outside 1..12"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    FeatureFileLayout layout = good;
    c.edit(layout);
    trivox::Result<FeatureFileWriter> writer = FeatureFileWriter::Create(path, layout);
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().code, c.code);
    EXPECT_EQ(writer.error().message, path + ": not saved: " + c.message);
  }
  // Targets that cannot be written are refused before any row is made.
  for (const std::string& target : {folder.File("missing/feats.npz"), folder.path()}) {
    SCOPED_TRACE(target);
    trivox::Result<FeatureFileWriter> writer = FeatureFileWriter::Create(target, good);
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().code, ErrorCode::kIoError);
    EXPECT_EQ(writer.error().message.rfind(target + ": ", 0), 0u) << writer.error().message;
  }
  EXPECT_EQ(ReadBytes(path), "keep me");
  EXPECT_EQ(TemporariesBeside(path), std::vector<std::string>());
}

// Drives a writer for f from a fresh Create and returns the status of the call
// that should fail.
using Drive = std::function<Status(FeatureFileWriter&, const Features&)>;

Status AppendAll(FeatureFileWriter& w, const Features& f) {
  return w.Append(RowsOf(f, 0, f.frame_count()));
}

Status AppendAllAndFinish(FeatureFileWriter& w, const Features& f) {
  if (Status s = AppendAll(w, f); !s.ok()) return s;
  return w.Finish(f.time, f.f0, f.noise_state);
}

struct RefusalCase {
  const char* what;
  std::function<void(Features&)> damage;         // or null
  std::function<void(FeatureFileLayout&)> edit;  // or null
  Drive drive;
  const char* message;
};

TEST(FeatureFileWriter, EachRefusalEndsTheWriteKeepsTheTargetAndLeavesNothing) {
  constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
  constexpr double INFINITE = std::numeric_limits<double>::infinity();
  const RefusalCase cases[] = {
      {"a block out of order", nullptr, nullptr,
       [](FeatureFileWriter& w, const Features& f) {
         EXPECT_TRUE(w.Append(RowsOf(f, 0, 3)).ok());
         return w.Append(RowsOf(f, 4, 3));
       },
       "a block starts at frame 4; the next frame to write is 3"},
      {"a block written twice", nullptr, nullptr,
       [](FeatureFileWriter& w, const Features& f) {
         EXPECT_TRUE(w.Append(RowsOf(f, 0, 3)).ok());
         return w.Append(RowsOf(f, 0, 3));
       },
       "a block starts at frame 0; the next frame to write is 3"},
      {"a block past the last frame", nullptr, nullptr,
       [](FeatureFileWriter& w, const Features& f) {
         EXPECT_TRUE(w.Append(RowsOf(f, 0, 5)).ok());
         // Rows the fixture does not have: refused before any is read.
         return w.Append(RowsOf(f, 5, 3));
       },
       "the block of frames 5..7 goes past the layout's 7 frames"},
      {"a block of negative size", nullptr, nullptr,
       [](FeatureFileWriter& w, const Features& f) {
         FrameRows rows = RowsOf(f, 0, 1);
         rows.frame_count = -1;
         return w.Append(rows);
       },
       "a block of -1 frames"},
      {"fewer frames than the layout at Finish", nullptr, nullptr,
       [](FeatureFileWriter& w, const Features& f) {
         EXPECT_TRUE(w.Append(RowsOf(f, 0, 5)).ok());
         return w.Finish(f.time, f.f0, f.noise_state);
       },
       "only 5 of the layout's 7 frames were appended"},
      {"Finish before any row", nullptr, nullptr,
       [](FeatureFileWriter& w, const Features& f) {
         return w.Finish(f.time, f.f0, f.noise_state);
       },
       "only 0 of the layout's 7 frames were appended"},
      {"an f0 one value short", nullptr, nullptr,
       [](FeatureFileWriter& w, const Features& f) {
         EXPECT_TRUE(AppendAll(w, f).ok());
         return w.Finish(f.time, std::span<const double>(f.f0).first(6), f.noise_state);
       },
       "f0: 6 values; the layout has 7 frames"},
      {"a block without its aperiodicity", nullptr, nullptr,
       [](FeatureFileWriter& w, const Features& f) {
         FrameRows rows = RowsOf(f, 0, 7);
         rows.aperiodicity = nullptr;
         return w.Append(rows);
       },
       "the block of frames 0..6 has no aperiodicity rows"},
      {"a block without its excitation halves", nullptr, nullptr,
       [](FeatureFileWriter& w, const Features& f) {
         EXPECT_TRUE(w.Append(RowsOf(f, 0, 2)).ok());
         FrameRows rows = RowsOf(f, 2, 5);
         rows.excitation_half = nullptr;
         return w.Append(rows);
       },
       "the block of frames 2..6 has no excitation_half rows"},
      {"excitation rows the layout leaves out", nullptr,
       [](FeatureFileLayout& l) {
         l.source = Source::kAperiodicity;
         l.excitation_half = false;
       },
       AppendAll, "the block of frames 0..6 carries excitation rows, which the layout leaves out"},
      {"a NaN power in a later block", [](Features& f) { f.spectrogram.row(4)[2] = NOT_A_NUMBER; },
       nullptr,
       [](FeatureFileWriter& w, const Features& f) {
         EXPECT_TRUE(w.Append(RowsOf(f, 0, 3)).ok());
         return w.Append(RowsOf(f, 3, 4));
       },
       "spectrogram: row 4 bin 2 is not positive"},
      {"an aperiodicity above 1", [](Features& f) { f.aperiodicity.row(5)[0] = 1.5; }, nullptr,
       AppendAll, "aperiodicity: row 5 bin 0 is outside [0, 1]"},
      {"an infinite excitation value", [](Features& f) { f.excitation.row(6)[3] = INFINITE; },
       nullptr, AppendAll, "excitation: row 6 value 3 is not finite"},
      {"a half beyond half the FFT", [](Features& f) { f.excitation_half[2] = 513; }, nullptr,
       AppendAll, "excitation_half: frame 2 is 513; fft_size 1024 allows at most 512"},
      {"a negative f0", [](Features& f) { f.f0[3] = -2.0; }, nullptr, AppendAllAndFinish,
       "f0: frame 3 is negative"},
      {"a time off the grid", [](Features& f) { f.time[2] += 0.001; }, nullptr, AppendAllAndFinish,
       "time: frame 2 is at 0.011 s; the 5 ms grid puts it at 0.01 s"},
      {"a noise state of zeros",
       [](Features& f) {
         f.noise_state.words = {0, 0, 0, 0};
       },
       nullptr, AppendAllAndFinish, "noise_state: all four words are zero"},
  };
  TempFolder folder;
  const std::string path = folder.File("feats.npz");
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(path, "keep me");
    const Features good = MakeFeatures();
    Features f = good;
    if (c.damage) c.damage(f);
    FeatureFileLayout layout = FeatureFileLayoutOf(good);
    if (c.edit) c.edit(layout);
    const std::vector<std::string> open_before = OpenFiles();
    trivox::Result<FeatureFileWriter> writer = FeatureFileWriter::Create(path, layout);
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    const Status s = c.drive(writer.value(), f);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, ErrorCode::kInvalidArgument);
    EXPECT_EQ(s.error().message, path + ": not saved: " + c.message);
    // The write has ended at once, while the writer still exists: later calls
    // give the same failure, and nothing it made is left on disk or open.
    const Status again = writer.value().Finish(good.time, good.f0, good.noise_state);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, s.error().message);
    EXPECT_EQ(ReadBytes(path), "keep me");
    EXPECT_EQ(TemporariesBeside(path), std::vector<std::string>());
    EXPECT_EQ(OpenFiles(), open_before);
  }
}

TEST(FeatureFileWriter, NothingIsLeftWhetherFinishedOrAbandoned) {
  TempFolder folder;
  const std::string path = folder.File("feats.npz");
  WriteBytes(path, "keep me");
  const Features f = MakeFeatures(FIXTURE_FRAMES);
  const std::vector<std::string> open_before = OpenFiles();
  {
    trivox::Result<FeatureFileWriter> writer =
        FeatureFileWriter::Create(path, FeatureFileLayoutOf(f));
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    ASSERT_TRUE(writer.value().Append(RowsOf(f, 0, 10)).ok());
    // While rows arrive: the archive's temporary beside the target, and the
    // rows in unlinked files of the same folder (the disk the user chose).
    EXPECT_EQ(TemporariesBeside(path).size(), 1u);
    int unlinked = 0;
    for (const std::string& file : OpenFiles()) {
      if (!file.ends_with(" (deleted)")) continue;
      ++unlinked;
      EXPECT_EQ(file.rfind(folder.path() + "/", 0), 0u) << file;
    }
    EXPECT_GT(unlinked, 0);
  }
  // Abandoned before Finish.
  EXPECT_EQ(ReadBytes(path), "keep me");
  EXPECT_EQ(TemporariesBeside(path), std::vector<std::string>());
  EXPECT_EQ(OpenFiles(), open_before);

  // Finished: the file is in place, and further calls cannot touch it.
  trivox::Result<FeatureFileWriter> writer =
      FeatureFileWriter::Create(path, FeatureFileLayoutOf(f));
  ASSERT_TRUE(writer.ok()) << writer.error().message;
  ASSERT_TRUE(AppendAllAndFinish(writer.value(), f).ok());
  const std::string written = ReadBytes(path);
  EXPECT_TRUE(written == ReferenceArchive(f, false));
  EXPECT_EQ(TemporariesBeside(path), std::vector<std::string>());
  EXPECT_EQ(OpenFiles(), open_before);
  for (const Status& late : {writer.value().Append(RowsOf(f, 0, 1)),
                             writer.value().Finish(f.time, f.f0, f.noise_state)}) {
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message, path + ": the feature file is already written");
  }
  EXPECT_TRUE(ReadBytes(path) == written);
}

TEST(FeatureFileWriter, AFullDiskEndsTheWriteWhereItHappens) {
  // A file size limit makes writes fail as a full disk would: while the rows
  // are put aside (the arrays of 200 frames take 0.8 to 1.6 MB each), or while
  // Finish writes the archive of about 3.3 MB.
  constexpr int64_t FRAMES = 200;
  constexpr int64_t BLOCK_FRAMES = 50;
  const struct {
    rlim_t file_size_limit;
    bool fails_in_append;
    std::string message_start;  // after the path
  } cases[] = {{64 * 1024, true, ": cannot be written ("},
               {2500 * 1024, false, ": cannot be written (closing the archive"}};
  const Features f = MakeFeatures(FRAMES);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_size_limit);
    TempFolder folder;
    const std::string path = folder.File("feats.npz");
    WriteBytes(path, "keep me");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = {c.file_size_limit, c.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      trivox::Result<FeatureFileWriter> writer =
          FeatureFileWriter::Create(path, FeatureFileLayoutOf(f));
      if (!writer.ok()) _exit(2);
      Status s;
      for (int64_t first = 0; first < FRAMES && s.ok(); first += BLOCK_FRAMES)
        s = writer.value().Append(RowsOf(f, first, BLOCK_FRAMES));
      const bool failed_in_append = !s.ok();
      if (s.ok()) s = writer.value().Finish(f.time, f.f0, f.noise_state);
      const bool expected = !s.ok() && s.error().code == ErrorCode::kIoError &&
                            s.error().message.rfind(path + c.message_start, 0) == 0 &&
                            failed_in_append == c.fails_in_append;
      _exit(expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadBytes(path), "keep me");
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
      ++files;
    EXPECT_EQ(files, 1u);
  }
}

}  // namespace
