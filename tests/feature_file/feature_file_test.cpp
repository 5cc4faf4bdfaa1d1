// Feature files: exact round trips, the float32 option, files written by other
// tools, and one message for each kind of damaged or hostile file, without an
// allocation the file cannot justify.
#include "trivox/feature_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "feature_file/feature_compare.h"
#include "feature_file/feature_fixture.h"
#include "feature_file/npz_builder.h"
#include "feature_file/temp_folder.h"

// The largest single allocation made while tracking is on. g++ sees this
// operator new inlined beside the free below and takes them for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
// Tests saving and loading of feature files, from exact round trips to damaged input. Valid
// features come from MakeFeatures and go either through SaveFeatures or, as a list of array
// entries, through BuildZip, which lets a test change an entry before the archive is built or
// patch its bytes afterwards. The replaced operator new below records the largest single request
// while g_tracking is on. The damaged-file test resets that record and turns tracking on just
// around the load, so a size declared by a file cannot lead to a huge allocation unnoticed.
std::atomic<bool> g_tracking{false};
// In bytes. It only grows while tracking is on, so it must be set to 0 before each measured call.
std::atomic<size_t> g_largest_allocation{0};
}  // namespace

// Replaces the global operator new for the whole program. The default array form forwards here, so
// it is measured too; memory taken straight from malloc is not.
void* operator new(size_t bytes) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t seen = g_largest_allocation.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the test runs again
    // with the current value: with bytes 500 and seen 100, another thread storing 300 leads to a
    // second try, while one storing 800 ends the loop.
    while (bytes > seen && !g_largest_allocation.compare_exchange_weak(seen, bytes)) {
    }
  }
  // malloc(0) may return null, which would look like a failure here, so a request for 0 bytes asks
  // for 1.
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
// Both forms must be replaced along with operator new, because the memory comes from malloc and
// has to go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using trivox::Features;
using trivox::Matrix;
using trivox_test::BuildZip;
using trivox_test::EntriesOf;
using trivox_test::ExpectSameFeatures;
using trivox_test::MakeFeatures;
using trivox_test::NpzEntry;
using trivox_test::SameBits;

using trivox_test::ReadBytes;
using trivox_test::TempFolder;
using trivox_test::WriteBytes;

// Covers the three choices of source, so files that lack the excitation or the aperiodicity are
// tested as well as files with both. Loading from disk and from memory must give the same
// features.
TEST(FeatureFileRoundTrip, Float64IsBitExactForEverySource) {
  TempFolder folder;
  for (trivox::Source source :
       {trivox::Source::kBoth, trivox::Source::kExcitation, trivox::Source::kAperiodicity}) {
    const Features f = MakeFeatures(9, source);
    const std::string path = folder.File("feats.npz");
    ASSERT_TRUE(trivox::SaveFeatures(f, path).ok());
    trivox::Result<Features> back = trivox::LoadFeatures(path);
    ASSERT_TRUE(back.ok()) << back.error().message;
    ExpectSameFeatures(f, back.value());
    EXPECT_EQ(back.value().has_excitation(), f.has_excitation());
    EXPECT_EQ(back.value().has_aperiodicity(), f.has_aperiodicity());

    // Kept for two uses: as the input of the in-memory load and as the reference for the second
    // save.
    const std::string bytes = ReadBytes(path);
    trivox::Result<Features> from_memory =
        trivox::LoadFeaturesFromMemory(bytes.data(), bytes.size(), "memory");
    ASSERT_TRUE(from_memory.ok()) << from_memory.error().message;
    ExpectSameFeatures(f, from_memory.value());

    // The same features give the same bytes: entries carry a fixed date.
    const std::string again = folder.File("again.npz");
    ASSERT_TRUE(trivox::SaveFeatures(f, again).ok());
    EXPECT_EQ(ReadBytes(again), bytes);
  }
}

TEST(FeatureFileRoundTrip, FileHasTheModeOfAnOrdinaryCreateAndNoTemporaryIsLeft) {
  TempFolder folder;
  const std::string path = folder.File("feats.npz");
  ASSERT_TRUE(trivox::SaveFeatures(MakeFeatures(), path).ok());
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode below is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  size_t files = 0;
  // Counts what the folder holds; exactly one entry means that the save left nothing beside its
  // target.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
    ++files;
  EXPECT_EQ(files, 1u);
}

