#pragma once
// The species as an OpenMS feature map (featureXML 1.9), which TOPPView,
// the map aligners and TextExporter read: one feature per species.

#include <string>
#include <vector>

#include "reports/species_table.h"

namespace vexilor {

// The whole _features.featureXML text. Feature "f_<rank>" of each species
// (ranked_species): position RT (the middle of the best match, seconds)
// and m/z (the lightest isotope peak), the group's intensity, its charge,
// the confidence as overall quality (0 where there is none), one convex
// hull per matched isotope peak (matched_isotope_offsets) spanning the
// group's first to last scan time and that peak's m/z +- tolerance, and
// the user parameters score, tag, verdict, found_by, rank, first_scan_num
// and last_scan_num. Reads the settings' tag names; never fails.
std::string feature_xml(const std::vector<RankedSpecies>& species, double tolerance);

// The same text written to path, as an OutputFile (common/output_file.h),
// in pieces: a crowded run's map of many thousand species never sits whole
// in memory. False with error set, and nothing new under path, on failure.
[[nodiscard]] bool write_feature_xml(const std::string& path, const std::vector<RankedSpecies>& species,
                                     double tolerance, std::string& error);

}  // namespace vexilor
