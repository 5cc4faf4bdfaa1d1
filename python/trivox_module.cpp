// trivox._trivox: the library face for Python. The module converts arrays,
// releases the GIL around the C++ work and turns failures into Python errors;
// every check on values and sizes is the library's own (ValidateFeatures,
// Analyze, Synthesize, the file readers), so Python and the command line refuse
// the same inputs with the same messages.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "trivox/audio_file.h"
#include "trivox/feature_file.h"
#include "trivox/trivox.h"

namespace nb = nanobind;

namespace {

// Dividing by 32768 maps the lowest 16-bit sample, -32768, to exactly -1.0 and the highest, 32767,
// to about 0.99997, so int16 input stays within [-1, 1).
constexpr double kInt16FullScale = 32768.0;  // the WAV reader's scale for 16-bit samples

// Any array on the CPU, of any dtype and layout; the functions below check it.
using AnyArray = nb::ndarray<nb::ro, nb::device::cpu>;
using DoubleArray1 = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using DoubleArray2 = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using Int32Array1 = nb::ndarray<nb::numpy, int32_t, nb::ndim<1>>;

// Raises the Python error that matches the failure's kind. Call with the GIL held.
[[noreturn]] void Raise(const trivox::Error& error) {
  // Starting from ValueError means a code that matches no case below still raises a proper Python
  // error instead of passing a null type to PyErr_SetString.
  PyObject* type = PyExc_ValueError;
  switch (error.code) {
    case trivox::ErrorCode::kInvalidArgument:
    case trivox::ErrorCode::kInvalidInput:
    case trivox::ErrorCode::kTooLong:
      type = PyExc_ValueError;
      break;
    case trivox::ErrorCode::kOutOfMemory:
      type = PyExc_MemoryError;
      break;
    case trivox::ErrorCode::kIoError:
      type = PyExc_OSError;
      break;
  }
  // The order matters: nb::python_error takes its content from the interpreter's current error, so
  // the error has to be set before the exception object is made. nanobind hands it back to Python
  // when it leaves the bound function.
  PyErr_SetString(type, error.message.c_str());
  throw nb::python_error();
}

// Turns a failed Status into a Python exception and returns quietly on success. It ends in Raise,
// so it needs the GIL: callers that ran library code without it call this only after their release
// scope has closed.
void Check(const trivox::Status& status) {
  if (!status.ok()) Raise(status.error());
}

// For the module's own refusals (array layout, dtype, option names), where there is no
// trivox::Error to translate. nanobind turns nb::value_error into a Python ValueError at the call
// boundary.
[[noreturn]] void RaiseValueError(const std::string& message) {
  throw nb::value_error(message.c_str());
}

// numpy's name of a dtype, for messages.
std::string DtypeName(nb::dlpack::dtype dtype) {
  // DLPack describes a type as a kind code plus a width in bits, so numpy's name is put together
  // from both: Float with 32 bits gives "float32". Bool is the exception, since numpy writes it
  // without a width.
  const auto code = static_cast<nb::dlpack::dtype_code>(dtype.code);
  const std::string bits = std::to_string(dtype.bits);
  switch (code) {
    case nb::dlpack::dtype_code::Int:
      return "int" + bits;
    case nb::dlpack::dtype_code::UInt:
      return "uint" + bits;
    case nb::dlpack::dtype_code::Float:
      return "float" + bits;
    case nb::dlpack::dtype_code::Complex:
      return "complex" + bits;
    case nb::dlpack::dtype_code::Bool:
      return "bool";
    default:
      return "an unsupported type";
  }
}

template <typename T>
bool HasDtype(const AnyArray& a) {
  // Compares the full type, kind and width together, so int32 does not pass for int64, nor float32
  // for float64. The casts of a.data() in this file rely on such a check having been made first.
  return a.dtype() == nb::dtype<T>();
}

// Sample i of a 1-D array of T (stride in elements), as a double.
template <typename T>
void GatherDoubles(const AnyArray& a, double scale, double* out) {
  // The caller must already have matched T to the array's dtype and checked that it is 1-D; the
  // cast and stride(0) depend on both. Strides count elements, not bytes: one channel cut from an
  // interleaved stereo array has stride 2, so sample 3 is read from data[6]. `out` needs room for
  // shape(0) values.
  const T* data = static_cast<const T*>(a.data());
  const int64_t stride = a.stride(0);
  const size_t n = a.shape(0);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(data[i * stride]) * scale;
}

// Samples to analyse: a view of a contiguous float64 array, or a converted copy.
struct Samples {
  // Backing store for `view` when a conversion was needed, and empty when `view` points straight
  // into the caller's array. Moving a Samples keeps the vector's buffer and so the view; copying
  // one would leave the copy's view on the original's buffer.
  std::vector<double> converted;
  std::span<const double> view;
};

// Checks the layout and dtype of an input signal (1-D float64, float32 or
// int16; int16 scaled by 1/32768 as the WAV reader scales 16-bit samples).
// Empty and non-finite inputs pass through to Analyze, which refuses them.
Samples ToSamples(const AnyArray& x) {
  // This check comes before any use of stride(0) or shape(0), which a 0-D array does not have. A
  // 2-D array with a single column is refused too, so a mono signal has to be flattened by the
  // caller.
  if (x.ndim() != 1) {
    RaiseValueError("x must be a 1-D array of samples (one channel), not a " +
                    std::to_string(x.ndim()) + "-D array.");
  }
  Samples s;
  const size_t n = x.shape(0);
  // The stride of an array with zero or one element is never used to step, so whatever value it
  // holds, such an array still counts as contiguous.
  if (HasDtype<double>(x) && (x.stride(0) == 1 || n <= 1)) {
    // No copy is made here: the span borrows the numpy buffer and is valid only while `x` is. The
    // bound functions keep `x` as a parameter for the whole call, which covers the stretch where
    // the GIL is released.
    s.view = std::span<const double>(static_cast<const double*>(x.data()), n);
    return s;
  }
  // float64 is in this list although it was tested above, because a strided float64 array falls
  // through to here and is gathered into a contiguous copy.
  if (!HasDtype<double>(x) && !HasDtype<float>(x) && !HasDtype<int16_t>(x)) {
    RaiseValueError("x must hold float64, float32 or int16 samples, not " + DtypeName(x.dtype()) +
                    ".");
  }
  s.converted.resize(n);
  if (HasDtype<double>(x)) {
    GatherDoubles<double>(x, 1.0, s.converted.data());
  } else if (HasDtype<float>(x)) {
    GatherDoubles<float>(x, 1.0, s.converted.data());
  } else {
    // Only the integer type is scaled. float32 and float64 samples keep their values, so float
    // data that holds 16-bit magnitudes is not brought down to [-1, 1].
    GatherDoubles<int16_t>(x, 1.0 / kInt16FullScale, s.converted.data());
  }
  // Set only after the resize and the fill, since a later reallocation of `converted` would leave
  // the span pointing at freed memory.
  s.view = s.converted;
  return s;
}

// A sampling rate from Python: a whole number of hertz within int. The range
// of accepted rates is Analyze's to check.
int ToSampleRate(double fs) {
  // isfinite comes first so that NaN and infinity are refused before the other tests. The 1e9
  // limit lies below the largest 32-bit int, 2147483647, which keeps the cast at the end defined.
  // 44100.0 passes and 44100.5 does not; -8000.0 also passes here and is left to the library.
  if (!std::isfinite(fs) || fs != std::floor(fs) || std::fabs(fs) > 1e9) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", fs);
    RaiseValueError(std::string("fs must be a whole number of hertz from ") +
                    std::to_string(trivox::kMinSampleRate) + " to " +
                    std::to_string(trivox::kMaxSampleRate) + ", not " + text + ".");
  }
  return static_cast<int>(fs);
}

