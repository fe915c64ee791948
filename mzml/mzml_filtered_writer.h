#pragma once
// The filtered file of a run loaded from mzML: an indexedmzML file holding
// the selected spectra copied verbatim from the input. It stands alone: the
// input's document type is not copied, and the entities it declares are
// written out where the copied text uses them.

#include <string>
#include <vector>

#include "run/run.h"

namespace vexilor {

// Writes to path the input's text before its spectrum list (plus a software
// entry for this program and a dataProcessing entry that refers to it), the
// spectra of the selected scans (numbers 1..N, ascending) byte for byte
// apart from their index attributes (renumbered from 0), no chromatogram
// list, and a new index with its offset and the file's SHA-1 checksum. With
// no scan selected it is a plain mzML file (spectrumList count="0", no
// index: an index holds at least one offset). No document type declaration
// is copied; references in the copied text to the entities it declares are
// replaced by their text. The input is read again from run.mzml.path.
// Returns false with the cause in error when the input cannot be read or no
// longer holds the spectra where they were, when the copied text uses an
// entity whose text the input does not hold (an external one, or one it
// does not declare), or when the output cannot be written; the file at path
// is then left as it was (the output is written under a temporary name and
// renamed when complete).
[[nodiscard]] bool write_filtered_mzml(const MsRun& run, const std::vector<int>& selected, const std::string& path,
                                       std::string& error);

}  // namespace vexilor
