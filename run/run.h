#pragma once
// The in-memory form of one LC-MS run as loaded from an mzXML or mzML file.
// Plain data: the loader fills it once, later stages read it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexilor {

// The most bytes a load holds for one scan's peak data, in either format
// (an mzXML scan's peak text, an mzML binary array decoded or inflated), so
// that no file can make it take more, whatever the file announces.
constexpr size_t kMostScanDataBytes = size_t{256} << 20;

struct Peak {
  double mz = 0;
  double intensity = 0;
};

// The attributes of one scan element. An attribute the element lacks reads
// as 0 or as the empty string.
struct ScanHeader {
  uint32_t num = 0;         // the file's own scan number
  uint32_t msLevel = 0;
  uint32_t peaksCount = 0;  // as announced by the file
  double totIonCurrent = 0;
  double retentionTime = 0;  // seconds
  double basePeakMz = 0;
  double basePeakIntensity = 0;
  double collisionEnergy = 0;
  double ionisationEnergy = 0;
  double lowMz = 0;
  double highMz = 0;
  double precursorMz = 0;  // 0 when the scan has none
  int32_t precursorCharge = 0;
  double precursorIntensity = 0;
  std::string activationMethod;
  double windowWideness = 0;
  std::string scanType;
  std::string polarity;
  // precursorScanNum of the precursorMz element: the num of the scan the
  // precursor was isolated in (mzXML only; 0 when not given).
  uint32_t precursorScanNum = 0;
  // That scan as a number 1..N of the run, set by the loaders from
  // precursorScanNum (mzXML) or the precursor's spectrumRef (mzML): the
  // latest scan before this one with that num or id. 0 when the file names
  // no precursor scan; kPrecursorScanAbsent when it names one that is not
  // among the scans before this one (a precursor is isolated before its
  // fragments are measured, so a later scan cannot be it).
  int32_t precursorScan = 0;
  // precision of the peaks element as the peaks were read: 64, or 32 (also
  // when the file gives none); 0 for a scan whose peaks were not read from
  // mzXML. The filtered mzXML keeps it.
  uint32_t precision = 0;
};

constexpr int32_t kPrecursorScanAbsent = -1;

struct Scan {
  ScanHeader header;
  std::vector<Peak> peaks;  // in file order (ascending m/z in mzXML)
};

struct ParentFileRecord {
  std::string fileName;
  std::string fileType;
  std::string fileSha1;
};

struct SoftwareRecord {
  std::string type;
  std::string name;
  std::string version;
};

// A byte range [begin, end) of the file a run was loaded from.
struct ByteSpan {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// Where the parts of an mzML file lie, noted by the mzML loader so that the
// filtered file of the run can copy them verbatim. path is empty for a run
// loaded from mzXML. A start tag's span covers the tag alone; a list's end
// is the position of its end tag (its start tag's end when it has none).
// Absent elements have empty spans.
struct MzmlLayout {
  std::string path;      // the file the spans refer to; read again when the filtered file is written
  bool indexed = false;  // an indexedmzML element wraps the mzML element
  ByteSpan mzmlStartTag;
  ByteSpan softwareListStartTag;
  uint64_t softwareListEnd = 0;
  uint64_t instrumentConfigurationListBegin = 0;
  ByteSpan dataProcessingListStartTag;
  uint64_t dataProcessingListEnd = 0;
  uint64_t runBegin = 0;
  ByteSpan spectrumListStartTag;
  std::vector<ByteSpan> spectra;  // scan k's spectrum element is spectra[k - 1]
  std::vector<std::string> spectrumIds;  // scan k's spectrum id (native id) is spectrumIds[k - 1]
  std::vector<std::string> softwareIds;
  std::vector<std::string> dataProcessingIds;
};

struct MsRun {
  uint32_t scanCount = 0;  // as announced by the msRun element
  double startTime = 0;
  double endTime = 0;
  std::map<std::string, std::string> instrument;  // category -> value
  std::vector<SoftwareRecord> software;
  std::vector<ParentFileRecord> parentFiles;
  std::string sha1;  // the digest text recorded in the input; never verified
  // Scan k (k = 1..N, the order of the file's index) is scans[k - 1]: the
  // numbers have no gaps, so a vector is the ordered map.
  std::vector<Scan> scans;
  // Sum of the peak counts stored. 64 bits so that no run can wrap it.
  int64_t totalPeaks = 0;
  MzmlLayout mzml;  // filled by the mzML loader only

  bool from_mzml() const { return !mzml.path.empty(); }

  int scan_total() const { return static_cast<int>(scans.size()); }
  // Scan by number, 1 <= k <= scan_total().
  const Scan& scan(int k) const { return scans[static_cast<size_t>(k) - 1]; }
  Scan& scan(int k) { return scans[static_cast<size_t>(k) - 1]; }
};

}  // namespace vexilor
