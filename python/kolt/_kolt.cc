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
#include <functional>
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
#include "kolt/api/denoise_frames.h"
#include "kolt/api/poisson.h"
#include "kolt/api/poisson_frames.h"
#include "kolt/core/cpu_count.h"
#include "kolt/core/host.h"
#include "kolt/frontend/clipping.h"
#include "kolt/frontend/noise_estimate.h"
#include "kolt/frontend/poisson_estimate.h"

namespace py = pybind11;

namespace {

// H x W x 3 arrays are colour (R, G, B), denoised as colour by the core.
constexpr bool kColourSupported = true;

// How often the waiting Python thread looks for Ctrl-C.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

// Cache-sized tiles for the transposing copies.
constexpr py::ssize_t kTile = 64;

enum class Sample { u8, u16, f32, f64 };

struct Image {
  Sample sample = Sample::f64;
  int rows = 0;
  int cols = 0;
  int channels = 1;            // 1 grey, 3 RGB
  std::vector<double> pixels;  // planar column-major, element (i, j) of channel c at i + j * rows + c * rows * cols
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
  if (ndim != 2 && !(ndim == 3 && image.shape(2) == 3)) {
    std::ostringstream shape;
    for (py::ssize_t k = 0; k < ndim; ++k) shape << (k ? " x " : "") << image.shape(k);
    const bool alpha = ndim == 3 && (image.shape(2) == 2 || image.shape(2) == 4);
    throw py::value_error("image must be H x W (grey) or H x W x 3 (RGB), was " +
                          (ndim ? shape.str() : std::string("0-dimensional")) +
                          (alpha ? ": an alpha channel is not denoised; pass image[..., :3] (or image[..., 0]) "
                                   "and keep the alpha apart"
                                 : ""));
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
void gather(const char* base, py::ssize_t rowStride, py::ssize_t colStride, Image& out, double peak, int channel) {
  const py::ssize_t rows = out.rows, cols = out.cols;
  double* dst = out.pixels.data() + static_cast<std::size_t>(channel) * rows * cols;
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

// Integers as they are (counts) when `raw`, else on the 0..1 scale.
Image readImage(const py::array& image, bool raw = false) {
  checkShape(image);
  Image out;
  out.sample = sampleOf(image);
  out.rows = static_cast<int>(image.shape(0));
  out.cols = static_cast<int>(image.shape(1));
  out.channels = image.ndim() == 3 ? 3 : 1;
  out.pixels.resize(static_cast<std::size_t>(out.rows) * static_cast<std::size_t>(out.cols) * out.channels);
  const py::ssize_t rs = image.strides(0), cs = image.strides(1);
  {
    // Only the array's memory is read, and the caller's reference keeps it alive.
    py::gil_scoped_release release;
    for (int c = 0; c < out.channels; ++c) {
      const char* base = static_cast<const char*>(image.data()) + (c > 0 ? c * image.strides(2) : 0);
      switch (out.sample) {
        case Sample::u8: gather<std::uint8_t>(base, rs, cs, out, raw ? 1.0 : peakOf(out.sample), c); break;
        case Sample::u16: gather<std::uint16_t>(base, rs, cs, out, raw ? 1.0 : peakOf(out.sample), c); break;
        case Sample::f32: gather<float>(base, rs, cs, out, 1.0, c); break;
        case Sample::f64: gather<double>(base, rs, cs, out, 1.0, c); break;
      }
    }
  }
  // NaN or infinity would spread through every group it joins.
  if (out.sample == Sample::f32 || out.sample == Sample::f64) {
    const std::size_t plane = static_cast<std::size_t>(out.rows) * static_cast<std::size_t>(out.cols);
    for (int c = 0; c < out.channels; ++c) {
      kolt::checkImage(std::span<const double>(out.pixels).subspan(c * plane, plane), out.rows, out.cols);
    }
  }
  return out;
}

// The estimate back in the caller's dtype, as a C-ordered H x W (x 3) array.
// Integers are clipped and rounded as the image files' writer does it
// (nearest sample, halves up), so a uint16 result equals the 16-bit file the
// command line writes.
template <typename T>
py::array scatter(const std::vector<double>& estimate, int rows, int cols, int channels, double peak) {
  std::vector<py::ssize_t> shape{rows, cols};
  if (channels > 1) shape.push_back(channels);
  py::array_t<T> result(shape);
  T* out = result.mutable_data();
  bool finite = true;
  {
    py::gil_scoped_release release;
    for (int c = 0; c < channels; ++c) {
    // Channel c of pixel (i, j) at (i * cols + j) * channels + c.
    const double* plane = estimate.data() + static_cast<std::size_t>(c) * rows * cols;
    for (py::ssize_t i0 = 0; i0 < rows; i0 += kTile) {
      for (py::ssize_t j0 = 0; j0 < cols; j0 += kTile) {
        const py::ssize_t i1 = std::min<py::ssize_t>(rows, i0 + kTile), j1 = std::min<py::ssize_t>(cols, j0 + kTile);
        for (py::ssize_t i = i0; i < i1; ++i) {
          for (py::ssize_t j = j0; j < j1; ++j) {
            const double v = plane[static_cast<std::size_t>(i + j * rows)];
            T& dst = out[(i * cols + j) * channels + c];
            if constexpr (std::is_integral_v<T>) {
              dst = static_cast<T>(std::floor(std::clamp(v, 0.0, 1.0) * peak + 0.5));
            } else {
              finite = finite && std::isfinite(v);
              dst = static_cast<T>(v);
            }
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
    case Sample::u8: return scatter<std::uint8_t>(estimate, like.rows, like.cols, like.channels, peakOf(like.sample));
    case Sample::u16: return scatter<std::uint16_t>(estimate, like.rows, like.cols, like.channels, peakOf(like.sample));
    case Sample::f32: return scatter<float>(estimate, like.rows, like.cols, like.channels, 1.0);
    case Sample::f64: return scatter<double>(estimate, like.rows, like.cols, like.channels, 1.0);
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

// One level per channel (R, G, B for colour).
std::vector<double> estimateSigmas255(const Image& image, bool forDenoise) {
  if (image.rows < 2 || image.cols < 2) {
    throw py::value_error(std::string("image is too small to estimate its noise (it needs 2 x 2 pixels)") +
                          (forDenoise ? "; give sigma" : ""));
  }
  std::vector<double> sigmas;
  const std::size_t plane = static_cast<std::size_t>(image.rows) * image.cols;
  {
    py::gil_scoped_release release;
    for (int c = 0; c < image.channels; ++c) {
      const double sigma =
          kolt::estimateNoiseSigma(std::span<const double>(image.pixels).subspan(c * plane, plane), image.rows,
                                   image.cols);
      // On the 0..255 scale first, as the command line prints and uses it, so
      // that both build the same settings from it.
      sigmas.push_back(sigma * 255.0);
    }
  }
  return sigmas;
}

// The level a colour call's profile follows: the root mean square of R, G and B's, as the command line's.
double profileSigma(const std::vector<double>& sigmas255) {
  if (sigmas255.size() == 1) return sigmas255[0];
  double squares = 0;
  for (double s : sigmas255) squares += s * s;
  return std::sqrt(squares / static_cast<double>(sigmas255.size()));
}

// One denoise call on its own thread, so that the caller's thread can wait
// for it and still answer Ctrl-C. The job owns everything the call reads:
// when the caller gives up waiting it sets `cancel`, and the call, which asks
// between reference rows, stops soon after on its own.
struct Job {
  std::vector<double> pixels;
  int rows = 0, cols = 0, channels = 1;
  std::vector<double> sigmas;  // 0..1 scale: one, or one per channel
  kolt::DenoiseSettings settings;
  // When set, the job runs this instead of the single-image call (a stack).
  std::function<std::vector<double>(const kolt::CancellationCheck&)> run;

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
      job->estimate = job->run ? job->run(check)
                      : job->channels == 1
                          ? kolt::denoise(job->pixels, job->rows, job->cols, job->sigmas[0], job->settings, check)
                          : kolt::denoise(job->pixels, job->rows, job->cols, job->channels, job->sigmas,
                                          job->settings, check);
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

py::array denoise(const py::array& image, std::optional<std::vector<double>> sigma255, const std::string& profile,
                  const Settings& settings) {
  checkShape(image);
  const Sample sample = sampleOf(image);
  const auto rows = static_cast<int>(image.shape(0)), cols = static_cast<int>(image.shape(1));
  const bool colour = image.ndim() == 3;
  if (sigma255) {
    if (sigma255->size() != 1 && !(colour && sigma255->size() == 3)) {
      throw py::value_error(colour ? "sigma must be a number or 3 numbers (R, G, B) for an H x W x 3 image, was " +
                                         std::to_string(sigma255->size()) + " numbers"
                                   : "sigma must be one number for a grey image, was " +
                                         std::to_string(sigma255->size()) + " numbers (3 are for H x W x 3 colour)");
    }
    for (double s : *sigma255) checkSigma(s);
  }
  // The settings are checked before the pixels are read; with an estimated
  // sigma they are built again once it is known.
  auto job = std::make_shared<Job>();
  job->settings = buildSettings(profile, sigma255 ? profileSigma(*sigma255) : 25.0, settings);
  fitToImage(job->settings, rows, cols, sample, sigma255 ? profileSigma(*sigma255) : 25.0);
  Image in = readImage(image);
  if (!sigma255) {
    sigma255 = estimateSigmas255(in, true);
    for (double s : *sigma255) {
      if (!(s > 0)) throw py::value_error("image shows no measurable noise (estimated sigma 0); give sigma");
    }
    job->settings = buildSettings(profile, profileSigma(*sigma255), settings);
    fitToImage(job->settings, rows, cols, sample, profileSigma(*sigma255));
  }
  job->rows = in.rows;
  job->cols = in.cols;
  job->channels = in.channels;
  for (double s : *sigma255) job->sigmas.push_back(s / 255.0);
  job->pixels = std::move(in.pixels);
  const std::vector<double> estimate = runJob(job);
  return writeImage(estimate, in);
}

// The thresholdScale denoise would run with on this grey image (sigma on the 0..255 scale).
double thresholdScale(const py::array& image, double sigma255, const std::string& profile, const Settings& settings) {
  checkShape(image);
  if (image.ndim() != 2) throw py::value_error("image must be H x W (grey)");
  checkSigma(sigma255);
  const auto rows = static_cast<int>(image.shape(0)), cols = static_cast<int>(image.shape(1));
  kolt::DenoiseSettings s = buildSettings(profile, sigma255, settings);
  fitToImage(s, rows, cols, sampleOf(image), sigma255);
  const Image in = readImage(image);
  py::gil_scoped_release release;
  return kolt::adaptedThresholdScale(in.pixels, in.rows, in.cols, sigma255 / 255.0, s);
}

// The clipCorrection denoise would run with on this image (sigma on the
// 0..255 scale): chosen, 1 for integer samples, else as the samples show.
int clipCorrection(const py::array& image, double sigma255, const std::string& profile, const Settings& settings) {
  checkShape(image);
  checkSigma(sigma255);
  kolt::DenoiseSettings s = buildSettings(profile, sigma255, settings);
  fitToImage(s, static_cast<int>(image.shape(0)), static_cast<int>(image.shape(1)), sampleOf(image), sigma255);
  const Image in = readImage(image);
  py::gil_scoped_release release;
  return kolt::clipCorrectionFor(in.pixels, s);
}

void checkFramesShape(const py::array& frames) {
  const py::ssize_t ndim = frames.ndim();
  if (ndim != 3 && !(ndim == 4 && frames.shape(3) == 3)) {
    std::ostringstream shape;
    for (py::ssize_t k = 0; k < ndim; ++k) shape << (k ? " x " : "") << frames.shape(k);
    throw py::value_error("frames must be T x H x W (grey) or T x H x W x 3 (RGB), was " +
                          (ndim ? shape.str() : std::string("0-dimensional")));
  }
  if (frames.shape(0) < 1) throw kolt::DenoiseError("frames must hold at least one frame");
}

// Every frame read as readImage reads an image (`raw`: integers as counts),
// one after another; `like` is the first.
std::vector<double> readFrames(const py::array& frames, Image& like, bool raw = false) {
  const py::ssize_t count = frames.shape(0);
  std::vector<double> pixels;
  for (py::ssize_t t = 0; t < count; ++t) {
    Image in;
    try {
      in = readImage(frames[py::int_(t)], raw);
    } catch (const kolt::DenoiseError& error) {
      throw kolt::DenoiseError("frame " + std::to_string(t) + ": " + error.what());
    }
    if (t == 0) {
      like = in;
      pixels.reserve(in.pixels.size() * static_cast<std::size_t>(count));
    }
    pixels.insert(pixels.end(), in.pixels.begin(), in.pixels.end());
  }
  return pixels;
}

// A stack of frames: T x H x W (grey) or T x H x W x 3 (colour), each frame
// read as `denoise` reads an image, the estimates back as a list of frames
// in the input's dtype (the package stacks them).
py::list denoiseFrames(const py::array& frames, std::optional<std::vector<double>> sigma255, const std::string& profile,
                       const Settings& settings, const Settings& frameSettings) {
  checkFramesShape(frames);
  const py::ssize_t ndim = frames.ndim();
  const py::ssize_t count = frames.shape(0);
  const Sample sample = sampleOf(frames);
  const auto rows = static_cast<int>(frames.shape(1)), cols = static_cast<int>(frames.shape(2));
  const bool colour = ndim == 4;
  if (sigma255) {
    if (sigma255->size() != 1 && !(colour && sigma255->size() == 3)) {
      throw py::value_error(colour ? "sigma must be a number or 3 numbers (R, G, B) for T x H x W x 3 frames"
                                   : "sigma must be one number for grey frames, was " +
                                         std::to_string(sigma255->size()) + " numbers");
    }
    for (double s : *sigma255) checkSigma(s);
  }
  kolt::FrameSettings stack;
  for (const auto& [name, value] : frameSettings) {
    if (!kolt::applyFrameSetting(stack, name, value)) throw kolt::DenoiseError("unknown frame setting " + name);
  }
  if (stack.temporalRadius < 0) stack.temporalRadius = kolt::defaultTemporalRadius(profile);
  const auto build = [&](double level) {
    kolt::DenoiseSettings s = buildSettings(profile, level, settings);
    fitToImage(s, rows, cols, sample, level);
    return s;
  };
  auto job = std::make_shared<Job>();
  job->settings = build(sigma255 ? profileSigma(*sigma255) : 25.0);
  // Every frame checked and copied before any work.
  Image like;
  std::vector<double> pixels = readFrames(frames, like);
  const int channels = colour ? 3 : 1;
  if (!sigma255) {
    if (rows < 2 || cols < 2) throw py::value_error("frames are too small to estimate their noise; give sigma");
    std::vector<double> sigmas;
    {
      py::gil_scoped_release release;
      sigmas = kolt::estimateFramesSigma(pixels, rows, cols, channels, count);
    }
    sigma255.emplace();
    for (double s : sigmas) sigma255->push_back(s * 255.0);
    for (double s : *sigma255) {
      if (!(s > 0)) throw py::value_error("frames show no measurable noise (estimated sigma 0); give sigma");
    }
    job->settings = build(profileSigma(*sigma255));
  }
  for (double s : *sigma255) job->sigmas.push_back(s / 255.0);
  // The settings are checked here, before the work starts on its thread.
  kolt::FrameDenoiser check(rows, cols, channels, job->sigmas, job->settings, stack);
  job->pixels = std::move(pixels);
  job->run = [job = job.get(), rows, cols, channels, count, stack](const kolt::CancellationCheck& cancel) {
    return kolt::denoiseFrames(job->pixels, rows, cols, channels, count, job->sigmas, job->settings, stack, cancel);
  };
  const std::vector<double> estimate = runJob(job);
  const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * channels;
  py::list out;
  std::vector<double> one(size);
  for (py::ssize_t t = 0; t < count; ++t) {
    std::copy_n(estimate.begin() + static_cast<std::ptrdiff_t>(t * size), size, one.begin());
    out.append(writeImage(one, like));
  }
  return out;
}

// The checks denoise_frames makes before any work, for frames of this size
// (sigma None: at 25, as the settings are first built), without frames.
void checkFrames(int rows, int cols, int channels, bool integer, std::optional<std::vector<double>> sigma255,
                 const std::string& profile, const Settings& settings, const Settings& frameSettings) {
  kolt::FrameSettings stack;
  for (const auto& [name, value] : frameSettings) {
    if (!kolt::applyFrameSetting(stack, name, value)) throw kolt::DenoiseError("unknown frame setting " + name);
  }
  if (stack.temporalRadius < 0) stack.temporalRadius = kolt::defaultTemporalRadius(profile);
  const std::vector<double> levels = sigma255.value_or(std::vector<double>{25.0});
  for (double s : levels) checkSigma(s);
  kolt::DenoiseSettings s = buildSettings(profile, profileSigma(levels), settings);
  fitToImage(s, rows, cols, integer ? Sample::u8 : Sample::f64, profileSigma(levels));
  std::vector<double> sigmas;
  for (double v : levels) sigmas.push_back(v / 255.0);
  kolt::FrameDenoiser check(rows, cols, channels, sigmas, s, stack);
}

// The settings a stack call builds for frames like `frames` (checked; sigma
// on the 0..255 scale): what the measurements of a whole stack take.
kolt::DenoiseSettings framesSettings(const py::array& frames, const std::vector<double>& sigma255,
                                     const std::string& profile, const Settings& settings) {
  checkFramesShape(frames);
  for (double s : sigma255) checkSigma(s);
  kolt::DenoiseSettings s = buildSettings(profile, profileSigma(sigma255), settings);
  fitToImage(s, static_cast<int>(frames.shape(1)), static_cast<int>(frames.shape(2)), sampleOf(frames),
             profileSigma(sigma255));
  return s;
}

// The flat share a stack call measures, over all of `frames` (up to 16; the
// caller picks them as the stack call would), or -1 where its settings do
// not adapt: what a Dask task on part of the stack is given.
double framesFlatShare(const py::array& frames, const std::vector<double>& sigma255, const std::string& profile,
                       const Settings& settings) {
  const kolt::DenoiseSettings s = framesSettings(frames, sigma255, profile, settings);
  const auto rows = static_cast<int>(frames.shape(1)), cols = static_cast<int>(frames.shape(2));
  if (s.adaptToContent != 1) return -1;
  Image like;
  const std::vector<double> pixels = readFrames(frames, like);
  std::vector<double> sigmas;
  for (double v : sigma255) sigmas.push_back(v / 255.0);
  py::gil_scoped_release release;
  return kolt::framesFlatShare(pixels, rows, cols, frames.ndim() == 4 ? 3 : 1, frames.shape(0), sigmas, s);
}

// The clipCorrection a stack call runs with, over all of `frames` (up to 16,
// picked as for framesFlatShare): what a Dask task on part of the stack is given.
int framesClipCorrection(const py::array& frames, const std::vector<double>& sigma255, const std::string& profile,
                         const Settings& settings) {
  const kolt::DenoiseSettings s = framesSettings(frames, sigma255, profile, settings);
  Image like;
  const std::vector<double> pixels = readFrames(frames, like);
  py::gil_scoped_release release;
  return kolt::framesClipCorrection(pixels, static_cast<int>(frames.shape(1)), static_cast<int>(frames.shape(2)),
                                    frames.ndim() == 4 ? 3 : 1, frames.shape(0), s);
}

// A stack cut into parts (kolt.dask): the part's settings as denoise_frames
// builds them for frames of this size and dtype, with sigma given.
kolt::FramesPart framesPart(int rows, int cols, int channels, Sample sample, const std::vector<double>& sigma255,
                            const std::string& profile, const Settings& settings, const Settings& frameSettings,
                            std::int64_t count) {
  kolt::FrameSettings stack;
  for (const auto& [name, value] : frameSettings) {
    if (!kolt::applyFrameSetting(stack, name, value)) throw kolt::DenoiseError("unknown frame setting " + name);
  }
  if (stack.temporalRadius < 0) stack.temporalRadius = kolt::defaultTemporalRadius(profile);
  for (double v : sigma255) checkSigma(v);
  kolt::DenoiseSettings s = buildSettings(profile, profileSigma(sigma255), settings);
  fitToImage(s, rows, cols, sample, profileSigma(sigma255));
  std::vector<double> sigmas;
  for (double v : sigma255) sigmas.push_back(v / 255.0);
  return kolt::FramesPart(rows, cols, channels, sigmas, s, stack, count);
}

Sample sampleNamed(const std::string& dtype) {
  return sampleOf(py::array(py::dtype(dtype), std::vector<py::ssize_t>{0}));
}

// How a stack of `count` frames is cut: its levels (1 + its coarse levels),
// each level's stages, its temporal radius and the block its parts must be
// made of.
py::tuple framesPartPlan(int rows, int cols, int channels, const std::string& dtype,
                         const std::vector<double>& sigma255, const std::string& profile, const Settings& settings,
                         const Settings& frameSettings, std::int64_t count) {
  const kolt::FramesPart part =
      framesPart(rows, cols, channels, sampleNamed(dtype), sigma255, profile, settings, frameSettings, count);
  py::list stages;
  for (int level = 0; level < part.levels(); ++level) stages.append(part.stages(level));
  return py::make_tuple(part.levels(), stages, part.temporalRadius(), kolt::kSumBlockPlanes);
}

py::list piecesOut(const std::vector<kolt::SumPiece>& pieces) {
  py::list out;
  for (const kolt::SumPiece& piece : pieces) {
    out.append(py::make_tuple(piece.block, py::array_t<double>(static_cast<py::ssize_t>(piece.values.size()),
                                                                piece.values.data())));
  }
  return out;
}

std::vector<kolt::SumPiece> piecesIn(const py::list& pieces) {
  std::vector<kolt::SumPiece> out;
  for (const py::handle item : pieces) {
    const auto pair = item.cast<py::tuple>();
    const auto values = pair[1].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
    out.push_back({pair[0].cast<std::int64_t>(), std::vector<double>(values.data(), values.data() + values.size())});
  }
  return out;
}

// A frame's last-stage estimates (one per level) as denoise_frames gives the
// frame, in `like`'s dtype.
py::array frameOut(const kolt::FramesPart& part, std::vector<std::vector<double>> estimates, const Image& like) {
  return writeImage(part.frameOf(std::move(estimates)), like);
}

py::array_t<double> rawOut(const std::vector<double>& values) {
  return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

// One stage of the part's reference frames ref_first ... ref_last at
// `level` on the frames given (stack indices first ...; pilots: None for the
// first stage, else the level's pilots of the same frames).  Each frame
// within reach comes back as (frame, estimate or None, pieces): the
// estimates are float64 in the channels' space at the level's size (pilots,
// or the last stage's for frames_part_fuse), but for a stack of one level,
// whose last stage gives the frames in the input's dtype.
py::list framesPartStage(const py::array& frames, const std::vector<double>& sigma255, const std::string& profile,
                         const Settings& settings, const Settings& frameSettings, std::int64_t count,
                         std::int64_t first, std::int64_t refFirst, std::int64_t refLast, int level,
                         const py::object& pilots) {
  checkFramesShape(frames);
  const auto rows = static_cast<int>(frames.shape(1)), cols = static_cast<int>(frames.shape(2));
  const int channels = frames.ndim() == 4 ? 3 : 1;
  const kolt::FramesPart part =
      framesPart(rows, cols, channels, sampleOf(frames), sigma255, profile, settings, frameSettings, count);
  Image like;
  const std::vector<double> pixels = readFrames(frames, like);
  const bool wiener = !pilots.is_none();
  std::vector<double> guide;
  if (wiener) {
    const auto given = pilots.cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
    guide.assign(given.data(), given.data() + given.size());
  }
  std::vector<kolt::StackPartPlane> planes;
  {
    py::gil_scoped_release release;
    planes = wiener ? part.finalSums(pixels, guide, first, frames.shape(0), refFirst, refLast, level)
                    : part.pilotSums(pixels, first, frames.shape(0), refFirst, refLast, level);
  }
  const bool last = (wiener || part.stages(level) == 1) && part.levels() == 1;
  py::list out;
  for (kolt::StackPartPlane& plane : planes) {
    py::object estimate = py::none();
    if (!plane.estimate.empty()) {
      estimate = last ? py::object(frameOut(part, {std::move(plane.estimate)}, like))
                      : py::object(rawOut(plane.estimate));
    }
    out.append(py::make_tuple(plane.plane, estimate, piecesOut(plane.pieces)));
  }
  return out;
}

// The shape and sample type of one frame of the result, for the part calls
// that get them as numbers rather than with an array.
Image frameLike(const std::string& dtype, int rows, int cols, int channels) {
  Image like;
  like.sample = sampleNamed(dtype);
  like.rows = rows;
  like.cols = cols;
  like.channels = channels;
  return like;
}

// A frame's estimate at `level` from all its pieces, in block order: float64
// as frames_part_stage gives it or, `last` (the last stage of a stack of one
// level), the frame in `dtype`.
py::array framesPartFold(const py::list& pieces, bool last, int level, int rows, int cols, int channels,
                         const std::string& dtype, const std::vector<double>& sigma255, const std::string& profile,
                         const Settings& settings, const Settings& frameSettings, std::int64_t count) {
  const Image like = frameLike(dtype, rows, cols, channels);
  const kolt::FramesPart part =
      framesPart(rows, cols, channels, like.sample, sigma255, profile, settings, frameSettings, count);
  std::vector<kolt::SumPiece> in = piecesIn(pieces);
  std::sort(in.begin(), in.end(), [](const auto& a, const auto& b) { return a.block < b.block; });
  std::vector<double> estimate;
  try {
    estimate = kolt::foldedEstimate(in, channels, static_cast<std::int64_t>(part.rows(level)) * part.cols(level));
  } catch (const std::invalid_argument& error) {
    throw kolt::DenoiseError(error.what());
  }
  if (last && part.levels() == 1) return frameOut(part, {std::move(estimate)}, like);
  return rawOut(estimate);
}

// Frames from their last-stage estimates at every level (`levels`: one
// array of n estimates per level, finest first, as frames_part_stage and
// frames_part_fold give them), in `dtype`: n x rows x cols (x 3).
py::array framesPartFuse(const py::list& levels, int rows, int cols, int channels, const std::string& dtype,
                         const std::vector<double>& sigma255, const std::string& profile, const Settings& settings,
                         const Settings& frameSettings, std::int64_t count) {
  const Image like = frameLike(dtype, rows, cols, channels);
  const kolt::FramesPart part =
      framesPart(rows, cols, channels, like.sample, sigma255, profile, settings, frameSettings, count);
  if (static_cast<int>(levels.size()) != part.levels()) {
    throw kolt::DenoiseError("levels must hold one array per level (" + std::to_string(part.levels()) + "), had " +
                             std::to_string(levels.size()));
  }
  std::vector<py::array_t<double, py::array::c_style | py::array::forcecast>> given;
  for (const py::handle item : levels) given.push_back(item.cast<py::array_t<double, py::array::c_style | py::array::forcecast>>());
  const py::ssize_t n = given.front().ndim() > 0 ? given.front().shape(0) : 0;
  py::list frames;
  for (py::ssize_t t = 0; t < n; ++t) {
    std::vector<std::vector<double>> estimates;
    for (int level = 0; level < part.levels(); ++level) {
      const auto& a = given[static_cast<std::size_t>(level)];
      const std::size_t size = static_cast<std::size_t>(part.rows(level)) * part.cols(level) * channels;
      if (a.ndim() != 2 || a.shape(0) != n || static_cast<std::size_t>(a.shape(1)) != size) {
        throw kolt::DenoiseError("level " + std::to_string(level) + " must hold " + std::to_string(n) +
                                 " estimates of " + std::to_string(size) + " values");
      }
      estimates.emplace_back(a.data(t, 0), a.data(t, 0) + size);
    }
    frames.append(frameOut(part, std::move(estimates), like));
  }
  return py::module_::import("numpy").attr("stack")(frames);
}

// One noise level per channel of a whole stack (0..255 scale).
py::object estimateFramesSigma(const py::array& frames) {
  const py::ssize_t ndim = frames.ndim();
  if (ndim != 3 && !(ndim == 4 && frames.shape(3) == 3)) {
    throw py::value_error("frames must be T x H x W (grey) or T x H x W x 3 (RGB)");
  }
  if (frames.shape(0) < 1) throw py::value_error("frames must hold at least one frame");
  std::vector<double> pixels;
  int rows = 0, cols = 0, channels = 1;
  for (py::ssize_t t = 0; t < frames.shape(0); ++t) {
    const Image in = readImage(frames[py::int_(t)]);
    rows = in.rows, cols = in.cols, channels = in.channels;
    if (rows < 2 || cols < 2) throw py::value_error("frames are too small to estimate their noise (2 x 2 pixels)");
    pixels.insert(pixels.end(), in.pixels.begin(), in.pixels.end());
  }
  const std::vector<double> sigmas = kolt::estimateFramesSigma(pixels, rows, cols, channels, frames.shape(0));
  if (sigmas.size() == 1) return py::float_(sigmas[0] * 255.0);
  return py::make_tuple(sigmas[0] * 255.0, sigmas[1] * 255.0, sigmas[2] * 255.0);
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

// A float for grey, a tuple (R, G, B) for colour.
py::object estimateSigma(const py::array& image) {
  const std::vector<double> sigmas = estimateSigmas255(readImage(image), false);
  if (sigmas.size() == 1) return py::float_(sigmas[0]);
  return py::make_tuple(sigmas[0], sigmas[1], sigmas[2]);
}


// Signal-dependent noise. The samples are taken in their own units (counts
// for integers); the model is one (a, b) or one per channel.
std::vector<kolt::PoissonGaussian> estimateModels(const Image& in) {
  std::vector<kolt::PoissonGaussian> models;
  const std::size_t plane = static_cast<std::size_t>(in.rows) * in.cols;
  py::gil_scoped_release release;
  for (int c = 0; c < in.channels; ++c) {
    try {
      models.push_back(kolt::estimatePoissonGaussian(std::span<const double>(in.pixels).subspan(c * plane, plane),
                                                     in.rows, in.cols)
                           .model);
    } catch (const std::invalid_argument& e) {
      throw kolt::DenoiseError(e.what());
    }
  }
  return models;
}

std::vector<double> perChannel(const char* name, const std::optional<std::vector<double>>& values, int channels) {
  if (!values) return {};
  if (values->size() != 1 && values->size() != static_cast<std::size_t>(channels)) {
    throw py::value_error(std::string(name) + " must be one number" + (channels == 3 ? " or 3 (R, G, B)" : "") +
                          ", was " + std::to_string(values->size()) + " numbers");
  }
  std::vector<double> out(channels, (*values)[0]);
  if (values->size() > 1) out = *values;
  return out;
}

// The models given (a and b left out stand for 1 until estimated), checked
// before the pixels are read, the messages naming a and b.
std::vector<kolt::PoissonGaussian> givenModels(const std::vector<double>& gains, const std::vector<double>& reads,
                                               double offset, int channels) {
  std::vector<kolt::PoissonGaussian> models(channels);
  for (int c = 0; c < channels; ++c) {
    models[c] = {gains.empty() ? 1.0 : gains[c], reads.empty() ? 1.0 : reads[c], offset};
    try {
      kolt::checkPoissonGaussian({gains.empty() ? 1.0 : gains[c], reads.empty() ? 0.0 : reads[c], offset},
                                 channels > 1 ? "channel " + std::to_string(c) + ": " : "");
    } catch (const std::invalid_argument& e) {
      std::string text = e.what();
      for (auto [from, to] : {std::pair{"gain", "a"}, std::pair{"readNoiseVariance", "b"}}) {
        if (const auto at = text.find(from); at != std::string::npos) text.replace(at, std::strlen(from), to);
      }
      throw kolt::DenoiseError(text);
    }
  }
  return models;
}

kolt::PoissonRequest poissonRequest(const std::string& profile, const Settings& settings,
                                    const std::vector<double>& passes) {
  kolt::PoissonRequest request;
  request.profile = profile;
  request.settings = settings;
  if (passes.size() == 3 || passes.size() == 4) {
    request.passes = kolt::PoissonPasses{static_cast<int>(passes[0]), passes[1], static_cast<int>(passes[2]),
                                         passes.size() == 4 ? passes[3] : 1.0};
  }
  // One value: the automatic passes with the mix of two bin sizes.
  request.mixBins = passes.size() == 1;
  return request;
}

py::list modelPairs(const std::vector<kolt::PoissonGaussian>& models) {
  py::list pairs;
  for (const auto& m : models) pairs.append(py::make_tuple(m.gain, m.readNoiseVariance));
  return pairs;
}

py::tuple denoisePoisson(const py::array& image, std::optional<std::vector<double>> a,
                         std::optional<std::vector<double>> b, double offset, const std::string& profile,
                         const Settings& settings, const std::vector<double>& passes) {
  checkShape(image);
  const int channels = image.ndim() == 3 ? 3 : 1;
  const std::vector<double> gains = perChannel("a", a, channels), reads = perChannel("b", b, channels);
  const kolt::PoissonRequest request = poissonRequest(profile, settings, passes);
  std::vector<kolt::PoissonGaussian> models = givenModels(gains, reads, offset, channels);
  Image in = readImage(image, true);
  if (gains.empty() || reads.empty()) {
    std::vector<double> shifted = in.pixels;
    for (double& v : shifted) v -= offset;
    Image centred = in;
    centred.pixels = std::move(shifted);
    const std::vector<kolt::PoissonGaussian> found = estimateModels(centred);
    for (int c = 0; c < channels; ++c) {
      if (gains.empty()) models[c].gain = found[c].gain;
      if (reads.empty()) models[c].readNoiseVariance = found[c].readNoiseVariance;
    }
  }
  auto job = std::make_shared<Job>();
  job->rows = in.rows;
  job->cols = in.cols;
  job->channels = in.channels;
  job->pixels = std::move(in.pixels);
  job->run = [job = job.get(), models, request](const kolt::CancellationCheck& check) {
    return kolt::denoisePoisson(job->pixels, job->rows, job->cols, job->channels, models, request, check);
  };
  const std::vector<double> estimate = runJob(job);
  Image like = in;
  if (like.sample != Sample::f32) like.sample = Sample::f64;
  return py::make_tuple(writeImage(estimate, like), modelPairs(models));
}

py::list estimatePoissonGaussian(const py::array& image) {
  return modelPairs(estimateModels(readImage(image, true)));
}

// A stack of counts: frames as denoise_frames takes them, in their own units,
// the model as denoise_poisson takes it (estimated from the whole stack where
// left out); `dataMax` and passes fixed by kolt.dask for a part of a stack.
py::tuple denoiseFramesPoisson(const py::array& frames, std::optional<std::vector<double>> a,
                               std::optional<std::vector<double>> b, double offset, const std::string& profile,
                               const Settings& settings, const Settings& frameSettings,
                               const std::vector<double>& passes, const std::vector<double>& dataMax) {
  checkFramesShape(frames);
  const int channels = frames.ndim() == 4 ? 3 : 1;
  const std::vector<double> gains = perChannel("a", a, channels), reads = perChannel("b", b, channels);
  const kolt::PoissonRequest request = poissonRequest(profile, settings, passes);
  std::vector<kolt::PoissonGaussian> models = givenModels(gains, reads, offset, channels);
  kolt::FrameSettings stack;
  for (const auto& [name, value] : frameSettings) {
    if (!kolt::applyFrameSetting(stack, name, value)) throw kolt::DenoiseError("unknown frame setting " + name);
  }
  Image like;
  auto job = std::make_shared<Job>();
  job->pixels = readFrames(frames, like, true);
  const auto count = static_cast<std::int64_t>(frames.shape(0));
  const int rows = like.rows, cols = like.cols;
  if (gains.empty() || reads.empty()) {
    std::vector<double> centred = job->pixels;
    for (double& v : centred) v -= offset;
    std::vector<kolt::PoissonGaussian> found;
    {
      py::gil_scoped_release release;
      found = kolt::estimateFramesPoissonGaussian(centred, rows, cols, channels, count);
    }
    for (int c = 0; c < channels; ++c) {
      if (gains.empty()) models[c].gain = found[c].gain;
      if (reads.empty()) models[c].readNoiseVariance = found[c].readNoiseVariance;
    }
  }
  job->run = [job = job.get(), rows, cols, channels, count, models, request, stack,
              dataMax](const kolt::CancellationCheck& check) {
    return kolt::denoiseFramesPoisson(job->pixels, rows, cols, channels, count, models, request, stack, dataMax,
                                      check);
  };
  const std::vector<double> estimate = runJob(job);
  if (like.sample != Sample::f32) like.sample = Sample::f64;
  const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * channels;
  py::list out;
  std::vector<double> one(size);
  for (std::int64_t t = 0; t < count; ++t) {
    std::copy_n(estimate.begin() + static_cast<std::ptrdiff_t>(t * size), size, one.begin());
    out.append(writeImage(one, like));
  }
  return py::make_tuple(out, modelPairs(models));
}

py::list estimateFramesPoissonGaussian(const py::array& frames) {
  checkFramesShape(frames);
  Image like;
  const std::vector<double> pixels = readFrames(frames, like, true);
  std::vector<kolt::PoissonGaussian> models;
  {
    py::gil_scoped_release release;
    models = kolt::estimateFramesPoissonGaussian(pixels, like.rows, like.cols, like.channels,
                                                 static_cast<std::int64_t>(frames.shape(0)));
  }
  return modelPairs(models);
}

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
  m.def("denoise_frames", &denoiseFrames, py::arg("frames"), py::arg("sigma"), py::arg("profile"),
        py::arg("settings"), py::arg("frame_settings"));
  m.def("estimate_frames_sigma", &estimateFramesSigma, py::arg("frames"));
  m.def("clip_correction", &clipCorrection, py::arg("image"), py::arg("sigma"), py::arg("profile"),
        py::arg("settings"));
  m.def("frames_clip_correction", &framesClipCorrection, py::arg("frames"), py::arg("sigma"), py::arg("profile"),
        py::arg("settings"));
  m.def("threshold_scale", &thresholdScale, py::arg("image"), py::arg("sigma"), py::arg("profile"),
        py::arg("settings"));
  m.def("frames_flat_share", &framesFlatShare, py::arg("frames"), py::arg("sigma"), py::arg("profile"),
        py::arg("settings"));
  m.def("check_frames", &checkFrames, py::arg("rows"), py::arg("cols"), py::arg("channels"), py::arg("integer"),
        py::arg("sigma"), py::arg("profile"), py::arg("settings"), py::arg("frame_settings"));
  m.def("frame_setting_names", &kolt::frameSettingNames);
  m.def("frames_part_plan", &framesPartPlan, py::arg("rows"), py::arg("cols"), py::arg("channels"),
        py::arg("dtype"), py::arg("sigma"), py::arg("profile"), py::arg("settings"), py::arg("frame_settings"),
        py::arg("count"));
  m.def("frames_part_stage", &framesPartStage, py::arg("frames"), py::arg("sigma"), py::arg("profile"),
        py::arg("settings"), py::arg("frame_settings"), py::arg("count"), py::arg("first"), py::arg("ref_first"),
        py::arg("ref_last"), py::arg("level"), py::arg("pilots"));
  m.def("frames_part_fold", &framesPartFold, py::arg("pieces"), py::arg("last"), py::arg("level"), py::arg("rows"),
        py::arg("cols"), py::arg("channels"), py::arg("dtype"), py::arg("sigma"), py::arg("profile"),
        py::arg("settings"), py::arg("frame_settings"), py::arg("count"));
  m.def("frames_part_fuse", &framesPartFuse, py::arg("levels"), py::arg("rows"), py::arg("cols"),
        py::arg("channels"), py::arg("dtype"), py::arg("sigma"), py::arg("profile"), py::arg("settings"),
        py::arg("frame_settings"), py::arg("count"));
  m.def("default_temporal_radius", [](const std::string& profile) { return kolt::defaultTemporalRadius(profile); },
        py::arg("profile"));
  m.def("_round_trip", &roundTrip, py::arg("image"));
  m.def("_time_core", &timeCore, py::arg("image"), py::arg("sigma"), py::arg("profile"), py::arg("settings"));
  m.def("settings", &checkSettings, py::arg("profile"), py::arg("sigma"), py::arg("settings"));
  m.def("profiles", &profiles);
  m.def("denoise_poisson", &denoisePoisson, py::arg("image"), py::arg("a"), py::arg("b"), py::arg("offset"),
        py::arg("profile"), py::arg("settings"), py::arg("passes"));
  m.def("estimate_poisson_gaussian", &estimatePoissonGaussian, py::arg("image"));
  m.def("denoise_frames_poisson", &denoiseFramesPoisson, py::arg("frames"), py::arg("a"), py::arg("b"),
        py::arg("offset"), py::arg("profile"), py::arg("settings"), py::arg("frame_settings"), py::arg("passes"),
        py::arg("data_max"));
  m.def("estimate_frames_poisson_gaussian", &estimateFramesPoissonGaussian, py::arg("frames"));
  m.def("poisson_passes_for", [](double counts) {
    const kolt::PoissonPasses p = kolt::poissonPassesFor(counts);
    return std::vector<double>{double(p.passes), p.finalMix, double(p.firstBin), p.noiseScale};
  }, py::arg("mean_counts"));
  m.def("setting_names", &kolt::settingNames);
  m.def("usable_cpus", [] { return kolt::usableCpuCount(); });
}
