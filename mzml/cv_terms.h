#pragma once
// The terms of the PSI-MS controlled vocabulary (accessions MS:nnnnnnn) and
// of the unit ontology that the mzML reader and writer know, each named once
// with its name in the vocabulary: the reader matches a cvParam by its
// accession number alone, as the format asks (names may be spelled
// differently by writers; accessions are fixed).

#include <cstdint>
#include <string_view>

namespace vexilor::cv {

enum Term : uint32_t {
  kChargeState = 1000041,
  kPeakIntensity = 1000042,
  kCollisionEnergy = 1000045,
  kNegativeScan = 1000129,
  kPositiveScan = 1000130,
  kCollisionInducedDissociation = 1000133,
  kTotalIonCurrent = 1000285,
  kScanStartTime = 1000016,
  kHcd = 1000422,
  kScanWindowUpperLimit = 1000500,
  kScanWindowLowerLimit = 1000501,
  kBasePeakMz = 1000504,
  kBasePeakIntensity = 1000505,
  kMsLevel = 1000511,
  kMzArray = 1000514,
  kIntensityArray = 1000515,
  kInteger32 = 1000519,
  kFloat32 = 1000521,
  kInteger64 = 1000522,
  kFloat64 = 1000523,
  kHighestObservedMz = 1000527,
  kLowestObservedMz = 1000528,
  kBinaryDataCompressionType = 1000572,
  kZlibCompression = 1000574,
  kNoCompression = 1000576,
  kElectronTransferDissociation = 1000598,
  kSelectedIonMz = 1000744,
  kCustomUnreleasedSoftwareTool = 1000799,
  kIsolationWindowLowerOffset = 1000828,
  kIsolationWindowUpperOffset = 1000829,
  kDataFiltering = 1001486,
  kNumpressLinear = 1002312,
  kNumpressPic = 1002313,
  kNumpressSlof = 1002314,
  kNumpressLinearZlib = 1002746,
  kNumpressPicZlib = 1002747,
  kNumpressSlofZlib = 1002748,
  kTruncationDeltaZlib = 1003088,
  kTruncationLinearZlib = 1003089,
  kTruncationZlib = 1003090,
};

struct TermName {
  Term term;
  std::string_view name;
};

// Every term above with its name in the vocabulary.
constexpr TermName kTermNames[] = {
    {kChargeState, "charge state"},
    {kPeakIntensity, "peak intensity"},
    {kCollisionEnergy, "collision energy"},
    {kNegativeScan, "negative scan"},
    {kPositiveScan, "positive scan"},
    {kCollisionInducedDissociation, "collision-induced dissociation"},
    {kTotalIonCurrent, "total ion current"},
    {kScanStartTime, "scan start time"},
    {kHcd, "beam-type collision-induced dissociation"},
    {kScanWindowUpperLimit, "scan window upper limit"},
    {kScanWindowLowerLimit, "scan window lower limit"},
    {kBasePeakMz, "base peak m/z"},
    {kBasePeakIntensity, "base peak intensity"},
    {kMsLevel, "ms level"},
    {kMzArray, "m/z array"},
    {kIntensityArray, "intensity array"},
    {kInteger32, "32-bit integer"},
    {kFloat32, "32-bit float"},
    {kInteger64, "64-bit integer"},
    {kFloat64, "64-bit float"},
    {kHighestObservedMz, "highest observed m/z"},
    {kLowestObservedMz, "lowest observed m/z"},
    {kBinaryDataCompressionType, "binary data compression type"},
    {kZlibCompression, "zlib compression"},
    {kNoCompression, "no compression"},
    {kElectronTransferDissociation, "electron transfer dissociation"},
    {kSelectedIonMz, "selected ion m/z"},
    {kCustomUnreleasedSoftwareTool, "custom unreleased software tool"},
    {kIsolationWindowLowerOffset, "isolation window lower offset"},
    {kIsolationWindowUpperOffset, "isolation window upper offset"},
    {kDataFiltering, "data filtering"},
    {kNumpressLinear, "MS-Numpress linear prediction compression"},
    {kNumpressPic, "MS-Numpress positive integer compression"},
    {kNumpressSlof, "MS-Numpress short logged float compression"},
    {kNumpressLinearZlib, "MS-Numpress linear prediction compression followed by zlib compression"},
    {kNumpressPicZlib, "MS-Numpress positive integer compression followed by zlib compression"},
    {kNumpressSlofZlib, "MS-Numpress short logged float compression followed by zlib compression"},
    {kTruncationDeltaZlib, "truncation, delta prediction and zlib compression"},
    {kTruncationLinearZlib, "truncation, linear prediction and zlib compression"},
    {kTruncationZlib, "truncation and zlib compression"},
};

// The name of a term above; empty for any other accession number.
constexpr std::string_view term_name(uint32_t accession) {
  for (const TermName& t : kTermNames) {
    if (t.term == accession) return t.name;
  }
  return {};
}

// Units of the scan start time (UO, the unit ontology).
constexpr std::string_view kUnitMinute = "UO:0000031";
constexpr std::string_view kUnitSecond = "UO:0000010";

}  // namespace vexilor::cv