// Copies a float64 or float32 array of `ndim` (1 or 2) dimensions into doubles,
// row-major. `name` and `layout` describe the field in messages.
std::vector<double> CopyFloats(const AnyArray& a, const char* name, size_t ndim, const char* layout,
                               int64_t& rows, int64_t& columns) {
  // The dimensions must be settled before stride(0), stride(1) and shape(1) are read below, as an
  // array with fewer dimensions has no such entries.
  if (a.ndim() != ndim) {
    RaiseValueError(std::string(name) + " must be a " + std::to_string(ndim) + "-D array (" +
                    layout + "), not a " + std::to_string(a.ndim()) + "-D array.");
  }
  // Tested once, ahead of the loops, and reused per element to pick the pointer type. Anything
  // that is neither float64 nor float32 is refused, integers included, so past this point "not
  // double" means float32.
  const bool is_double = HasDtype<double>(a);
  if (!is_double && !HasDtype<float>(a)) {
    RaiseValueError(std::string(name) + " must hold float64 or float32 values, not " +
                    DtypeName(a.dtype()) + ".");
  }
  // `rows` and `columns` are outputs: the returned vector is flat, and CopyMatrix needs both to
  // give it its shape back. A 1-D array counts as a single column, so the same loop serves
  // vectors.
  rows = static_cast<int64_t>(a.shape(0));
  columns = ndim == 2 ? static_cast<int64_t>(a.shape(1)) : 1;
  const int64_t row_stride = a.stride(0);
  const int64_t column_stride = ndim == 2 ? a.stride(1) : 1;
  std::vector<double> out(static_cast<size_t>(rows * columns));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < columns; ++j) {
      // Reading through both strides accepts any memory order and writes rows one after another.
      // For a Fortran-ordered array of 3 x 513 the strides are 1 and 3: element (2, 5) is read at
      // 2 + 15 = 17 and stored at 2 * 513 + 5 = 1031.
      const int64_t at = i * row_stride + j * column_stride;
      out[static_cast<size_t>(i * columns + j)] =
          is_double ? static_cast<const double*>(a.data())[at]
                    : static_cast<double>(static_cast<const float*>(a.data())[at]);
    }
  }
  return out;
}

// The row and column counts are dropped because the vector's own size already says how many frames
// there are. Whether that number agrees with the other fields is decided later, by
// ValidateFeatures.
std::vector<double> CopyVector(const AnyArray& a, const char* name) {
  int64_t rows = 0, columns = 0;
  return CopyFloats(a, name, 1, "one value per frame", rows, columns);
}

// Goes through a flat row-major vector, then copies it into the Matrix in one block; this relies
// on Matrix keeping its rows back to back in the same order.
trivox::Matrix CopyMatrix(const AnyArray& a, const char* name, const char* layout) {
  int64_t rows = 0, columns = 0;
  std::vector<double> values = CopyFloats(a, name, 2, layout, rows, columns);
  trivox::Matrix m(rows, columns);
  // An array with no rows or no columns skips the copy, since the data pointers of empty storage
  // may be null and memcpy must not be given those, even for zero bytes.
  if (!values.empty()) std::memcpy(m.data(), values.data(), values.size() * sizeof(double));
  return m;
}

std::vector<int32_t> CopyHalves(const AnyArray& a) {
  if (a.ndim() != 1) {
    RaiseValueError("excitation_half must be a 1-D array (one value per frame), not a " +
                    std::to_string(a.ndim()) + "-D array.");
  }
  const auto code = static_cast<nb::dlpack::dtype_code>(a.dtype().code);
  // Both widths are taken because numpy makes int64 arrays from plain Python integers on many
  // platforms, while the excitation_half property itself hands out int32. Unsigned and narrower
  // integers are refused.
  const bool is_integer =
      (code == nb::dlpack::dtype_code::Int && (a.dtype().bits == 32 || a.dtype().bits == 64));
  if (!is_integer) {
    RaiseValueError("excitation_half must hold int32 or int64 values, not " + DtypeName(a.dtype()) +
                    ".");
  }
  std::vector<int32_t> out(a.shape(0));
  for (size_t i = 0; i < out.size(); ++i) {
    const int64_t at = static_cast<int64_t>(i) * a.stride(0);
    // Both widths are read into an int64 so that one range check serves the two; for int32 input
    // that check can never fail.
    const int64_t v = a.dtype().bits == 32 ? static_cast<const int32_t*>(a.data())[at]
                                           : static_cast<const int64_t*>(a.data())[at];
    // Refuses instead of letting the cast below wrap: 3000000000 would otherwise become
    // -1294967296 and look like an ordinary value. The message gives the frame index so that the
    // entry can be found.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      RaiseValueError("excitation_half holds a value outside the 32-bit range at frame " +
                      std::to_string(i) + ".");
    }
    out[i] = static_cast<int32_t>(v);
  }
  return out;
}

