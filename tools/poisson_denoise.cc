/*
 * Denoises one file whose noise variance grows linearly with the signal, a * signal + b. The file
 * is loaded and scaled to data units, a noise model is settled for each channel, and the denoiser
 * runs on all channels together. The result is then scaled back and written in the input's kind,
 * FITS or ordinary image. Models are in the same units as the data, so the one scale factor has to
 * serve the loading, the tag conversion and the writing.
 */
#include "poisson_denoise.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cli_values.h"
#include "command_helpers.h"
#include "kolt/api/poisson.h"
#include "kolt/frontend/fits_io.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/noise_profile.h"
#include "kolt/frontend/poisson_estimate.h"
#include "signals.h"

namespace kolt::tools {
namespace {

// Compares the extension in lower case, so "A.FITS" matches; a path without a dot gives an empty
// extension and no match. The unsigned char parameter matters because tolower is undefined for
// negative values.
bool hasFitsName(const std::string& path) {
  std::string ext = path.substr(path.find_last_of('.') == std::string::npos ? path.size() : path.find_last_of('.'));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return ext == ".fits" || ext == ".fit" || ext == ".fts";
}

// The context pointer goes unused, as the state polled is the global stopSignal.
bool cancelledBySignal(void*) { return stopSignal != 0; }

}  // namespace

// The end pointer must reach the end of the text, so "1.5x" is refused, as are empty text,
// infinities and NaN. Zero is accepted.
double parseNonNegative(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) {
    throw UsageError(option + " must be a finite number of at least 0, was '" + text + "'");
  }
  return v;
}

// Picks one model per channel: the file's tag if there is one, otherwise the estimate, with given
// values laid over either. The estimate callback runs only when a value is missing and no tag
// supplies it, which spares the work otherwise.
std::vector<PoissonGaussian> chooseModels(const std::string& in, bool readTag, int channels, double unit,
                                          std::optional<double> gain, std::optional<double> readNoiseVariance,
                                          const std::function<std::vector<PoissonGaussian>()>& estimate,
                                          bool verbose) {
  std::vector<PoissonGaussian> models(channels);
  std::string source = "given";
  const auto profile = readTag ? readNoiseProfile(in) : std::vector<std::pair<double, double>>{};
  if (!profile.empty() && (!gain || !readNoiseVariance)) {
    // var = S x + O for x on 0..1; the data is unit * x.
    for (int c = 0; c < channels; ++c) {
      // A profile with fewer entries than channels repeats its last one, so a single pair serves
      // all of R, G and B.
      const auto [s, o] = profile[std::min<std::size_t>(c, profile.size() - 1)];
      // With y = unit * x, var(y) = unit² * (S x + O) = (unit * S) * y + unit² * O. For unit 255,
      // S 0.001 and O 0.00001 this gives gain 0.255 and variance 0.65025.
      models[c] = {unit * s, unit * unit * o, 0.0};
    }
    source = "from the NoiseProfile tag";
  } else if (!gain || !readNoiseVariance) {
    models = estimate();
    source = "estimated";
  }
  // Each given value replaces its own field in every channel, so giving only the gain keeps the
  // variance from the tag or estimate.
  for (auto& m : models) {
    if (gain) m.gain = *gain;
    if (readNoiseVariance) m.readNoiseVariance = *readNoiseVariance;
  }
  // Values the user did not supply are printed even without verbose, so the model in use is known.
  if (source != "given" || verbose) {
    std::cout << "'" << in << "': noise var = a * signal + b, " << source << ":";
    for (int c = 0; c < channels; ++c) {
      std::cout << (channels > 1 ? std::string(c == 0 ? " R" : c == 1 ? "; G" : "; B") : std::string()) << " a "
                << formatNumber(models[c].gain, 6) << ", b " << formatNumber(models[c].readNoiseVariance, 6);
    }
    std::cout << " (data units)\n";
  }
  return models;
}

