#pragma once
// The species table: one row per group, best first, every field as text,
// for programs (the tab-separated file) and for the HTML report's table.

#include <string>
#include <vector>

#include "analysis/grouping.h"
#include "evidence/evidence.h"

namespace vexilor {

// Proton mass used for the neutral mass of a species.
constexpr double kProtonMass = 1.007276467;

// m/z of the most intense isotope peak expected for the group's species
// (the m/z the inclusion list gives).
double most_intense_mz(const MatchGroup& group);

// The header names in column order: the fixed columns, then "pts_" and the
// name of each score component, then the evidence columns
// (spacing_error_ppm ... confidence, verdict).
const std::vector<std::string>& species_columns();

// The fields of every group in chart order (highest score first, all
// groups), each row as long as species_columns(). Row i takes its evidence
// from evidence.groups[i]; a row beyond them has empty evidence fields and
// the verdict doubtful. A value the evidence does not hold is an empty
// field. Fields never hold a tab, a carriage return or a line feed.
std::vector<std::vector<std::string>> species_rows(const GroupTable& table, const RunEvidence& evidence);

// The whole _species.tsv text: the header line, then one line per row.
std::string species_table(const GroupTable& table, const RunEvidence& evidence);

// A score component label as a column name: lower case, each run of blanks
// and punctuation one '_', none at either end ("error(linear)" gives
// "error_linear").
std::string component_column_name(const std::string& label);

}  // namespace vexilor