// The array a Features field is built from, given any array-like: sequences
// become arrays, and an array in the other byte order (read from a file with
// np.dtype(">f8"), say) becomes a native copy, which is what the copies read.
AnyArray FieldArray(nb::handle value, const char* name) {
  // Declared outside the try block because the checks after it work on the converted object. An
  // input that is already a numpy array comes back from asarray as the same array, without a copy.
  nb::object a;
  try {
    // Errors raised by numpy here are rewritten to name the field, but only ValueError and
    // TypeError; others, such as a KeyboardInterrupt or MemoryError, travel on unchanged.
    a = nb::module_::import_("numpy").attr("asarray")(value);
  } catch (nb::python_error& e) {
    // A ragged sequence: numpy's own message does not say which field.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    // Trailing full stops and newlines are stripped from the error text so that the sentence built
    // around it ends in exactly one full stop.
    std::string reason = e.what();
    while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n')) reason.pop_back();
    RaiseValueError(std::string(name) + " is not an array of numbers: " + reason + ".");
  }
  nb::object dtype = a.attr("dtype");
  // numpy's kind letter covers bool, signed, unsigned, float and complex numbers in "biufc".
  // Strings and object arrays stop here with the field's name: f0=["a"] gives "f0 must hold
  // numbers, not <U1." Which widths a field takes is checked later, by CopyFloats and CopyHalves.
  const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
  if (kind.empty() || std::string("biufc").find(kind[0]) == std::string::npos) {
    RaiseValueError(std::string(name) + " must hold numbers, not " +
                    nb::cast<std::string>(nb::str(dtype)) + ".");
  }
  // This must precede the cast to AnyArray: the copying functions read elements through plain C++
  // pointers and would take swapped bytes for other numbers. The "=" asks numpy for the same type
  // in the machine's own byte order.
  if (!nb::cast<bool>(dtype.attr("isnative"))) {
    a = a.attr("astype")(dtype.attr("newbyteorder")("="));
  }
  // The AnyArray holds a reference to the array it was made from, so a temporary produced by
  // asarray or astype lives on in FeatureParts after `a` is gone.
  return nb::cast<AnyArray>(a);
}

std::optional<AnyArray> OptionalFieldArray(const std::optional<nb::handle>& value,
                                           const char* name) {
  // An argument that is absent and one given as None are treated alike, so Python callers can pass
  // on a property that returned None.
  if (!value || value->is_none()) return std::nullopt;
  return FieldArray(*value, name);
}

// Arrays and scalars a Features object is built from (a model's output, or a
// pickled Features).
struct FeatureParts {
  // Both ways in, the constructor and PartsFromState, assign each field, so the initial values
  // here are always overwritten. The defaults a Python caller sees are those in the nb::arg list
  // of __init__.
  int sample_rate = 0;
  AnyArray f0;
  AnyArray spectrogram;
  std::optional<AnyArray> aperiodicity;
  std::optional<AnyArray> excitation;
  std::optional<AnyArray> time;
  std::optional<AnyArray> excitation_half;
  // When not given, BuildFeatures leaves the noise state that a new trivox::Features starts with.
  std::optional<std::array<uint32_t, 4>> noise_state;
  double frame_period_ms = trivox::FrameGrid::kPeriodMs;
  double f0_floor = 80.0;
  double f0_ceiling = 640.0;
  double bands_per_octave = 2.0;
  int f0_decimation = 12;
  // Left unset, it is worked out from f0_decimation in BuildFeatures. A pickled object supplies
  // it, so the recorded ratio is restored and not computed again.
  std::optional<int> f0_decimation_used;
};