PoissonRequest poissonRequestFor(const std::string& profile, const std::vector<std::string>& sets, int threads) {
  PoissonRequest request;
  request.profile = profile;
  for (const auto& o : sets) {
    // Splits at the first '=', so a value may itself contain one.
    const auto eq = o.find('=');
    request.settings.emplace_back(o.substr(0, eq), o.substr(eq + 1));
  }
  // A negative count means none was given and leaves the setting out; 0 is passed on.
  if (threads >= 0) request.settings.emplace_back("threads", std::to_string(threads));
  return request;
}

int denoisePoissonFile(const PoissonFileRequest& r) {
  // One zero alone is allowed: no gain leaves constant noise, no read noise leaves only the
  // signal-dependent part.
  if (r.gain && r.readNoiseVariance && *r.gain == 0 && *r.readNoiseVariance == 0) {
    throw UsageError("--gain and --read-noise-variance must not both be 0 (that is no noise)");
  }
  // Settings first, before any file is read.
  buildSettings(r.profile, 25.0, r.sets, r.threads);
  const bool fits = isFitsFile(r.in);
  if (fits != hasFitsName(r.out)) {
    throw UsageError(fits ? "OUT must be a FITS file (.fits, .fit, .fts) for FITS input, was '" + r.out + "'"
                          : "OUT must be an image file of the input's kind (FITS output needs FITS input), was '" +
                                r.out + "'");
  }
  ImageFormat format = ImageFormat::png;
  if (!fits) format = outputFormat("OUT", r.out);
  checkOutputFolder(r.out, r.force);

  // The data in its own units: counts for integers, values for floats.
  int rows = 0, cols = 0, channels = 1, bitDepth = 32;
  double unit = 1.0;
  std::vector<double> data;
  FitsImage fitsImage;
  if (fits) {
    fitsImage = readFitsFile(r.in, kDefaultMaxPixels);
    rows = fitsImage.rows;
    cols = fitsImage.cols;
    data = fitsImage.pixels;
  } else {
    const Image image = readImageFile(r.in);
    if (hasAlpha(image)) {
      throw std::runtime_error("'" + r.in + "' has an alpha channel; --noise poisson-gaussian takes grey or RGB");
    }
    rows = image.rows;
    cols = image.cols;
    channels = image.channels;
    bitDepth = image.bitDepth;
    // Undoes the 0..1 scale of integer samples: in an 8-bit file 0.5 becomes 127.5. Floating-point
    // samples keep their values.
    unit = bitDepth == 8 ? 255.0 : bitDepth == 16 ? 65535.0 : 1.0;
    data = image.pixels;
    for (double& v : data) v *= unit;
  }
  // Widened before multiplying, so that the product is not computed in int.
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  // Channels lie one after another in data, so channel c starts at c * plane and is estimated from
  // its own samples.
  const std::vector<PoissonGaussian> models = chooseModels(
      r.in, !fits, channels, unit, r.gain, r.readNoiseVariance,
      [&] {
        std::vector<PoissonGaussian> found;
        for (int c = 0; c < channels; ++c) {
          found.push_back(
              estimatePoissonGaussian(std::span<const double>(data).subspan(c * plane, plane), rows, cols).model);
        }
        return found;
      },
      r.verbose);
  const PoissonRequest request = poissonRequestFor(r.profile, r.sets, r.threads);
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> estimate = denoisePoisson(data, rows, cols, channels, models, request,
                                                CancellationCheck{nullptr, cancelledBySignal});
  if (r.verbose) {
    std::cout << "'" << r.in << "': " << cols << " x " << rows << ", denoised in "
              << formatNumber(seconds(start), 2) << " s\n";
  }
  checkStop();
  if (fits) {
    // Only the pixels are replaced; whatever else was read into fitsImage goes to the writer with
    // them.
    fitsImage.pixels = std::move(estimate);
    writeFitsFile(r.out, r.in, fitsImage);
  } else {
    Image out;
    out.rows = rows;
    out.cols = cols;
    out.channels = channels;
    out.bitDepth = depthFor(format, bitDepth);
    // Returns to the scale writeImage takes, by the same unit that was multiplied in on loading.
    for (double& v : estimate) v /= unit;
    out.pixels = std::move(estimate);
    writeImage(r.out, out, format);
  }
  return 0;
}

}  // namespace kolt::tools
