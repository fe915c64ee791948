#pragma once
// What the mzML tests share: msconvert as a peer (conversions made at test
// time), the encodings of hand-written arrays, and the comparison of a run
// read from mzML with the same run read from mzXML, field by field.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "run/run.h"

namespace vexilor::mzml_test {

inline bool have_msconvert() { return std::system("msconvert --help >/dev/null 2>&1") == 0; }

// Runs msconvert in dir on the file named there (a relative name, so that
// no directory is recorded in the output), writing dir/output.
inline bool msconvert(const std::string& dir, const std::string& input, const std::string& options,
                      const std::string& output) {
  const std::string command = "cd '" + dir + "' && msconvert '" + input + "' " + options + " -o . --outfile '" +
                              output + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The values as little-endian IEEE numbers of the given width.
inline std::string little_endian(const std::vector<double>& values, int bits) {
  std::string bytes;
  for (const double v : values) {
    unsigned char b[8];
    if (bits == 64) {
      uint64_t u;
      std::memcpy(&u, &v, 8);
      for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
    } else {
      const float f = static_cast<float>(v);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
    }
    bytes.append(reinterpret_cast<const char*>(b), bits / 8);
  }
  return bytes;
}

inline std::string zlib_compressed(const std::string& bytes) {
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                     bytes.size()),
            Z_OK);
  out.resize(size);
  return out;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether two readings of one number agree within the rounding of its
// written forms (writers print scan windows with 15 significant digits and
// times converted between minutes and seconds).
inline bool close(double a, double b) { return std::fabs(a - b) <= 1e-12 * std::fmax(1.0, std::fabs(b)); }

// Compares the first scans of the mzML run with the mzXML run, in every
// field the mzML mapping fills. Peaks bit for bit; when float_peaks, both
// sides rounded to float first. The mzXML reader loses a precursorMz
// element's last attribute when '>' follows its closing quote, so a
// precursor field it read as 0 or empty is not compared.
inline void expect_same_scans(const MsRun& mzml, const MsRun& mzxml, bool float_peaks = false) {
  ASSERT_LE(mzml.scan_total(), mzxml.scan_total());
  ASSERT_GT(mzml.scan_total(), 0);
  for (int k = 1; k <= mzml.scan_total(); ++k) {
    SCOPED_TRACE("scan " + std::to_string(k));
    const ScanHeader& a = mzml.scan(k).header;
    const ScanHeader& b = mzxml.scan(k).header;
    EXPECT_EQ(a.num, b.num);
    EXPECT_EQ(a.msLevel, b.msLevel);
    EXPECT_EQ(a.peaksCount, b.peaksCount);
    EXPECT_EQ(a.polarity, b.polarity);
    EXPECT_PRED2(close, a.retentionTime, b.retentionTime);
    EXPECT_PRED2(close, a.lowMz, b.lowMz);
    EXPECT_PRED2(close, a.highMz, b.highMz);
    EXPECT_EQ(a.basePeakMz, b.basePeakMz);
    EXPECT_EQ(a.basePeakIntensity, b.basePeakIntensity);
    EXPECT_EQ(a.totIonCurrent, b.totIonCurrent);
    EXPECT_EQ(a.collisionEnergy, b.collisionEnergy);
    EXPECT_EQ(a.precursorMz, b.precursorMz);
    if (b.precursorCharge != 0) {
      EXPECT_EQ(a.precursorCharge, b.precursorCharge);
    }
    if (b.precursorIntensity != 0) {
      EXPECT_EQ(a.precursorIntensity, b.precursorIntensity);
    }
    if (!b.activationMethod.empty()) {
      EXPECT_EQ(a.activationMethod, b.activationMethod);
    }
    if (b.windowWideness != 0) {
      EXPECT_EQ(a.windowWideness, b.windowWideness);
    }
    const auto& p = mzml.scan(k).peaks;
    const auto& q = mzxml.scan(k).peaks;
    ASSERT_EQ(p.size(), q.size());
    for (size_t i = 0; i < p.size(); ++i) {
      const bool same = float_peaks ? static_cast<float>(p[i].mz) == static_cast<float>(q[i].mz) &&
                                          static_cast<float>(p[i].intensity) == static_cast<float>(q[i].intensity)
                                    : same_bits(p[i].mz, q[i].mz) && same_bits(p[i].intensity, q[i].intensity);
      if (!same) {
        ADD_FAILURE() << "peak " << i << ": " << p[i].mz << " " << p[i].intensity << " against " << q[i].mz << " "
                      << q[i].intensity;
        break;
      }
    }
  }
}

}  // namespace vexilor::mzml_test
