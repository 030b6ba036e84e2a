/*
 * Reads a FITS primary array into column-major doubles and writes such pixels back under the
 * header of an existing FITS file. Both directions open their source through openFits, hold it in
 * a FitsHandle that closes it even when an exception passes, and turn CFITSIO status codes into
 * ImageError messages. The writer fills a temporary file next to the target and renames it over
 * the target after the CFITSIO calls have succeeded.
 */
#include "kolt/frontend/fits_io.h"

#include <fitsio.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "kolt/frontend/image_io.h"

namespace kolt {
namespace {

std::string fitsMessage(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  return text;
}

struct FitsCloser {
  void operator()(fitsfile* f) const {
    int status = 0;
    fits_close_file(f, &status);
  }
};
using FitsHandle = std::unique_ptr<fitsfile, FitsCloser>;

FitsHandle openFits(const std::string& path) {
  fitsfile* f = nullptr;
  int status = 0;
  // A leading '!' or a bracket would be CFITSIO syntax, not a name.
  if (fits_open_diskfile(&f, path.c_str(), READONLY, &status)) {
    throw ImageError("cannot read FITS file '" + path + "': " + fitsMessage(status));
  }
  return FitsHandle(f);
}

}  // namespace

bool isFitsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[9] = {};
  // A file that cannot be opened or has fewer than nine bytes fails the read and counts as not
  // FITS.
  return in.read(head, 9) && std::string(head, 9) == "SIMPLE  =";
}

FitsImage readFitsFile(const std::string& path, std::uint64_t maxPixels) {
  const FitsHandle f = openFits(path);
  int status = 0, bitpix = 0, naxis = 0;
  long naxes[3] = {0, 0, 0};
  if (fits_get_img_param(f.get(), 3, &bitpix, &naxis, naxes, &status)) {
    throw ImageError("cannot read FITS file '" + path + "': " + fitsMessage(status));
  }
  // An array of 100 x 80 x 1 passes as a plain image, while 100 x 80 x 3 is refused.
  if (naxis < 2 || naxis > 3 || (naxis == 3 && naxes[2] != 1)) {
    throw ImageError("FITS file '" + path + "' must hold a 2-D primary array, has " + std::to_string(naxis) +
                     " axes");
  }
  // The signs are tested first, so the casts to unsigned never see a negative length.
  if (naxes[0] < 1 || naxes[1] < 1 || static_cast<std::uint64_t>(naxes[0]) * static_cast<std::uint64_t>(naxes[1]) > maxPixels) {
    throw ImageError("FITS file '" + path + "' declares " + std::to_string(naxes[0]) + " x " +
                     std::to_string(naxes[1]) + " pixels, more than the limit: damaged or hostile file");
  }
  FitsImage image;
  image.cols = static_cast<int>(naxes[0]);
  image.rows = static_cast<int>(naxes[1]);
  image.bitpix = bitpix;
  std::vector<double> rowMajor(static_cast<std::size_t>(image.rows) * image.cols);
  int anyNull = 0;
  // A null value of 0 tells CFITSIO not to look for undefined pixels, so NaN samples arrive as
  // NaN.
  double nullValue = 0;
  if (fits_read_img(f.get(), TDOUBLE, 1, static_cast<LONGLONG>(rowMajor.size()), &nullValue, rowMajor.data(),
                    &anyNull, &status)) {
    throw ImageError("cannot read the pixels of FITS file '" + path + "': " + fitsMessage(status));
  }
  image.pixels.resize(rowMajor.size());
  for (int i = 0; i < image.rows; ++i) {
    for (int j = 0; j < image.cols; ++j) {
      // FITS varies the column fastest, the image the row. With 2 rows and 3 columns, the sample
      // at row 0, column 2 moves from index 2 to index 0 + 2 * 2 = 4.
      image.pixels[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * image.rows] =
          rowMajor[static_cast<std::size_t>(i) * image.cols + j];
    }
  }
  return image;
}

void writeFitsFile(const std::string& path, const std::string& like, const FitsImage& image) {
  const FitsHandle in = openFits(like);
  const std::string temporary = path + ".kolt-tmp";
  // CFITSIO refuses to create a file that exists, so a leftover of an earlier run has to go first.
  std::filesystem::remove(temporary);
  fitsfile* raw = nullptr;
  int status = 0;
  if (fits_create_diskfile(&raw, temporary.c_str(), &status)) {
    throw ImageError("cannot write FITS file '" + path + "': " + fitsMessage(status));
  }
  FitsHandle out(raw);
  std::vector<double> rowMajor(image.pixels.size());
  for (int i = 0; i < image.rows; ++i) {
    for (int j = 0; j < image.cols; ++j) {
      rowMajor[static_cast<std::size_t>(i) * image.cols + j] =
          image.pixels[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * image.rows];
    }
  }
  // CFITSIO calls return at once when the status they are given already holds an error, so one
  // check after both calls covers the header and the pixels.
  fits_copy_header(in.get(), out.get(), &status);
  fits_write_img(out.get(), TDOUBLE, 1, static_cast<LONGLONG>(rowMajor.size()), rowMajor.data(), &status);
  const int writeStatus = status;
  // The output is closed before it is removed or renamed, so CFITSIO's buffers are written out
  // under the temporary name.
  out.reset();
  if (writeStatus) {
    std::filesystem::remove(temporary);
    throw ImageError("cannot write FITS file '" + path + "': " + fitsMessage(writeStatus));
  }
  std::filesystem::rename(temporary, path);
}

}  // namespace kolt