TEST(FeatureFileFloat32, HalvesTheFileAndKeepsTimeAndF0Exact) {
  TempFolder folder;
  const Features f = MakeFeatures(200);
  const std::string wide = folder.File("wide.npz");
  const std::string narrow = folder.File("narrow.npz");
  ASSERT_TRUE(trivox::SaveFeatures(f, wide).ok());
  ASSERT_TRUE(trivox::SaveFeatures(f, narrow, {.float32 = true}).ok());
  // Spectral values shrink from 8 bytes to 4, while time, F0 and the array headers keep their
  // size. The ratio is therefore near one half but not exactly on it, and 200 frames make the
  // fixed part small.
  const double ratio = static_cast<double>(std::filesystem::file_size(narrow)) /
                       static_cast<double>(std::filesystem::file_size(wide));
  EXPECT_GT(ratio, 0.49);
  EXPECT_LT(ratio, 0.51);

  trivox::Result<Features> back = trivox::LoadFeatures(narrow);
  ASSERT_TRUE(back.ok()) << back.error().message;
  const Features& g = back.value();
  EXPECT_TRUE(SameBits(f.time, g.time));
  EXPECT_TRUE(SameBits(f.f0, g.f0));
  EXPECT_EQ(f.noise_state, g.noise_state);
  // float32 has 24 significant bits. Between 1 and 2 its numbers lie 2^-23 apart, so rounding to
  // the nearest one errs by at most 2^-24. The bound scales with the value and holds for float32's
  // normal range.
  const double half_ulp = std::ldexp(1.0, -24);  // float32 rounding, relative
  // Pointers avoid copying the matrices. The first pair spells out its type so that the list's
  // element type is known and the other two can be plain braces.
  for (auto [a, b] : {std::pair<const Matrix*, const Matrix*>{&f.spectrogram, &g.spectrogram},
                      {&f.aperiodicity, &g.aperiodicity},
                      {&f.excitation, &g.excitation}}) {
    // Fatal, because the loop reads both matrices with the same index.
    ASSERT_EQ(a->size(), b->size());
    bool any_changed = false;
    for (int64_t i = 0; i < a->size(); ++i) {
      const double x = a->data()[i];
      const double y = b->data()[i];
      ASSERT_LE(std::fabs(x - y), std::fabs(x) * half_ulp) << i;
      // Stronger than the bound above: the value must be the very one that a cast to float gives.
      EXPECT_EQ(y, static_cast<double>(static_cast<float>(x)));
      any_changed = any_changed || x != y;
    }
    EXPECT_TRUE(any_changed);  // the fixture's values are not float32 numbers
  }
}

TEST(FeatureFileFloat32, ValuesBeyondFloat32StayValid) {
  // A power below float32's smallest would become 0 and no longer be a valid
  // power; an excitation value beyond its largest would become infinite.
  TempFolder folder;
  Features f = MakeFeatures();
  // Far below float32's smallest positive number, about 1.4e-45, so a plain cast would give 0.
  f.spectrogram.row(1)[4] = 1e-60;
  // Beyond float32's largest number, about 3.4e38. The expected result is that limit with the sign
  // kept.
  f.excitation.row(2)[5] = -1e300;
  f.excitation.row(3)[6] = 1e-60;
  const std::string path = folder.File("narrow.npz");
  ASSERT_TRUE(trivox::SaveFeatures(f, path, {.float32 = true}).ok());
  trivox::Result<Features> back = trivox::LoadFeatures(path);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value().spectrogram.row(1)[4], static_cast<double>(FLT_TRUE_MIN));
  EXPECT_EQ(back.value().excitation.row(2)[5], -static_cast<double>(FLT_MAX));
  EXPECT_EQ(back.value().excitation.row(3)[6], static_cast<double>(FLT_TRUE_MIN));
}

// Checks two refusals: features that are not valid, and a target in a folder that does not exist.
// After both, the folder must hold just the old file with its old content.
TEST(FeatureFileSave, RefusesWithoutTouchingTheTarget) {
  TempFolder folder;
  const std::string path = folder.File("feats.npz");
  WriteBytes(path, "keep me");
  Features bad = MakeFeatures();
  // A negative F0 makes the features invalid; the message must name the frame, counted from 0.
  bad.f0[3] = -2.0;
  const trivox::Status s = trivox::SaveFeatures(bad, path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, path + ": not saved: f0: frame 3 is negative");
  EXPECT_EQ(ReadBytes(path), "keep me");

  const std::string nowhere = folder.File("missing/feats.npz");
  const trivox::Status io = trivox::SaveFeatures(MakeFeatures(), nowhere);
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().code, trivox::ErrorCode::kIoError);
  // Only the start is fixed, since the rest of the message is not part of this check.
  EXPECT_THAT(io.error().message, StartsWith(nowhere + ": "));
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
    ++files;
  // The one file is the target written at the start, so neither refused save left a temporary
  // behind.
  EXPECT_EQ(files, 1u);
}

TEST(FeatureFileSave, AFailedWriteLeavesNoFileAndKeepsTheTarget) {
  // A file size limit makes the write fail part way, as a full disk would.
  TempFolder folder;
  const std::string path = folder.File("feats.npz");
  WriteBytes(path, "keep me");
  constexpr rlim_t FILE_SIZE_LIMIT = 64 * 1024;  // bytes; the features need about 1.6 MB
  // The limit applies to a whole process, so the save runs in a child and the parent's own later
  // writes stay unaffected.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills the process when a write passes the limit. Ignored, it lets the
    // write return an error, which is what the test needs.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {FILE_SIZE_LIMIT, FILE_SIZE_LIMIT};
    setrlimit(RLIMIT_FSIZE, &limit);
    const trivox::Status s = trivox::SaveFeatures(MakeFeatures(200), path);
    // rfind with position 0 looks only at the start of the message, so comparing its result with 0
    // is a prefix test.
    const bool expected = !s.ok() && s.error().code == trivox::ErrorCode::kIoError &&
                          s.error().message.rfind(path + ": cannot be written", 0) == 0;
    // _exit ends the child at once, without running destructors or the rest of the test program.
    // The outcome travels to the parent as the exit status, since a gtest failure recorded in the
    // child would not reach it.
    _exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The old content must survive a save that broke off part way.
  EXPECT_EQ(ReadBytes(path), "keep me");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
    ++files;
  EXPECT_EQ(files, 1u);
}