// The single way from Python arrays to a Features, shared by __init__ and __setstate__, so an
// unpickled object passes the same checks as a new one. It copies the arrays in, fills what was
// left out and validates last; any failure throws before the caller has an object. Needs the GIL
// on entry.
trivox::Features BuildFeatures(const FeatureParts& parts) {
  trivox::Features f;
  f.sample_rate = parts.sample_rate;
  f.frame_period_ms = parts.frame_period_ms;
  f.settings.f0_floor_hz = parts.f0_floor;
  f.settings.f0_ceiling_hz = parts.f0_ceiling;
  f.settings.bands_per_octave = parts.bands_per_octave;
  f.settings.f0_decimation = parts.f0_decimation;
  // Order of preference: an explicit value, then the library's choice for the sampling rate when
  // automatic decimation was asked for, then the requested ratio itself. With the constructor's
  // default of 12 and no explicit value, 12 is recorded.
  if (parts.f0_decimation_used) {
    f.f0_decimation_used = *parts.f0_decimation_used;
  } else if (parts.f0_decimation == trivox::AnalysisSettings::kAutoDecimation) {
    f.f0_decimation_used = trivox::AutoDecimationRatio(parts.sample_rate);
  } else {
    f.f0_decimation_used = parts.f0_decimation;
  }
  f.f0 = CopyVector(parts.f0, "f0");
  // The width is the number of bins from zero up to half the sampling rate, so a spectrogram of
  // 513 columns yields a transform size of (513 - 1) * 2 = 1024 below; one without columns yields
  // 0.
  f.spectrogram = CopyMatrix(parts.spectrogram, "spectrogram", "frames x (fft_size / 2 + 1) bins");
  // The spectrogram's width gives the transform size; ValidateFeatures checks
  // that it belongs to the sampling rate.
  f.fft_size =
      f.spectrogram.columns() > 0 ? static_cast<int>((f.spectrogram.columns() - 1) * 2) : 0;
  if (parts.aperiodicity) {
    f.aperiodicity =
        CopyMatrix(*parts.aperiodicity, "aperiodicity", "frames x (fft_size / 2 + 1) bins");
  }
  if (parts.excitation) {
    f.excitation = CopyMatrix(*parts.excitation, "excitation", "frames x (fft_size + 1) values");
  }
  // An empty matrix means "no such source" to the library: one given with no
  // rows would pass unnoticed, so refuse it here.
  const int64_t frames = static_cast<int64_t>(f.f0.size());
  // Looks at whether the argument was given, not only at the matrix, because after the copy an
  // empty array and a missing one are the same. With no frames in f0 the test is skipped and the
  // outcome is left to ValidateFeatures.
  if (parts.aperiodicity && f.aperiodicity.empty() && frames > 0) {
    RaiseValueError("aperiodicity has 0 rows; f0 has " + std::to_string(frames) + " frames.");
  }
  if (parts.excitation && f.excitation.empty() && frames > 0) {
    RaiseValueError("excitation has 0 rows; f0 has " + std::to_string(frames) + " frames.");
  }
  if (parts.time) {
    f.time = CopyVector(*parts.time, "time");
  } else {
    // Times default to the library's own frame grid, one per f0 value, so the two lengths agree by
    // construction. At 5 ms per frame, frame 200 lies at 1.0 s.
    f.time.resize(f.f0.size());
    for (size_t k = 0; k < f.time.size(); ++k) {
      f.time[k] = trivox::FrameGrid::FrameTime(static_cast<int64_t>(k));
    }
  }
  if (parts.excitation_half) f.excitation_half = CopyHalves(*parts.excitation_half);
  if (parts.noise_state) f.noise_state.words = *parts.noise_state;
  // Declared outside the block so that the result outlives the release scope: validation reads
  // only C++ data and can run without the GIL, but raising from the status needs it back.
  trivox::Status status;
  {
    nb::gil_scoped_release release;
    status = trivox::ValidateFeatures(f);
  }
  // rfind with position 0 is a "starts with" test. Callers never pass fft_size, so a message about
  // it would puzzle them. This depends on the wording of the library's messages: if they stop
  // beginning with "fft_size", the plain message is raised by Check instead.
  if (!status.ok() && status.error().message.rfind("fft_size", 0) == 0) {
    // The transform size was taken from the spectrogram's width: say so.
    Raise({status.error().code, "spectrogram has " + std::to_string(f.spectrogram.columns()) +
                                    " columns, so " + status.error().message});
  }
  Check(status);
  return f;
}

// Views into a Features object: numpy arrays over its C++ storage, keeping the
// Python object alive while any view exists.
nb::object VectorView(const trivox::Features& f, const std::vector<double>& v) {
  // nb::find looks up the Python object that wraps `f` by its address, and the array then holds a
  // reference to it as owner. So `f` must be the instance Python holds, not a C++ copy, and `v`
  // must be one of its members. The array is writable: assigning to its elements changes the
  // Features itself.
  return nb::cast(DoubleArray1(const_cast<double*>(v.data()), {v.size()}, nb::find(&f)));
}

nb::object MatrixView(const trivox::Features& f, const trivox::Matrix& m) {
  // An empty matrix stands for a source that is not there, which Python sees as None and not as an
  // array of zero rows.
  if (m.empty()) return nb::none();
  return nb::cast(DoubleArray2(const_cast<double*>(m.data()),
                               {static_cast<size_t>(m.rows()), static_cast<size_t>(m.columns())},
                               nb::find(&f)));
}

// A numpy array that takes over a vector the library filled.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> OwnedArray(std::vector<T>&& values) {
  // Moving into a heap vector keeps the sample buffer without copying it and gives it an address
  // that outlives this call. The capsule is the array's owner, so the vector is deleted once the
  // last numpy array that refers to it is gone.
  auto* heap = new std::vector<T>(std::move(values));
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::ndarray<nb::numpy, T, nb::ndim<1>>(heap->data(), {heap->size()}, owner);
}

// The names are matched exactly, case included. Like the other Parse functions it can raise a
// Python error, so callers run it before they release the GIL.
trivox::Source ParseSource(const std::string& name) {
  if (name == "both") return trivox::Source::kBoth;
  if (name == "excitation") return trivox::Source::kExcitation;
  if (name == "aperiodicity") return trivox::Source::kAperiodicity;
  RaiseValueError("source must be 'both', 'excitation' or 'aperiodicity', not '" + name + "'.");
}

// A road reads a single source, so "both" is accepted by ParseSource but refused here.
trivox::Road ParseRoad(const std::string& name) {
  if (name == "excitation") return trivox::Road::kExcitation;
  if (name == "aperiodicity") return trivox::Road::kAperiodicity;
  RaiseValueError("road must be 'excitation' or 'aperiodicity', not '" + name + "'.");
}

trivox::PulsePlacement ParsePlacement(const std::string& name) {
  if (name == "centred") return trivox::PulsePlacement::kCentred;
  if (name == "classic") return trivox::PulsePlacement::kClassic;
  RaiseValueError("pulse_placement must be 'centred' or 'classic', not '" + name + "'.");
}

// The format is a string and not a number because "32f" has to tell 32-bit float samples from
// integers.
trivox::SampleFormat ParseBits(const std::string& bits) {
  if (bits == "16") return trivox::SampleFormat::kPcm16;
  if (bits == "24") return trivox::SampleFormat::kPcm24;
  if (bits == "32f") return trivox::SampleFormat::kFloat32;
  RaiseValueError("bits must be '16', '24' or '32f', not '" + bits + "'.");
}

trivox::AnalysisSettings MakeAnalysisSettings(double f0_floor, double f0_ceiling, int f0_decimation,
                                              int threads) {
  // bands_per_octave is not set, so it stays at the library's default; the Python analysis
  // functions offer no argument for it.
  trivox::AnalysisSettings settings;
  settings.f0_floor_hz = f0_floor;
  settings.f0_ceiling_hz = f0_ceiling;
  settings.f0_decimation = f0_decimation;
  settings.threads = threads;
  return settings;
}

