#pragma once
// The kept MS2 scans as MGF, in the convention molecular networking and
// formula tools read: one BEGIN IONS ... END IONS block per scan with its
// native id, the species it belongs to (FEATURE_ID, the species table's
// rank), precursor m/z and charge, retention time, scan number and peaks.

#include <string>
#include <vector>

#include "exports/species_ms2.h"
#include "run/run.h"

namespace vexilor {

// The native id of scan k (1..N): the spectrum's id in an mzML run,
// "scan=<num>" in an mzXML run (the native id form of scan numbers).
std::string native_id(const MsRun& run, int k);

// A peak value in the shortest text without exponent that reads back as
// the value stored: as a 32-bit float when precision is 32, or when it is 0
// (not known) and the value is one; as a double otherwise.
std::string peak_value_text(double value, uint32_t precision);

// Writes one block per entry of scans (see assign_ms2_scans) to path, as
// an OutputFile (common/output_file.h), in pieces. False with error set,
// and nothing new under path, when the file cannot be written.
[[nodiscard]] bool write_mgf(const std::string& path, const MsRun& run, const std::vector<KeptMs2>& scans,
                             std::string& error);

}  // namespace vexilor