TEST(FeatureFileSave, WritesToADeviceOrAPipe) {
  // Neither can take a rename, so the archive goes straight to them.
  EXPECT_TRUE(trivox::SaveFeatures(MakeFeatures(), "/dev/null").ok());
  TempFolder folder;
  const std::string fifo = folder.File("pipe.npz");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // The reader must run in its own thread: opening a pipe for writing waits until someone opens it
  // for reading, and a pipe holds only a limited number of bytes. ReadBytes ends when the writer
  // closes its end.
  std::thread reader([&] { received = ReadBytes(fifo); });
  const Features f = MakeFeatures();
  const trivox::Status s = trivox::SaveFeatures(f, fifo, {.float32 = true});
  // Joined before the ASSERT, because an early return would destroy a running thread object and
  // terminate the program. The join also makes it valid to read received here.
  reader.join();
  ASSERT_TRUE(s.ok()) << s.error().message;
  const std::string regular = folder.File("regular.npz");
  ASSERT_TRUE(trivox::SaveFeatures(f, regular, {.float32 = true}).ok());
  // A pipe cannot seek, so equal bytes show that the straight write produces the same archive as
  // the normal one.
  EXPECT_EQ(received, ReadBytes(regular));
}

// Loads bytes that are expected to be valid. A failure is recorded with its message, and empty
// features are returned so that the caller's comparisons can go on.
Features Load(const std::string& bytes) {
  trivox::Result<Features> r = trivox::LoadFeaturesFromMemory(bytes.data(), bytes.size(), "x.npz");
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? r.value() : Features{};
}

// Loads the same entries twice, first stored and then deflated, with two additions the reader must
// pass over: an array of an unknown name and an entry that is no array.
TEST(FeatureFileLoad, ReadsStoredAndDeflatedEntriesAndIgnoresExtraArrays) {
  const Features f = MakeFeatures();
  std::vector<NpzEntry> entries = EntriesOf(f);
  entries.push_back(
      {"my_labels.npy", trivox_test::NpyBytes(trivox_test::Dict("|u1", "(3,)"), "abc")});
  entries.push_back({"notes.txt", "made by hand"});
  ExpectSameFeatures(f, Load(BuildZip(entries)));
  for (NpzEntry& e : entries) e.deflate = true;
  ExpectSameFeatures(f, Load(BuildZip(entries)));
}

TEST(FeatureFileLoad, ReadsOtherDtypesAndHeaderVersions) {
  // What numpy writes when a user builds the file: float32 arrays, int32
  // scalars, a float frame period given as an integer, version 2 headers.
  const Features f = MakeFeatures();
  std::vector<NpzEntry> entries = EntriesOf(f);
  using trivox_test::Dict;
  using trivox_test::NpyBytes;
  using trivox_test::Raw;
  // The seven values are rounded to float32 here, so the check below compares with the rounded F0
  // and not with the original doubles.
  std::vector<float> narrow(f.f0.begin(), f.f0.end());
  trivox_test::SetEntry(entries, "f0.npy",
                        NpyBytes(Dict("<f4", "(7,)"), Raw(narrow.data(), narrow.size()), 2));
  const int32_t rate = 16000;
  // The last argument is the .npy header version, here 3; the F0 entry above uses 2.
  trivox_test::SetEntry(entries, "sample_rate.npy", NpyBytes(Dict("<i4", "()"), Raw(&rate, 1), 3));
  const int64_t period = 5;
  trivox_test::SetEntry(
      entries, "frame_period_ms.npy",
      NpyBytes("{'shape':(),'fortran_order':False,'descr':'<i8'}", Raw(&period, 1)));
  const Features g = Load(BuildZip(entries));
  for (size_t k = 0; k < f.f0.size(); ++k) EXPECT_EQ(g.f0[k], static_cast<float>(f.f0[k]));
  EXPECT_EQ(g.sample_rate, 16000);
  EXPECT_EQ(g.frame_period_ms, 5.0);
}

// Removes the noise state and the analysis settings from a valid file. The load must still
// succeed, with default values in their place and the spectrogram untouched.
TEST(FeatureFileLoad, OptionalArraysTakeTheirDefaults) {
  const Features f = MakeFeatures();
  std::vector<NpzEntry> entries = EntriesOf(f);
  for (const char* name : {"noise_state.npy", "f0_floor_hz.npy", "f0_ceiling_hz.npy",
                           "bands_per_octave.npy", "f0_decimation.npy", "f0_decimation_used.npy"})
    trivox_test::RemoveEntry(entries, name);
  const Features g = Load(BuildZip(entries));
  const trivox::AnalysisSettings defaults;
  EXPECT_EQ(g.noise_state, trivox::NoiseState{});
  EXPECT_EQ(g.settings.f0_floor_hz, defaults.f0_floor_hz);
  EXPECT_EQ(g.settings.f0_ceiling_hz, defaults.f0_ceiling_hz);
  EXPECT_EQ(g.settings.bands_per_octave, defaults.bands_per_octave);
  EXPECT_EQ(g.settings.f0_decimation, defaults.f0_decimation);
  // With both decimation arrays gone, the value used falls back to the default setting as well.
  EXPECT_EQ(g.f0_decimation_used, defaults.f0_decimation);
  EXPECT_TRUE(SameBits(g.spectrogram, f.spectrogram));
}