// The F0 stages alone, without the GIL: (time, f0).
std::pair<DoubleArray1, DoubleArray1> AnalyzeF0(const AnyArray& x, double fs, double f0_floor,
                                                double f0_ceiling, int f0_decimation, int threads) {
  // All argument conversion happens before the release scope, because it touches Python objects
  // and may raise. The bound functions here that take samples follow the same order: convert,
  // release and compute, take the GIL back, then raise or build the arrays.
  const Samples samples = ToSamples(x);
  const int rate = ToSampleRate(fs);
  const trivox::AnalysisSettings settings =
      MakeAnalysisSettings(f0_floor, f0_ceiling, f0_decimation, threads);
  // The optional lets the result be created inside the release scope and read after it, once the
  // GIL is held again and Raise may be called.
  std::optional<trivox::Result<trivox::Features>> result;
  {
    nb::gil_scoped_release release;
    result.emplace(trivox::AnalyzeF0(samples.view, rate, settings));
  }
  if (!result->ok()) Raise(result->error());
  trivox::Features& f = result->value();
  // Moves only the two vectors out; the rest of the Features is dropped with `result`. The arrays
  // therefore own their data and are not tied to a Features object as the property views are.
  return {OwnedArray(std::move(f.time)), OwnedArray(std::move(f.f0))};
}

trivox::Features Analyze(const AnyArray& x, double fs, double f0_floor, double f0_ceiling,
                         int f0_decimation, const std::string& source, int threads) {
  const Samples samples = ToSamples(x);
  const int rate = ToSampleRate(fs);
  // A misspelt source name is reported here, before the long analysis starts.
  const trivox::Source sources = ParseSource(source);
  const trivox::AnalysisSettings settings =
      MakeAnalysisSettings(f0_floor, f0_ceiling, f0_decimation, threads);
  std::optional<trivox::Result<trivox::Features>> result;
  {
    nb::gil_scoped_release release;
    result.emplace(trivox::Analyze(samples.view, rate, settings, sources));
  }
  if (!result->ok()) Raise(result->error());
  return std::move(*result).value();
}

// Scales and stretches a copy of the features when asked to (the caller's
// object stays as it was), then synthesises. Runs without the GIL.
trivox::Result<std::vector<double>> ModifyAndSynthesize(const trivox::Features& features,
                                                        trivox::Road road, double f0_scale,
                                                        double formant_stretch,
                                                        const trivox::SynthesisSettings& settings) {
  // Features are validated when built, but their arrays can be written to from Python through the
  // views, so they are checked again before use. Failures are returned and never raised, since
  // this runs without the GIL.
  const trivox::Status valid = trivox::ValidateFeatures(features);
  if (!valid.ok()) return valid.error();
  // With both factors at exactly 1.0 the copy of all matrices is avoided. NaN compares unequal to
  // 1.0, so it does not take this shortcut and goes to ScalePitch or StretchFormants to be judged.
  if (f0_scale == 1.0 && formant_stretch == 1.0) {
    return trivox::Synthesize(features, road, settings);
  }
  // A full copy, because ScalePitch and StretchFormants change their argument in place and
  // `features` is the object Python still holds.
  trivox::Features modified = features;
  if (f0_scale != 1.0) {
    const trivox::Status scaled = trivox::ScalePitch(modified, f0_scale);
    if (!scaled.ok()) return scaled.error();
  }
  if (formant_stretch != 1.0) {
    const trivox::Status stretched = trivox::StretchFormants(modified, formant_stretch);
    if (!stretched.ok()) return stretched.error();
  }
  return trivox::Synthesize(modified, road, settings);
}

trivox::SynthesisSettings MakeSynthesisSettings(const std::string& pulse_placement, int threads) {
  trivox::SynthesisSettings settings;
  // ParsePlacement may raise, so the settings have to be made while the GIL is held; both callers
  // do this ahead of their release scope.
  settings.pulse_placement = ParsePlacement(pulse_placement);
  settings.threads = threads;
  return settings;
}

DoubleArray1 Synthesize(const trivox::Features& features, const std::string& road_name,
                        double f0_scale, double formant_stretch, const std::string& pulse_placement,
                        int threads) {
  // The road name and settings are resolved before the release scope, so a bad name fails at once
  // and no Python error can arise inside it.
  const trivox::Road road = ParseRoad(road_name);
  const trivox::SynthesisSettings settings = MakeSynthesisSettings(pulse_placement, threads);
  std::optional<trivox::Result<std::vector<double>>> result;
  {
    nb::gil_scoped_release release;
    result.emplace(ModifyAndSynthesize(features, road, f0_scale, formant_stretch, settings));
  }
  if (!result->ok()) Raise(result->error());
  return OwnedArray(std::move(*result).value());
}

// Analysis and synthesis in one pass without the GIL; the analysis computes
// only the source the road reads and never holds every row, as the command
// line does.
DoubleArray1 Resynthesize(const AnyArray& x, double fs, const std::string& road_name,
                          double f0_scale, double formant_stretch,
                          const std::string& pulse_placement, double f0_floor, double f0_ceiling,
                          int f0_decimation, int threads) {
  const Samples samples = ToSamples(x);
  const int rate = ToSampleRate(fs);
  const trivox::Road road = ParseRoad(road_name);
  const trivox::SynthesisSettings synthesis = MakeSynthesisSettings(pulse_placement, threads);
  const trivox::AnalysisSettings analysis =
      MakeAnalysisSettings(f0_floor, f0_ceiling, f0_decimation, threads);
  std::optional<trivox::Result<std::vector<double>>> result;
  {
    nb::gil_scoped_release release;
    // Both factors are passed on unchecked, and the library's own Resynthesize applies them;
    // ModifyAndSynthesize is not involved, as there is no finished Features object to copy or
    // scale here.
    result.emplace(trivox::Resynthesize(samples.view, rate, analysis, road, f0_scale,
                                        formant_stretch, synthesis));
  }
  if (!result->ok()) Raise(result->error());
  return OwnedArray(std::move(*result).value());
}

