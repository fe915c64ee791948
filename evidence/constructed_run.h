#pragma once
// Test support: runs built peak by peak from exact isotope patterns, for the
// tests of the evidence and of the second look.

#include <algorithm>
#include <cstdint>

#include "chemistry/elements.h"
#include "run/run.h"

namespace vexilor::test_support {

// `scans` MS1 scans 1 s apart from 0 s, positive, without peaks.
inline MsRun empty_ms1_run(int scans) {
  MsRun run;
  for (int k = 0; k < scans; ++k) {
    Scan scan;
    scan.header.num = static_cast<uint32_t>(k + 1);
    scan.header.msLevel = 1;
    scan.header.polarity = "+";
    scan.header.retentionTime = 1.0 * k;
    run.scans.push_back(scan);
  }
  return run;
}

// A peptide-like carrier of about this mass with a dibromobenzoyl-like tag
// (C2H2Br2 more).
inline Composition tagged_carrier(double carrier_mass) {
  Composition c = averagine(carrier_mass);
  c[Element::C] += 2;
  c[Element::H] += 2;
  c[Element::Br] += 2;
  return c;
}

inline void sort_peaks(MsRun& run) {
  for (Scan& s : run.scans)
    std::sort(s.peaks.begin(), s.peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
}

}  // namespace vexilor::test_support
