#pragma once
// The species table: one row per group, best first, every field as text,
// for programs (the tab-separated file) and for the HTML report's table.

#include <cstdint>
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
// (spacing_error_ppm ... confidence, verdict), then found_by and ms2_scans.
const std::vector<std::string>& species_columns();

// Groups found after the search by the second look, with their own
// evidence (entry i for their group of rank i + 1, highest score first).
// Both null, or both set and outliving the call.
struct SecondLookRows {
  const GroupTable* groups = nullptr;
  const RunEvidence* evidence = nullptr;
};

// One species as the tables number it: the search's groups in chart order
// (rank 1 the highest score), then the second look's in their own order,
// rank going on. evidence is null for a group the evidence does not reach.
struct RankedSpecies {
  int rank = 0;
  const MatchGroup* group = nullptr;
  const GroupEvidence* evidence = nullptr;
  const MsRun* run = nullptr;
  bool searched = true;  // false for the second look's groups
};

// Every species in rank order; the pointers refer into the arguments.
std::vector<RankedSpecies> ranked_species(const GroupTable& table, const RunEvidence& evidence,
                                          const SecondLookRows& second = {});

// The native scan numbers of the kept MS2 scans given to each species,
// entry rank - 1; a species beyond the entries has none.
using SpeciesMs2Scans = std::vector<std::vector<uint32_t>>;

// The fields of every group in chart order (highest score first, all
// groups), then the second-look groups in their own order, rank going on;
// each row as long as species_columns(). Row i of either part takes its
// evidence from that part's evidence.groups[i]; a row beyond them has
// empty evidence fields and the verdict doubtful. A value the evidence does
// not hold is an empty field. found_by is "search" or "second_look"; the
// second look's rows leave synergy_bonus and the pts_ columns empty (their
// score is the group's score, with no breakdown). ms2_scans lists the
// scans of ms2 for the row, ';'-separated (empty for none). Fields never
// hold a tab, a carriage return or a line feed.
std::vector<std::vector<std::string>> species_rows(const GroupTable& table, const RunEvidence& evidence,
                                                   const SecondLookRows& second = {},
                                                   const SpeciesMs2Scans& ms2 = {});

// The whole _species.tsv text: the header line, then one line per row.
std::string species_table(const GroupTable& table, const RunEvidence& evidence, const SecondLookRows& second = {},
                          const SpeciesMs2Scans& ms2 = {});

// A score component label as a column name: lower case, each run of blanks
// and punctuation one '_', none at either end ("error(linear)" gives
// "error_linear").
std::string component_column_name(const std::string& label);

}  // namespace vexilor