trivox::Features Load(const std::string& path) {
  std::optional<trivox::Result<trivox::Features>> result;
  {
    nb::gil_scoped_release release;
    result.emplace(trivox::LoadFeatures(path));
  }
  // A file that cannot be read and one with bad content reach this point alike; Raise tells them
  // apart by code, giving OSError for the first kind and ValueError for invalid input.
  if (!result->ok()) Raise(result->error());
  return std::move(*result).value();
}

void Save(const trivox::Features& features, const std::string& path, bool float32) {
  trivox::FeatureFileOptions options;
  options.float32 = float32;
  // Kept outside the block so that Check can raise from it after the GIL has been taken back.
  trivox::Status status;
  {
    nb::gil_scoped_release release;
    status = trivox::SaveFeatures(features, path, options);
  }
  Check(status);
}

std::tuple<DoubleArray1, int> ReadAudio(const std::string& path, std::optional<int> channel,
                                        bool mix) {
  trivox::ChannelChoice choice;
  // When Python passes None, the library's default channel choice stays in place. `mix` is handed
  // on as given, so a call that sets both leaves the decision to trivox::ReadAudio.
  if (channel) choice.channel = *channel;
  choice.mix = mix;
  std::optional<trivox::Result<trivox::Audio>> result;
  {
    nb::gil_scoped_release release;
    result.emplace(trivox::ReadAudio(path, choice));
  }
  if (!result->ok()) Raise(result->error());
  trivox::Audio audio = std::move(*result).value();
  // The sample buffer passes to numpy without a copy; the rate is returned beside it because the
  // array itself cannot carry it.
  return {OwnedArray(std::move(audio.samples)), audio.sample_rate};
}

std::tuple<int64_t, double> WriteAudio(const std::string& path, const AnyArray& y, double fs,
                                       const std::string& bits, double gain_db) {
  // The same conversion as for analysis, so int16 input is first scaled to [-1, 1) and then
  // written in the format that `bits` names, with the gain passed along in decibels.
  const Samples samples = ToSamples(y);
  const int rate = ToSampleRate(fs);
  trivox::AudioWriteOptions options;
  options.format = ParseBits(bits);
  options.gain_db = gain_db;
  std::optional<trivox::Result<trivox::AudioWriteReport>> result;
  {
    nb::gil_scoped_release release;
    result.emplace(trivox::WriteAudio(path, samples.view, rate, options));
  }
  if (!result->ok()) Raise(result->error());
  // Returns how many samples were clipped and the peak, so the Python side can report clipping,
  // which is not treated as an error here.
  return {result->value().clipped_samples, result->value().peak};
}

// The pickled form: the constructor's keywords.
nb::dict FeaturesState(const trivox::Features& f) {
  // PartsFromState reads these same keys, so a field added here must be added there too. The
  // arrays are views, not copies; the pickler reads them out of the C++ storage. fft_size is left
  // out because BuildFeatures derives it again from the spectrogram's width.
  nb::dict state;
  state["sample_rate"] = f.sample_rate;
  state["f0"] = VectorView(f, f.f0);
  state["spectrogram"] = MatrixView(f, f.spectrogram);
  state["aperiodicity"] = MatrixView(f, f.aperiodicity);
  state["excitation"] = MatrixView(f, f.excitation);
  state["time"] = VectorView(f, f.time);
  state["excitation_half"] =
      f.excitation_half.empty()
          ? nb::none()
          : nb::cast(Int32Array1(const_cast<int32_t*>(f.excitation_half.data()),
                                 {f.excitation_half.size()}, nb::find(&f)));
  state["noise_state"] = nb::cast(f.noise_state.words);  // a list of four ints
  state["frame_period_ms"] = f.frame_period_ms;
  state["f0_floor"] = f.settings.f0_floor_hz;
  state["f0_ceiling"] = f.settings.f0_ceiling_hz;
  state["bands_per_octave"] = f.settings.bands_per_octave;
  state["f0_decimation"] = f.settings.f0_decimation;
  state["f0_decimation_used"] = f.f0_decimation_used;
  return state;
}

std::optional<AnyArray> OptionalArray(const nb::dict& state, const char* key) {
  // A missing key and a stored None both mean "not given". The required entries in PartsFromState
  // are looked up directly, so leaving one of those out raises an error.
  if (!state.contains(key) || state[key].is_none()) return std::nullopt;
  return nb::cast<AnyArray>(state[key]);
}

FeatureParts PartsFromState(const nb::dict& state) {
  FeatureParts p;
  p.sample_rate = nb::cast<int>(state["sample_rate"]);
  // The arrays are cast directly, without the conversion that FieldArray gives constructor
  // arguments: a state is expected to hold real arrays, as FeaturesState writes them, not lists.
  p.f0 = nb::cast<AnyArray>(state["f0"]);
  p.spectrogram = nb::cast<AnyArray>(state["spectrogram"]);
  p.aperiodicity = OptionalArray(state, "aperiodicity");
  p.excitation = OptionalArray(state, "excitation");
  p.time = OptionalArray(state, "time");
  p.excitation_half = OptionalArray(state, "excitation_half");
  p.noise_state = nb::cast<std::array<uint32_t, 4>>(state["noise_state"]);
  p.frame_period_ms = nb::cast<double>(state["frame_period_ms"]);
  p.f0_floor = nb::cast<double>(state["f0_floor"]);
  p.f0_ceiling = nb::cast<double>(state["f0_ceiling"]);
  p.bands_per_octave = nb::cast<double>(state["bands_per_octave"]);
  p.f0_decimation = nb::cast<int>(state["f0_decimation"]);
  // Always set from the state, so BuildFeatures keeps the ratio recorded at analysis time even
  // where automatic decimation had been asked for.
  p.f0_decimation_used = nb::cast<int>(state["f0_decimation_used"]);
  return p;
}

std::string SourcesText(const trivox::Features& f) {
  // The case with both sources has to be tested first, or the single-source lines would catch it
  // and hide the second one.
  if (f.has_excitation() && f.has_aperiodicity()) return "excitation+aperiodicity";
  if (f.has_excitation()) return "excitation";
  if (f.has_aperiodicity()) return "aperiodicity";
  return "none";
}

}  // namespace

