#pragma once
// The report builders. Each returns the whole text of its file.

#include <string>
#include <vector>

#include "analysis/grouping.h"

namespace vexilor {

std::string chart_report(const GroupTable& table);
// The summary text as printed on the console (without the input section).
std::string summary_report(const GroupTable& table);
std::string massspec_csv(const GroupTable& table);
std::string scoring_report(const GroupTable& table);

// The block for one match; every line starts with prefix.
std::string match_detail(const PatternMatch& match, const std::string& prefix,
                         const std::vector<double>& reference_values);
// Short form of an intensity ("1.9 K", "2.5 Million", ...).
std::string intensity_text(double value);
// The chart's amplitude column text.
std::string amplitude_text(double value);

}  // namespace vexilor