TEST(FeatureFileLoad, FilesWithoutHalvesDeriveThemFromTheirF0) {
  // Format 1 had no excitation_half. Extraction cut each segment round(fs / F0)
  // samples before its pulse (fs / 150 Hz where unvoiced), which the file's F0
  // gives back; a file without excitation rows gets none.
  const Features f = MakeFeatures();
  // At 16000 Hz an F0 of 100 Hz gives 16000 / 100 = 160. The two entries of 107 belong to unvoiced
  // frames, where 16000 / 150 = 106.67 rounds to 107.
  const std::vector<int32_t> derived = {160, 159, 107, 158, 158, 107, 157};
  // One file to build: the version it declares, the source of its arrays and the halves the loader
  // must return, an empty list meaning none.
  struct Case {
    const char* what;
    int64_t version;
    trivox::Source source;
    std::vector<int32_t> halves;
  };
  const Case cases[] = {
      {"version 1", 1, trivox::Source::kBoth, derived},
      {"version 2 without the array", 2, trivox::Source::kExcitation, derived},
      {"version 1 without excitation rows", 1, trivox::Source::kAperiodicity, {}},
  };
  for (const Case& c : cases) {
    std::vector<NpzEntry> entries = EntriesOf(MakeFeatures(7, c.source));
    // For the aperiodicity source this entry is of no use either way, as the file has no
    // excitation rows.
    trivox_test::RemoveEntry(entries, "excitation_half.npy");
    trivox_test::SetEntry(
        entries, "format_version.npy",
        trivox_test::NpyBytes(trivox_test::Dict("<i8", "()"), trivox_test::Raw(&c.version, 1)));
    // The halves are derived during the load, so they are compared with fixed numbers and not with
    // the fixture's own.
    const Features g = Load(BuildZip(entries));
    EXPECT_EQ(g.excitation_half, c.halves) << c.what;
    EXPECT_TRUE(SameBits(g.f0, f.f0)) << c.what;
  }
}

TEST(FeatureFileLoad, RefusesPathsThatAreNotFiles) {
  TempFolder folder;
  const std::string missing = folder.File("none.npz");
  trivox::Result<Features> r = trivox::LoadFeatures(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, trivox::ErrorCode::kIoError);
  // The text in brackets is the system's message for a missing path.
  EXPECT_EQ(r.error().message, missing + ": cannot be opened (No such file or directory)");
  r = trivox::LoadFeatures(folder.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, folder.path() + ": is a folder");
  const std::string fifo = folder.File("pipe.npz");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, and here none ever comes, so a
  // blocking open would hang the test.
  r = trivox::LoadFeatures(fifo);  // must not block on the open
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message, StartsWith(fifo + ": is not a regular file"));
}

// ------------------------------------------------------------ damaged files

using Entries = std::vector<NpzEntry>;
using trivox_test::Dict;
using trivox_test::NpyBytes;
using trivox_test::Raw;

// Builds an otherwise valid archive after edit has changed its entries. The sizes and checksums
// are worked out from the edited entries, so the archive itself stays consistent and only the
// change is at fault.
std::string Zip(const std::function<void(Entries&)>& edit) {
  Entries entries = EntriesOf(MakeFeatures());
  edit(entries);
  return BuildZip(entries);
}

// Patches the finished archive as well. Use it for faults in the zip fields themselves, such as a
// false size, which an edit of the entries cannot produce.
std::string ZipThen(const std::function<void(Entries&)>& edit,
                    const std::function<void(std::string&)>& patch) {
  std::string z = Zip(edit);
  patch(z);
  return z;
}

// Replaces one array by a header and a payload that need not agree; major is the .npy version the
// header is written with.
void Put(Entries& e, const std::string& name, const std::string& dict, const std::string& payload,
         int major = 1) {
  trivox_test::SetEntry(e, name, NpyBytes(dict, payload, major));
}

// Gives the bytes of one value as they lie in memory. The type must match the dtype in the header,
// so a '<i8' scalar needs an int64_t and a plain int would be too short.
template <typename T>
std::string Scalar(T v) {
  return Raw(&v, 1);
}

// The entry must exist, since the result of the search is used without a check.
void Deflate(Entries& e, const std::string& name) {
  trivox_test::FindEntry(e, name)->deflate = true;
}

// The default of 1.0 is a valid power, so an array made here fails for its shape or type and not
// for its values.
std::vector<double> Doubles(size_t n, double v = 1.0) { return std::vector<double>(n, v); }
std::string Payload(const std::vector<double>& v) { return Raw(v.data(), v.size()); }

// The file is a function, so its bytes are made inside the loop, before allocation tracking
// starts. The message needs to hold only the beginning of the expected text.
struct DamagedCase {
  const char* what;
  std::function<std::string()> file;
  std::string message;  // after "feats.npz: "
};