// Shown to Python users as the class's help text. The shapes, dtypes and defaults it promises are
// enforced by FieldArray, the Copy functions and BuildFeatures, so a change there needs a change
// here.
constexpr const char* kFeaturesDoc =
    R"(Everything an analysis produced and everything a synthesis reads.

The arrays (time, f0, spectrogram, aperiodicity, excitation, excitation_half)
are numpy views of the C++ storage: reading them copies nothing, and each view
keeps its Features object alive.

Built from arrays a model produced, with keyword arguments only:
    Features(sample_rate=16000, f0=f0, spectrogram=sp, aperiodicity=ap)
sample_rate: Hz. f0: frame_count values in Hz (0 = unvoiced). spectrogram:
frame_count x (fft_size // 2 + 1) linear powers, fft_size being the transform
size that belongs to sample_rate. aperiodicity: the same shape, values in
[0, 1]. excitation: frame_count x (fft_size + 1). time: frame times in seconds
(default k * 5 ms). excitation_half: int32 per frame. noise_state: four uint32
words. The float arrays may be float64 or float32 in either byte order, or
sequences of numbers; they are copied in.

Raises ValueError naming the field when an array has the wrong dimensions or
dtype, when lengths or shapes disagree, or when a value is not finite, an F0 is
negative, a power is not positive or an aperiodicity lies outside [0, 1].)";

