#pragma once
// The filtered file of a run loaded from mzML: an indexedmzML file holding
// the selected spectra copied verbatim from the input.

#include <string>
#include <vector>

#include "mzxml/run.h"

namespace vexilor {

// Writes to path the input's text before its spectrum list (plus a software
// entry for this program and a dataProcessing entry that refers to it), the
// spectra of the selected scans (numbers 1..N, ascending) byte for byte
// apart from their index attributes (renumbered from 0), no chromatogram
// list, and a new index with its offset and the file's SHA-1 checksum. The
// input is read again from run.mzml.path. Returns false with the cause in
// error when the input cannot be read or no longer holds the spectra where
// they were, or when the output cannot be written; the file at path is then
// left as it was (the output is written under a temporary name and renamed
// when complete).
[[nodiscard]] bool write_filtered_mzml(const MsRun& run, const std::vector<int>& selected, const std::string& path,
                                       std::string& error);

}  // namespace vexilor