// Each case makes one kind of fault, and the load must refuse it with the stated message, in
// printable characters, with the invalid-input code and without a large allocation.
TEST(FeatureFileLoad, RefusesEachDamagedOrHostileFileWithOneMessage) {
  using trivox_test::PatchField;
  // Lambdas below capture this by reference and cut or damage copies of it, so it must outlive the
  // table.
  const std::string valid = Zip([](Entries&) {});
  const DamagedCase cases[] = {
      {"empty", [] { return std::string(); }, "is empty"},
      {"not a zip", [] { return std::string("RIFF....WAVEfmt this is no archive"); },
       "is not a feature file (not a zip archive, or cut short)"},
      {"cut in half", [&] { return valid.substr(0, valid.size() / 2); },
       "is not a feature file (not a zip archive, or cut short)"},
      {"last byte missing", [&] { return valid.substr(0, valid.size() - 1); },
       "is not a feature file (not a zip archive, or cut short)"},
      {"missing f0", [] { return Zip([](Entries& e) { trivox_test::RemoveEntry(e, "f0.npy"); }); },
       "has no f0 array"},
      {"missing time",
       [] { return Zip([](Entries& e) { trivox_test::RemoveEntry(e, "time.npy"); }); },
       "has no time array"},
      {"missing spectrogram",
       [] { return Zip([](Entries& e) { trivox_test::RemoveEntry(e, "spectrogram.npy"); }); },
       "has no spectrogram array"},
      {"missing format_version",
       [] { return Zip([](Entries& e) { trivox_test::RemoveEntry(e, "format_version.npy"); }); },
       "has no format_version array"},
      {"missing sample_rate",
       [] { return Zip([](Entries& e) { trivox_test::RemoveEntry(e, "sample_rate.npy"); }); },
       "has no sample_rate array"},
      {"no source arrays",
       [] {
         return Zip([](Entries& e) {
           trivox_test::RemoveEntry(e, "aperiodicity.npy");
           trivox_test::RemoveEntry(e, "excitation.npy");
         });
       },
       "has neither an aperiodicity nor an excitation array"},
      {"newer format",
       [] {
         return Zip([](Entries& e) {
           // One above the newest version the reader accepts, which the message gives as 2.
           Put(e, "format_version.npy", Dict("<i8", "()"), Scalar<int64_t>(3));
         });
       },
       "format_version 3 is newer than this build of trivox reads (2); update trivox"},
      {"excitation_half of floats",
       [] {
         return Zip([](Entries& e) {
           const std::vector<double> halves(7, 100.0);
           Put(e, "excitation_half.npy", Dict("<f8", "(7,)"), Raw(halves.data(), 7));
         });
       },
       "excitation_half has dtype '<f8'; trivox reads an integer type here"},
      {"excitation_half frames disagree",
       [] {
         return Zip([](Entries& e) {
           const std::vector<int32_t> halves(6, 100);
           Put(e, "excitation_half.npy", Dict("<i4", "(6,)"), Raw(halves.data(), 6));
         });
       },
       "excitation_half has 6 frames; f0 has 7"},
      {"excitation_half beyond the segment",
       [] {
         return Zip([](Entries& e) {
           std::vector<int64_t> halves(7, 100);
           // One above the limit: half of the fft_size 1024 is 512.
           halves[3] = 513;
           Put(e, "excitation_half.npy", Dict("<i8", "(7,)"), Raw(halves.data(), 7));
         });
       },
       "excitation_half holds 513 at frame 3, outside 1..512"},
      {"excitation_half not positive",
       [] {
         return Zip([](Entries& e) {
           std::vector<int64_t> halves(7, 100);
           // This is -2^32, whose low 32 bits are all zero. The check has to work on the 64-bit
           // number, or the message would show 0.
           halves[6] = -4294967296;
           Put(e, "excitation_half.npy", Dict("<i8", "(7,)"), Raw(halves.data(), 7));
         });
       },
       "excitation_half holds -4294967296 at frame 6, outside 1..512"},
      {"time frames disagree",
       [] {
         return Zip(
             [](Entries& e) { Put(e, "time.npy", Dict("<f8", "(6,)"), Payload(Doubles(6))); });
       },
       "time has 6 frames; f0 has 7"},
      {"spectrogram rows disagree",
       [] {
         return Zip([](Entries& e) {
           // One row too many for the seven frames of F0, with a payload that matches the declared
           // shape.
           Put(e, "spectrogram.npy", Dict("<f8", "(8, 513)"), Payload(Doubles(8 * 513)));
         });
       },
       "spectrogram has 8 rows; f0 has 7 frames"},
      {"spectrogram columns",
       [] {
         return Zip([](Entries& e) {
           // A spectrogram row has fft_size / 2 + 1 values, so 1024 needs 513; 1025 is the width
           // of an excitation row.
           Put(e, "spectrogram.npy", Dict("<f8", "(7, 1025)"), Payload(Doubles(7 * 1025)));
         });
       },
       "spectrogram has 1025 columns; fft_size 1024 needs 513"},
      {"excitation columns",
       [] {
         return Zip([](Entries& e) {
           Put(e, "excitation.npy", Dict("<f8", "(7, 513)"), Payload(Doubles(7 * 513)));
         });
       },
       "excitation has 513 columns; fft_size 1024 needs 1025"},
      {"spectrogram flat",
       [] {
         return Zip([](Entries& e) {
           // 3591 is 7 * 513, so the number of values is right and only the number of dimensions
           // is wrong.
           Put(e, "spectrogram.npy", Dict("<f8", "(3591,)"), Payload(Doubles(3591)));
         });
       },
       "spectrogram has shape (3591,); trivox reads 2 dimensions here"},
      {"scalar as an array",
       [] {
         return Zip([](Entries& e) {
           // One value in a one-element array is not the same as a scalar, whose shape is ().
           Put(e, "sample_rate.npy", Dict("<i8", "(1,)"), Scalar<int64_t>(16000));
         });
       },
       "sample_rate has shape (1,); trivox reads a 0-d scalar here"},
      {"big-endian dtype",
       [] {
         return Zip([](Entries& e) {
           Put(e, "spectrogram.npy", Dict(">f8", "(7, 513)"), Payload(Doubles(7 * 513)));
         });
       },
       "spectrogram has dtype '>f8'; trivox reads '<f8', '<f4', '<i8', '<i4' and '<u4'"},
      // The dtype is the file's own text: every byte outside printable ASCII
      // shows as \xNN, so the message stays one printable line.
      {"dtype with control and non-ASCII bytes",
       [] {
         return Zip([](Entries& e) {
           // The payload has the 7 * 8 bytes that seven doubles would take, so only the dtype can
           // be at fault.
           Put(e, "f0.npy", Dict("<\x01\n\xff", "(7,)"), std::string(56, '\0'));
         });
       },
       "f0 has dtype '<\\x01\\x0a\\xff'; trivox reads '<f8', '<f4', '<i8', '<i4' and '<u4'"},
      {"half floats",
       [] {
         return Zip(
             [](Entries& e) { Put(e, "f0.npy", Dict("<f2", "(7,)"), std::string(14, '\0')); });
       },
       "f0 has dtype '<f2'; trivox reads '<f8', '<f4', '<i8', '<i4' and '<u4'"},
      {"structured dtype",
       [] {
         return Zip([](Entries& e) {
           Put(e, "f0.npy", "{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': (7,), }",
               Payload(Doubles(7)));
         });
       },
       "f0 has a structured dtype; trivox reads plain numeric arrays"},
      {"integer f0",
       [] {
         return Zip([](Entries& e) {
           std::vector<int64_t> v(7, 100);
           Put(e, "f0.npy", Dict("<i8", "(7,)"), Raw(v.data(), 7));
         });
       },
       "f0 has dtype '<i8'; trivox reads '<f8' or '<f4' here"},
      {"float sample rate",
       [] {
         return Zip(
             [](Entries& e) { Put(e, "sample_rate.npy", Dict("<f8", "()"), Scalar(16000.0)); });
       },
       "sample_rate has dtype '<f8'; trivox reads an integer type here"},
      {"fortran order",
       [] {
         return Zip([](Entries& e) {
           Put(e, "spectrogram.npy", Dict("<f8", "(7, 513)", "True"), Payload(Doubles(7 * 513)));
         });
       },
       "spectrogram is stored in Fortran order; trivox reads C order (save it through "
       "np.ascontiguousarray)"},
      {"shape beyond the data",
       [] {
         return Zip([](Entries& e) {
           // One double short: 3591 values need 28728 bytes, and 3590 give 28720.
           Put(e, "spectrogram.npy", Dict("<f8", "(7, 513)"), Payload(Doubles(7 * 513 - 1)));
         });
       },
       "spectrogram declares 3591 elements (28728 bytes) but holds 28720 bytes of data"},
      {"shape overflowing 64 bits",
       [] {
         return Zip([](Entries& e) {
           // The product is 2^64, which wraps to 0 in 64 bits. Without an overflow check the
           // declared size would seem to fit the small payload.
           Put(e, "spectrogram.npy", Dict("<f8", "(4294967296, 4294967296)"), Payload(Doubles(8)));
         });
       },
       "spectrogram declares a shape (4294967296, 4294967296) whose size overflows 64 bits"},
      {"negative dimension",
       [] {
         return Zip(
             [](Entries& e) { Put(e, "f0.npy", Dict("<f8", "(-7,)"), Payload(Doubles(7))); });
       },
       "f0 has a damaged .npy header (negative dimension)"},
      {"not an npy entry",
       [] {
         return Zip([](Entries& e) { trivox_test::SetEntry(e, "f0.npy", "0.1 0.2 0.3 0.4"); });
       },
       "f0 is not a .npy array (no .npy magic string)"},
      {"npy version 4",
       [] {
         return Zip(
             [](Entries& e) { Put(e, "f0.npy", Dict("<f8", "(7,)"), Payload(Doubles(7)), 4); });
       },
       "f0 has .npy version 4.0; trivox reads versions 1 to 3"},
      {"header cut short",
       [] {
         return Zip([](Entries& e) {
           // The header text ends before the shape and the closing brace.
           Put(e, "f0.npy", "{'descr': '<f8', 'fortran_order': False, ", Payload(Doubles(7)));
         });
       },
       "f0 has a damaged .npy header"},
      {"header longer than the entry",
       [] {
         return Zip([](Entries& e) {
           std::string bytes = NpyBytes(Dict("<f8", "(7,)"), Payload(Doubles(7)));
           // Bytes 8 and 9 hold the header length of a version 1 .npy file, low byte first, so
           // 0xff in both declares 65535 bytes.
           bytes[8] = '\xff';
           bytes[9] = '\xff';
           trivox_test::SetEntry(e, "f0.npy", bytes);
         });
       },
       "f0 declares a .npy header of 65535 bytes, more than its entry holds"},
      {"control bytes in a header key",
       [] {
         return Zip([](Entries& e) {
           // The key holds a real line break, which the message must show as \x0a to stay on one
           // line.
           Put(e, "f0.npy", "{'descr': '<f8', 'fortran_order': False, 'shape': (7,), 'x\ny': 1}",
               Payload(Doubles(7)));
         });
       },
       "f0 has a damaged .npy header (unknown key 'x\\x0ay')"},
      {"control bytes and length in a dtype",
       [] {
         return Zip([](Entries& e) {
           // The dtype has 101 characters. The message keeps the first 64, the carriage return and
           // 63 letters, and then ends in three dots.
           Put(e, "f0.npy", Dict("\r" + std::string(100, 'f'), "(7,)"), Payload(Doubles(7)));
         });
       },
       "f0 has dtype '\\x0d" + std::string(63, 'f') + "...'; trivox reads"},
      {"control bytes in an entry name",
       [] {
         return ZipThen(
             [](Entries& e) {
               e.push_back({"bad\nname.npy",
                            NpyBytes(Dict("<f8", "(1000,)"), Payload(Doubles(1000))), true});
             },
             [](std::string& z) {
               // 0xf0000000 is 4026531840, the size the message repeats. The entry's name holds a
               // line break, which must be escaped there too.
               PatchField(z, "bad\nname.npy", trivox_test::ZIP_SIZE, 0xf0000000u);
             });
       },
       "bad\\x0aname.npy declares 4026531840 bytes from"},
      {"rate out of range",
       [] {
         return Zip([](Entries& e) {
           Put(e, "sample_rate.npy", Dict("<i8", "()"), Scalar<int64_t>(1000));
         });
       },
       "sample_rate 1000 Hz is outside 4000..192000 Hz"},
      {"rate beyond int",
       [] {
         return Zip([](Entries& e) {
           // 2^40 does not fit an int, and its low 32 bits are zero, so the range must be checked
           // before the value is narrowed.
           Put(e, "sample_rate.npy", Dict("<i8", "()"), Scalar<int64_t>(1ll << 40));
         });
       },
       "sample_rate 1099511627776 is out of range"},
      {"fft size of another rate",
       [] {
         return Zip(
             [](Entries& e) { Put(e, "fft_size.npy", Dict("<i8", "()"), Scalar<int64_t>(2048)); });
       },
       "fft_size 2048 does not match sample_rate 16000 Hz, which needs 1024"},
      {"a power that is zero",
       [] {
         return Zip([](Entries& e) {
           std::vector<double> v = Doubles(7 * 513);
           // Rows lie one after another, so row 2 bin 3 is at 2 * 513 + 3 = 1029.
           v[2 * 513 + 3] = 0.0;
           Put(e, "spectrogram.npy", Dict("<f8", "(7, 513)"), Payload(v));
         });
       },
       "spectrogram: row 2 bin 3 is not positive"},
      {"noise state of three words",
       [] {
         return Zip([](Entries& e) {
           const uint32_t w[3] = {1, 2, 3};
           Put(e, "noise_state.npy", Dict("<u4", "(3,)"), Raw(w, 3));
         });
       },
       "noise_state has shape (3,); trivox reads (4,)"},
      {"noise word beyond 32 bits",
       [] {
         return Zip([](Entries& e) {
           // 2^32 is one more than a 32-bit word can hold; cut to 32 bits it would pass as 0.
           const int64_t w[4] = {1, 2, 3, 1ll << 32};
           Put(e, "noise_state.npy", Dict("<i8", "(4,)"), Raw(w, 4));
         });
       },
       "noise_state holds 4294967296, outside the 32-bit words of the noise stream"},
      {"two entries of one name",
       [] {
         return ZipThen(
             [](Entries& e) {
               // Added as g0 and renamed in the finished archive. The two names have the same
               // length, so no offset in the archive moves.
               e.push_back({"g0.npy", trivox_test::FindEntry(e, "f0.npy")->bytes});
             },
             [](std::string& z) { trivox_test::PatchName(z, "g0.npy", "f0.npy"); });
       },
       "holds two entries for the array 'f0'"},
      {"an entry without the suffix",
       [] {
         return Zip([](Entries& e) {
           // An entry named f0 stands for the same array as f0.npy, so together they count as a
           // duplicate.
           e.push_back({"f0", trivox_test::FindEntry(e, "f0.npy")->bytes});
         });
       },
       "holds two entries for the array 'f0'"},
      {"stored size beyond the file",
       [] {
         return ZipThen([](Entries&) {},
                        [](std::string& z) {
                          // Both sizes are patched to the same number, so the stored entry agrees
                          // with itself and only the comparison with the file's length can refuse
                          // it.
                          PatchField(z, "spectrogram.npy", trivox_test::ZIP_SIZE, 0xfff00000u);
                          PatchField(z, "spectrogram.npy", trivox_test::ZIP_COMPRESSED_SIZE,
                                     0xfff00000u);
                        });
       },
       "spectrogram.npy declares 4293918720 compressed bytes; the whole file holds"},
      {"stored size unlike its data",
       [] {
         return ZipThen(
             [](Entries&) {},
             [](std::string& z) { PatchField(z, "f0.npy", trivox_test::ZIP_SIZE, 1u << 30); });
       },
       "f0.npy is stored in 184 bytes but declares 1073741824"},
      {"deflated size beyond any ratio",
       [] {
         return ZipThen([](Entries& e) { Deflate(e, "spectrogram.npy"); },
                        [](std::string& z) {
                          PatchField(z, "spectrogram.npy", trivox_test::ZIP_SIZE, 0xf0000000u);
                        });
       },
       "spectrogram.npy declares 4026531840 bytes from"},
      {"an extra array that would inflate without bound",
       [] {
         return ZipThen(
             [](Entries& e) {
               // The reader has no use for this array, yet its false size must still be refused.
               e.push_back(
                   {"mine.npy", NpyBytes(Dict("<f8", "(1000,)"), Payload(Doubles(1000))), true});
             },
             [](std::string& z) { PatchField(z, "mine.npy", trivox_test::ZIP_SIZE, 0xf0000000u); });
       },
       "mine.npy declares 4026531840 bytes from"},
      {"inflates beyond its declared size",
       [] {
         std::string npy;
         std::string z = ZipThen(
             [&](Entries& e) {
               // The original bytes are saved before 4096 zeros are added, because the patch that
               // runs later needs their length. The entry then declares 28856 bytes, 128 of header
               // and 28728 of values, but inflates to more.
               npy = trivox_test::FindEntry(e, "spectrogram.npy")->bytes;
               trivox_test::FindEntry(e, "spectrogram.npy")->bytes += std::string(4096, '\0');
               Deflate(e, "spectrogram.npy");
             },
             [&](std::string& zip) {
               PatchField(zip, "spectrogram.npy", trivox_test::ZIP_SIZE, npy.size());
             });
         return z;
       },
       "spectrogram.npy holds more bytes than the 28856 it declares"},
      {"inflates short of its declared size",
       [] {
         return ZipThen(
             [](Entries& e) {
               std::string& b = trivox_test::FindEntry(e, "spectrogram.npy")->bytes;
               // Takes 800 bytes off the end, so 28056 are left while the patch declares the full
               // 28856.
               b.resize(b.size() - 800);
               Deflate(e, "spectrogram.npy");
             },
             [](std::string& z) {
               PatchField(z, "spectrogram.npy", trivox_test::ZIP_SIZE, 28856);
             });
       },
       "spectrogram.npy holds fewer bytes than the 28856 it declares"},
      {"checksum mismatch",
       [&] {
         std::string z = valid;
         // Skips the 128-byte header and flips one bit in the second byte of f0[1]. That changes
         // the value only slightly and leaves it plausible, so the checksum is what reveals it.
         z[trivox_test::DataOffset(z, "f0.npy") + 128 + 9] ^= 0x40;
         return z;
       },
       "f0.npy is damaged (checksum mismatch)"},
      {"bzip2 entry",
       [] {
         return ZipThen(
             [](Entries&) {},
             [](std::string& z) { PatchField(z, "f0.npy", trivox_test::ZIP_METHOD, 12); });
       },
       "f0.npy is compressed with zip method 12; trivox reads stored and deflated entries"},
      {"unknown compression method",
       [] {
         return ZipThen(
             [](Entries&) {},
             [](std::string& z) { PatchField(z, "f0.npy", trivox_test::ZIP_METHOD, 98); });
       },
       "f0.npy is compressed with zip method 98; trivox reads stored and deflated entries"},
      {"encrypted entry",
       [] {
         return ZipThen([](Entries&) {},
                        [](std::string& z) { PatchField(z, "f0.npy", trivox_test::ZIP_FLAGS, 1); });
       },
       "f0.npy is encrypted"},
  };
  // Every legitimate allocation of these small files is below this.
  constexpr size_t ALLOCATION_ALLOWANCE = 256 * 1024;  // bytes
  for (const DamagedCase& c : cases) {
    // Made before tracking starts, so the allocations of the builder are not counted against the
    // loader.
    const std::string bytes = c.file();
    // Cleared for each case, or one large request would also fail the cases after it.
    g_largest_allocation = 0;
    g_tracking = true;
    trivox::Result<Features> r =
        trivox::LoadFeaturesFromMemory(bytes.data(), bytes.size(), "feats.npz");
    // Turned off before the checks, whose own strings and messages must not count.
    g_tracking = false;
    ASSERT_FALSE(r.ok()) << c.what;
    // Tests only the start, because some messages go on with details that the table leaves out.
    EXPECT_THAT(r.error().message, StartsWith("feats.npz: " + c.message)) << c.what;
    for (const char ch : r.error().message)
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.what << ": byte " << static_cast<int>(ch);
    EXPECT_EQ(r.error().code, trivox::ErrorCode::kInvalidInput) << c.what;
    // The limit grows with the file, because a loader may need memory in proportion to real data.
    // A declared size of 4026531840 bytes that was allocated would be far above it.
    EXPECT_LE(g_largest_allocation.load(), ALLOCATION_ALLOWANCE + bytes.size()) << c.what;
  }
}

// The in-memory cases pass a name of their own; here the message must start with the path given to
// LoadFeatures.
TEST(FeatureFileLoad, DamagedFileOnDiskNamesThePath) {
  TempFolder folder;
  const std::string path = folder.File("feats.npz");
  ASSERT_TRUE(trivox::SaveFeatures(MakeFeatures(), path).ok());
  std::string bytes = ReadBytes(path);
  // The record that ends a zip archive takes 22 bytes when it has no comment, so cutting 30
  // removes it and the end of the directory before it.
  WriteBytes(path, bytes.substr(0, bytes.size() - 30));
  trivox::Result<Features> r = trivox::LoadFeatures(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, path + ": is not a feature file (not a zip archive, or cut short)");
}

}  // namespace