NB_MODULE(_trivox, m) {
  m.doc() = "The C++ core of trivox; use the functions of the trivox package.";
  // Features held by module globals at interpreter exit are not leaks worth a report.
  nb::set_leak_warnings(false);
  // Exported from the library's constants so that the Python package need not repeat the numbers
  // and cannot drift away from them.
  m.attr("MIN_SAMPLE_RATE") = trivox::kMinSampleRate;
  m.attr("MAX_SAMPLE_RATE") = trivox::kMaxSampleRate;
  m.attr("FRAME_PERIOD_MS") = trivox::FrameGrid::kPeriodMs;
  m.attr("FEATURE_FORMAT_VERSION") = trivox::kFeatureFormatVersion;
  m.attr("__version__") = trivox::Version();

  // The properties have no setters, so an array cannot be replaced by one of another shape. Its
  // elements can still be written through the view, which is why synthesis validates again.
  nb::class_<trivox::Features>(m, "Features", kFeaturesDoc)
      .def(
          "__init__",
          [](trivox::Features* self, int sample_rate, nb::handle f0, nb::handle spectrogram,
             std::optional<nb::handle> aperiodicity, std::optional<nb::handle> excitation,
             std::optional<nb::handle> time, std::optional<nb::handle> excitation_half,
             std::optional<std::array<uint32_t, 4>> noise_state, double frame_period_ms,
             double f0_floor, double f0_ceiling, double bands_per_octave, int f0_decimation,
             std::optional<int> f0_decimation_used) {
            FeatureParts p;
            p.sample_rate = sample_rate;
            // The fields arrive as plain handles, not as typed arrays, so that lists are accepted
            // and a refusal can name the field; a typed parameter would fail with nanobind's
            // general message about incompatible arguments.
            p.f0 = FieldArray(f0, "f0");
            p.spectrogram = FieldArray(spectrogram, "spectrogram");
            p.aperiodicity = OptionalFieldArray(aperiodicity, "aperiodicity");
            p.excitation = OptionalFieldArray(excitation, "excitation");
            p.time = OptionalFieldArray(time, "time");
            p.excitation_half = OptionalFieldArray(excitation_half, "excitation_half");
            p.noise_state = noise_state;
            p.frame_period_ms = frame_period_ms;
            p.f0_floor = f0_floor;
            p.f0_ceiling = f0_ceiling;
            p.bands_per_octave = bands_per_octave;
            p.f0_decimation = f0_decimation;
            p.f0_decimation_used = f0_decimation_used;
            // nanobind passes memory that is allocated but not yet constructed, hence placement
            // new and not an assignment. BuildFeatures finishes or throws before the constructor
            // runs, so a refused argument leaves no half-made object behind.
            new (self) trivox::Features(BuildFeatures(p));
          },
          nb::kw_only(), nb::arg("sample_rate"), nb::arg("f0"), nb::arg("spectrogram"),
          nb::arg("aperiodicity") = nb::none(), nb::arg("excitation") = nb::none(),
          nb::arg("time") = nb::none(), nb::arg("excitation_half") = nb::none(),
          nb::arg("noise_state") = nb::none(),
          nb::arg("frame_period_ms") = trivox::FrameGrid::kPeriodMs, nb::arg("f0_floor") = 80.0,
          nb::arg("f0_ceiling") = 640.0, nb::arg("bands_per_octave") = 2.0,
          nb::arg("f0_decimation") = 12, nb::arg("f0_decimation_used") = nb::none())
      .def_prop_ro(
          "time", [](const trivox::Features& f) { return VectorView(f, f.time); },
          "Frame times in seconds (k * 5 ms), float64 array of frame_count values, a view of the "
          "C++ storage.")
      .def_prop_ro(
          "f0", [](const trivox::Features& f) { return VectorView(f, f.f0); },
          "F0 contour in Hz per frame (0 marks an unvoiced frame), float64 array of frame_count "
          "values, a view.")
      .def_prop_ro(
          "spectrogram", [](const trivox::Features& f) { return MatrixView(f, f.spectrogram); },
          "Smooth power spectral envelope, linear power, float64 array of frame_count x (fft_size "
          "// 2 + 1), a view.")
      .def_prop_ro(
          "aperiodicity", [](const trivox::Features& f) { return MatrixView(f, f.aperiodicity); },
          "Band aperiodicity per bin in [0, 1], float64 array of frame_count x (fft_size // 2 + "
          "1), a view; None when not analysed.")
      .def_prop_ro(
          "excitation", [](const trivox::Features& f) { return MatrixView(f, f.excitation); },
          "Excitation spectra, packed half spectrum, float64 array of frame_count x (fft_size + "
          "1), a view; None when not analysed.")
      .def_prop_ro(
          "excitation_half",
          [](const trivox::Features& f) -> nb::object {
            if (f.excitation_half.empty()) return nb::none();
            // Built by hand because VectorView handles only doubles; the owner works the same way
            // and keeps the Features alive while the array exists.
            return nb::cast(Int32Array1(const_cast<int32_t*>(f.excitation_half.data()),
                                        {f.excitation_half.size()}, nb::find(&f)));
          },
          "Per frame, half the length in samples of the segment each excitation row was cut from "
          "(int32); None when not known.")
      .def_prop_ro(
          "noise_state",
          [](const trivox::Features& f) {
            // The words are copied into a tuple of Python ints, so unlike the arrays this is a
            // snapshot and cannot be used to change the state.
            const std::array<uint32_t, 4>& w = f.noise_state.words;
            return nb::make_tuple(w[0], w[1], w[2], w[3]);
          },
          "The four 32-bit state words of the noise stream after analysis (the aperiodicity road "
          "continues from them).")
      .def_prop_ro(
          "sample_rate", [](const trivox::Features& f) { return f.sample_rate; },
          "Sampling rate in Hz.")
      .def_prop_ro(
          "frame_period_ms", [](const trivox::Features& f) { return f.frame_period_ms; },
          "Milliseconds between frames (5.0).")
      .def_prop_ro(
          "fft_size", [](const trivox::Features& f) { return f.fft_size; },
          "Transform size of the spectra in samples.")
      .def_prop_ro(
          "frame_count", [](const trivox::Features& f) { return f.frame_count(); },
          "Number of frames.")
      .def_prop_ro(
          "f0_floor", [](const trivox::Features& f) { return f.settings.f0_floor_hz; },
          "Lowest F0 the analysis searched, Hz.")
      .def_prop_ro(
          "f0_ceiling", [](const trivox::Features& f) { return f.settings.f0_ceiling_hz; },
          "Highest F0 the analysis searched, Hz.")
      .def_prop_ro(
          "bands_per_octave", [](const trivox::Features& f) { return f.settings.bands_per_octave; },
          "F0 analysis bands per octave.")
      .def_prop_ro(
          "f0_decimation", [](const trivox::Features& f) { return f.settings.f0_decimation; },
          "Decimation ratio the analysis was asked for (0: chosen from the sampling rate).")
      .def_prop_ro(
          "f0_decimation_used", [](const trivox::Features& f) { return f.f0_decimation_used; },
          "Decimation ratio the F0 analysis applied.")
      .def("copy", [](const trivox::Features& f) { return trivox::Features(f); })
      .def("__copy__", [](const trivox::Features& f) { return trivox::Features(f); })
      .def(
          "__deepcopy__", [](const trivox::Features& f, nb::handle) { return trivox::Features(f); },
          nb::arg("memo"))
      .def("__getstate__", &FeaturesState)
      .def("__setstate__",
           [](trivox::Features& self, const nb::dict& state) {
             // As in __init__, `self` refers to storage without a live object in it, so assigning
             // to it would be undefined. State from a damaged pickle goes through the same
             // validation as constructor arguments.
             new (&self) trivox::Features(BuildFeatures(PartsFromState(state)));
           })
      .def("__len__", [](const trivox::Features& f) { return f.frame_count(); })
      .def("__repr__", [](const trivox::Features& f) {
        return "trivox.Features(sample_rate=" + std::to_string(f.sample_rate) +
               ", frame_count=" + std::to_string(f.frame_count()) +
               ", fft_size=" + std::to_string(f.fft_size) + ", sources='" + SourcesText(f) + "')";
      });

  // nb::arg names are tied to the C++ parameters by position, so both lists must change together;
  // swapping f0_floor and f0_ceiling, both doubles, would still compile. None of the module-level
  // functions declares a default, so the caller supplies every argument.
  m.def("analyze", &Analyze, nb::arg("x"), nb::arg("fs"), nb::arg("f0_floor"),
        nb::arg("f0_ceiling"), nb::arg("f0_decimation"), nb::arg("source"), nb::arg("threads"));
  m.def("analyze_f0", &AnalyzeF0, nb::arg("x"), nb::arg("fs"), nb::arg("f0_floor"),
        nb::arg("f0_ceiling"), nb::arg("f0_decimation"), nb::arg("threads"));
  m.def("synthesize", &Synthesize, nb::arg("features"), nb::arg("road"), nb::arg("f0_scale"),
        nb::arg("formant_stretch"), nb::arg("pulse_placement"), nb::arg("threads"));
  m.def("resynthesize", &Resynthesize, nb::arg("x"), nb::arg("fs"), nb::arg("road"),
        nb::arg("f0_scale"), nb::arg("formant_stretch"), nb::arg("pulse_placement"),
        nb::arg("f0_floor"), nb::arg("f0_ceiling"), nb::arg("f0_decimation"), nb::arg("threads"));
  m.def("load", &Load, nb::arg("path"));
  m.def("save", &Save, nb::arg("features"), nb::arg("path"), nb::arg("float32"));
  // The .none() mark lets None through for the optional channel, but it is not a default: the
  // argument must still be passed.
  m.def("read_audio", &ReadAudio, nb::arg("path"), nb::arg("channel").none(), nb::arg("mix"));
  m.def("write_audio", &WriteAudio, nb::arg("path"), nb::arg("y"), nb::arg("fs"), nb::arg("bits"),
        nb::arg("gain_db"));
  m.def(
      "pitch_scale_range",
      [](double fs) {
        // The permitted range depends on the sampling rate, which goes through the same
        // whole-number check as in the audio functions. The result is a (min, max) tuple.
        const trivox::FactorRange r = trivox::PitchScaleRange(ToSampleRate(fs));
        return std::make_tuple(r.min, r.max);
      },
      nb::arg("fs"));
  m.def(
      "formant_stretch_range",
      [](double fs) {
        const trivox::FactorRange r = trivox::FormantStretchRange(ToSampleRate(fs));
        return std::make_tuple(r.min, r.max);
      },
      nb::arg("fs"));
}
