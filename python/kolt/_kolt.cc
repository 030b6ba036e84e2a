// kolt._kolt: the high-level denoise call for NumPy arrays. The package's
// __init__.py turns keywords into (name, text) settings; this module checks
// the image, converts it to the core's layout and scale, runs the call without
// the GIL and converts the estimate back to the caller's dtype and shape.
//
// A NumPy H x W array is presented to the core as a column-major image of H
// rows and W columns, the orientation `kolt denoise` reads a file in: the
// method is not transpose-invariant bit for bit, so any other orientation
// would give a different result from the command line's.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kolt/api/denoise.h"
#include "kolt/core/host.h"
#include "kolt/frontend/noise_estimate.h"

namespace py = pybind11;

namespace {

// The core takes grey images only; colour arrays are refused here until it
// takes three channels.
constexpr bool kColourSupported = false;

// How often the waiting Python thread looks for Ctrl-C.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

// Cache-sized tiles for the transposing copies.
constexpr py::ssize_t kTile = 64;

enum class Sample { u8, u16, f32, f64 };

struct Image {
  Sample sample = Sample::f64;
  int rows = 0;
  int cols = 0;
  std::vector<double> pixels;  // column-major, element (i, j) at i + j * rows
};

Sample sampleOf(const py::array& image) {
  const py::dtype dtype = image.dtype();
  const char kind = dtype.kind();
  const py::ssize_t size = dtype.itemsize();
  if (kind == 'u' && size == 1) return Sample::u8;
  if (kind == 'u' && size == 2) return Sample::u16;
  if (kind == 'f' && size == 4) return Sample::f32;
  if (kind == 'f' && size == 8) return Sample::f64;
  throw py::type_error("image must have dtype uint8, uint16, float32 or float64, was " +
                       dtype.attr("name").cast<std::string>());
}

// The largest sample value of an integer dtype, which maps to 1.
double peakOf(Sample s) { return s == Sample::u8 ? 255.0 : 65535.0; }

// Shape checks, before any pixel is touched.
void checkShape(const py::array& image) {
  const py::ssize_t ndim = image.ndim();
  if (ndim == 3 && image.shape(2) == 3) {
    if (!kColourSupported) {
      throw py::value_error("image must be two-dimensional (H x W, grey); colour H x W x 3 arrays are not "
                            "supported yet: convert to grey first");
    }
  } else if (ndim != 2) {
    std::ostringstream shape;
    for (py::ssize_t k = 0; k < ndim; ++k) shape << (k ? " x " : "") << image.shape(k);
    throw py::value_error("image must be two-dimensional (H x W, grey), was " + std::to_string(ndim) +
                          "-dimensional" + (ndim ? " (" + shape.str() + ")" : std::string()));
  }
  if (image.shape(0) < 1 || image.shape(1) < 1) throw kolt::DenoiseError("the image must not be empty");
  if (image.shape(0) > std::numeric_limits<int>::max() || image.shape(1) > std::numeric_limits<int>::max()) {
    throw py::value_error("image must have fewer than 2^31 rows and columns");
  }
}

// Pixel (i, j) of the caller's array, whatever its strides, into the core's
// column-major layout on the 0..1 scale. Integers are divided by their peak,
// as the image files' reader divides samples by their maximum value, so that
// the same samples give the same doubles.
template <typename T>
void gather(const char* base, py::ssize_t rowStride, py::ssize_t colStride, Image& out, double peak) {
  const py::ssize_t rows = out.rows, cols = out.cols;
  double* dst = out.pixels.data();
  for (py::ssize_t j0 = 0; j0 < cols; j0 += kTile) {
    for (py::ssize_t i0 = 0; i0 < rows; i0 += kTile) {
      const py::ssize_t j1 = std::min(cols, j0 + kTile), i1 = std::min(rows, i0 + kTile);
      for (py::ssize_t j = j0; j < j1; ++j) {
        for (py::ssize_t i = i0; i < i1; ++i) {
          T v;
          std::memcpy(&v, base + i * rowStride + j * colStride, sizeof v);
          if constexpr (std::is_integral_v<T>) {
            dst[i + j * rows] = static_cast<double>(v) / peak;
          } else {
            dst[i + j * rows] = static_cast<double>(v);
          }
        }
      }
    }
  }
}

Image readImage(const py::array& image) {
  checkShape(image);
  Image out;
  out.sample = sampleOf(image);
  out.rows = static_cast<int>(image.shape(0));
  out.cols = static_cast<int>(image.shape(1));
  out.pixels.resize(static_cast<std::size_t>(out.rows) * static_cast<std::size_t>(out.cols));
  const char* base = static_cast<const char*>(image.data());
  const py::ssize_t rs = image.strides(0), cs = image.strides(1);
  {
    // Only the array's memory is read, and the caller's reference keeps it alive.
    py::gil_scoped_release release;
    switch (out.sample) {
      case Sample::u8: gather<std::uint8_t>(base, rs, cs, out, peakOf(out.sample)); break;
      case Sample::u16: gather<std::uint16_t>(base, rs, cs, out, peakOf(out.sample)); break;
      case Sample::f32: gather<float>(base, rs, cs, out, 1.0); break;
      case Sample::f64: gather<double>(base, rs, cs, out, 1.0); break;
    }
  }
  // NaN or infinity would spread through every group it joins.
  if (out.sample == Sample::f32 || out.sample == Sample::f64) kolt::checkImage(out.pixels, out.rows, out.cols);
  return out;
}

// The estimate back in the caller's dtype, as a C-ordered H x W array.
// Integers are clipped and rounded as the image files' writer does it
// (nearest sample, halves up), so a uint16 result equals the 16-bit file the
// command line writes.
template <typename T>
py::array scatter(const std::vector<double>& estimate, int rows, int cols, double peak) {
  py::array_t<T> result({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
  T* dst = result.mutable_data();
  bool finite = true;
  {
    py::gil_scoped_release release;
    for (py::ssize_t i0 = 0; i0 < rows; i0 += kTile) {
      for (py::ssize_t j0 = 0; j0 < cols; j0 += kTile) {
        const py::ssize_t i1 = std::min<py::ssize_t>(rows, i0 + kTile), j1 = std::min<py::ssize_t>(cols, j0 + kTile);
        for (py::ssize_t i = i0; i < i1; ++i) {
          for (py::ssize_t j = j0; j < j1; ++j) {
            const double v = estimate[static_cast<std::size_t>(i + j * rows)];
            if constexpr (std::is_integral_v<T>) {
              dst[i * cols + j] = static_cast<T>(std::floor(std::clamp(v, 0.0, 1.0) * peak + 0.5));
            } else {
              finite = finite && std::isfinite(v);
              dst[i * cols + j] = static_cast<T>(v);
            }
          }
        }
      }
    }
  }
  if (!finite) {
    throw py::value_error("the estimate overflowed: image values must be of moderate size (the 0..1 scale is meant)");
  }
  return result;
}

py::array writeImage(const std::vector<double>& estimate, const Image& like) {
  switch (like.sample) {
    case Sample::u8: return scatter<std::uint8_t>(estimate, like.rows, like.cols, peakOf(like.sample));
    case Sample::u16: return scatter<std::uint16_t>(estimate, like.rows, like.cols, peakOf(like.sample));
    case Sample::f32: return scatter<float>(estimate, like.rows, like.cols, 1.0);
    case Sample::f64: return scatter<double>(estimate, like.rows, like.cols, 1.0);
  }
  throw py::type_error("unknown dtype");
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// The profile's settings for sigma (0..255 scale), then each setting in turn,
// as `kolt denoise --profile P --set NAME=VALUE...` builds them.
kolt::DenoiseSettings buildSettings(const std::string& profile, double sigma255, const Settings& settings) {
  kolt::DenoiseSettings s = kolt::profileSettings(profile, sigma255 / 255.0);
  for (const auto& [name, value] : settings) kolt::applySetting(s, name, value);
  if (s.threads < 0) {
    throw kolt::DenoiseError("threads must be 0 (one per core) or more, was " + std::to_string(s.threads));
  }
  return s;
}

void checkSigma(double sigma255) {
  if (!std::isfinite(sigma255) || sigma255 < 0) throw kolt::DenoiseError("sigma must be a finite number of at least 0");
}

bool isInteger(Sample s) { return s == Sample::u8 || s == Sample::u16; }

// As `kolt denoise` fits the settings to an image file: a profile's
// searchRadius cut to the block rows, the clipping of integer samples undone
// unless the caller says otherwise; then the call's own fitting checks them,
// before any work.
void fitToImage(kolt::DenoiseSettings& s, int rows, int cols, Sample sample, double sigma255) {
  if (rows < 2 || cols < 2) {
    throw kolt::DenoiseError("image is " + std::to_string(rows) + " x " + std::to_string(cols) +
                             " pixels; denoising needs at least 2 pixels on each side");
  }
  const int blockRows = rows - s.blockSize + 1;
  if (!kolt::isChosen(s, "searchRadius") && s.blockSize >= 1 && blockRows >= 1 && s.searchRadius > blockRows) {
    s.searchRadius = blockRows;
  }
  // Integer samples hold their noise clipped to the range.
  if (isInteger(sample) && !kolt::isChosen(s, "clipCorrection")) s.clipCorrection = 1;
  kolt::settingsForImage(s, rows, cols, sigma255 / 255.0);
}

double estimateSigma255(const Image& image, bool forDenoise) {
  if (image.rows < 2 || image.cols < 2) {
    throw py::value_error(std::string("image is too small to estimate its noise (it needs 2 x 2 pixels)") +
                          (forDenoise ? "; give sigma" : ""));
  }
  double sigma = 0;
  {
    py::gil_scoped_release release;
    sigma = kolt::estimateNoiseSigma(image.pixels, image.rows, image.cols);
  }
  // On the 0..255 scale first, as the command line prints and uses it, so
  // that both build the same settings from it.
  return sigma * 255.0;
}

// One denoise call on its own thread, so that the caller's thread can wait
// for it and still answer Ctrl-C. The job owns everything the call reads:
// when the caller gives up waiting it sets `cancel`, and the call, which asks
// between reference rows, stops soon after on its own.
struct Job {
  std::vector<double> pixels;
  int rows = 0, cols = 0;
  double sigma = 0;  // 0..1 scale
  kolt::DenoiseSettings settings;

  std::vector<double> estimate;
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::atomic<bool> cancel{false};
};

// Asked by the core on the job's thread: no Python in here.
bool jobCancelled(void* context) { return static_cast<Job*>(context)->cancel.load(std::memory_order_relaxed); }

std::vector<double> runJob(const std::shared_ptr<Job>& job) {
  std::thread worker([job] {
    try {
      const kolt::CancellationCheck check{job.get(), jobCancelled};
      job->estimate = kolt::denoise(job->pixels, job->rows, job->cols, job->sigma, job->settings, check);
    } catch (...) {
      job->error = std::current_exception();
    }
    const std::lock_guard lock(job->mutex);
    job->done = true;
    job->finished.notify_all();
  });
  for (;;) {
    bool done = false;
    {
      py::gil_scoped_release release;
      std::unique_lock lock(job->mutex);
      done = job->finished.wait_for(lock, kSignalPoll, [&] { return job->done; });
    }
    if (done) break;
    // Runs the Python signal handlers (on the main thread only): Ctrl-C
    // raises KeyboardInterrupt here at once, and the abandoned call stops at
    // its next check.
    if (PyErr_CheckSignals() != 0) {
      job->cancel.store(true, std::memory_order_relaxed);
      worker.detach();
      throw py::error_already_set();
    }
  }
  worker.join();
  if (job->error) std::rethrow_exception(job->error);
  return std::move(job->estimate);
}

py::array denoise(const py::array& image, std::optional<double> sigma255, const std::string& profile,
                  const Settings& settings) {
  checkShape(image);
  if (sigma255) checkSigma(*sigma255);
  // The settings are checked before the pixels are read; with an estimated
  // sigma they are built again once it is known.
  auto job = std::make_shared<Job>();
  const Sample sample = sampleOf(image);
  const auto rows = static_cast<int>(image.shape(0)), cols = static_cast<int>(image.shape(1));
  job->settings = buildSettings(profile, sigma255.value_or(25.0), settings);
  fitToImage(job->settings, rows, cols, sample, sigma255.value_or(25.0));
  Image in = readImage(image);
  if (!sigma255) {
    sigma255 = estimateSigma255(in, true);
    if (!(*sigma255 > 0)) throw py::value_error("image shows no measurable noise (estimated sigma 0); give sigma");
    job->settings = buildSettings(profile, *sigma255, settings);
    fitToImage(job->settings, rows, cols, sample, *sigma255);
  }
  job->rows = in.rows;
  job->cols = in.cols;
  job->sigma = *sigma255 / 255.0;
  job->pixels = std::move(in.pixels);
  const std::vector<double> estimate = runJob(job);
  return writeImage(estimate, in);
}

// The settings a denoise call would build ("name=value" lines of
// describeSettings as pairs), or its error, without an image.
Settings checkSettings(const std::string& profile, double sigma255, const Settings& settings) {
  checkSigma(sigma255);
  const std::string text = kolt::describeSettings(buildSettings(profile, sigma255, settings));
  Settings out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// Seconds of the bare C++ call on a column-major float64 image as the core
// takes it: no checks of the array, no copies, no worker thread. For
// bench/python_overhead.py, which sets it beside the whole Python call.
double timeCore(const py::array_t<double, py::array::f_style>& image, double sigma255, const std::string& profile,
                const Settings& settings) {
  if (image.ndim() != 2) throw py::value_error("image must be two-dimensional");
  const kolt::DenoiseSettings s = buildSettings(profile, sigma255, settings);
  const auto rows = static_cast<int>(image.shape(0)), cols = static_cast<int>(image.shape(1));
  const std::span<const double> pixels(image.data(), static_cast<std::size_t>(image.size()));
  py::gil_scoped_release release;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<double> estimate = kolt::denoise(pixels, rows, cols, sigma255 / 255.0, s);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The binding's own work on an image without the core's: the checks, the
// copy into the core's layout and the copy back. For bench/python_overhead.py.
py::array roundTrip(const py::array& image) {
  const Image in = readImage(image);
  return writeImage(in.pixels, in);
}

double estimateSigma(const py::array& image) { return estimateSigma255(readImage(image), false); }

std::vector<std::pair<std::string, std::string>> profiles() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : kolt::profileNames()) out.emplace_back(name, kolt::profileDescription(name));
  return out;
}

}  // namespace

PYBIND11_MODULE(_kolt, m) {
  m.doc() = "The compiled part of kolt; use the functions of the kolt package.";
  m.attr("__version__") = KOLT_VERSION;
  m.attr("colour_supported") = kColourSupported;
  m.def("denoise", &denoise, py::arg("image"), py::arg("sigma"), py::arg("profile"), py::arg("settings"));
  m.def("estimate_sigma", &estimateSigma, py::arg("image"));
  m.def("_round_trip", &roundTrip, py::arg("image"));
  m.def("_time_core", &timeCore, py::arg("image"), py::arg("sigma"), py::arg("profile"), py::arg("settings"));
  m.def("settings", &checkSettings, py::arg("profile"), py::arg("sigma"), py::arg("settings"));
  m.def("profiles", &profiles);
  m.def("setting_names", &kolt::settingNames);
}
