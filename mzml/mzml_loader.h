#pragma once
// Loading of mzML files (indexedmzML or plain) into the run model that the
// mzXML loader fills, so that the analysis never knows the format.

#include <cstdint>
#include <memory>
#include <string>

#include "run/run.h"

namespace vexilor {

// Loads an mzML file (indexedmzML or plain) into an MsRun. On failure returns nullptr and sets error to the cause.
//
// Scans are the spectrum elements in document order, numbered 1..N; the
// run's mzml layout records where each lies in the file (its path is the
// one given). The error names the line and column of malformed XML, or the
// spectrum (by its native id) whose data cannot be decoded, and the cause.
// Loading warnings (numbering, retention time order, gaps between MS1
// scans, peaks out of m/z order) go to standard error as for mzXML; nothing
// else is printed, but for one warning when the file ends after its last
// whole spectrum (an interrupted copy): such a file is read if its spectrum
// list declares no more spectra than were read, and refused as truncated
// otherwise. External entities are never read: a file that uses one (or one
// it does not declare) is refused.
// Each scan's precursorScan is set from the spectrumRef of its first
// precursor element (run/run.h); one naming another file's spectrum
// (externalSpectrumID) counts as naming a spectrum this file does not hold.
//
// Large files are read by threads, each parsing its share of the spectra;
// the result, warnings and errors are those of a reading in one pass. This
// form uses every usable core (common/thread_budget.h).
std::unique_ptr<MsRun> load_mzml_run(const std::string& path, std::string& error);

// The same with a number of threads, the calling one among them: 0 for
// every usable core, 1 for a reading in one pass on the calling thread.
// No more threads are used than the file has chunks to read.
std::unique_ptr<MsRun> load_mzml_run(const std::string& path, std::string& error, unsigned threads);

// The most bytes one binary array may decode to, and inflate to: the bound
// the mzXML reader puts on a scan's peak text, so that no file can make the
// load hold more for one array, whatever it announces. A larger array is
// refused, naming its spectrum, before its memory is taken: on the
// encodedLength it announces, else as its text is read.
constexpr uint64_t kMostArrayBytes = kMostScanDataBytes;

struct MzmlLoadOptions {
  unsigned threads = 0;  // as above
  // The bytes of spectra a thread takes at a time; chosen from the file's
  // size when 0. Given, it also makes small files be read by threads.
  uint64_t chunk_bytes = 0;
  // When set, receives whether threads read the spectra (rather than one
  // pass, which also reads whatever they could not split with certainty).
  bool* threaded = nullptr;
  // Lowers the bound on an array's bytes (tests show the guard without
  // large files).
  uint64_t array_limit = kMostArrayBytes;
};
std::unique_ptr<MsRun> load_mzml_run(const std::string& path, std::string& error, const MzmlLoadOptions& options);

}  // namespace vexilor
