#pragma once
// The inclusion list to act on: the groups whose evidence makes them worth
// an MS2 acquisition, surest first, with what speaks for each.

#include <string>

#include "analysis/grouping.h"
#include "evidence/evidence.h"
#include "reports/species_table.h"

namespace vexilor {

// The whole _inclusion.csv text: the header line
// "mz,charge,rt_start_min,rt_end_min,score,confidence,verdict,species", then
// one line per group whose verdict is tag or likely (evidence.groups[i] is
// the group of rank i + 1; groups beyond them count as doubtful), by
// confidence descending (an empty one last), then score descending, then
// rank, at most OutputCSV/iMaxGroups lines. mz is the m/z of the most
// intense expected isotope peak and the window that of _massspec.csv; a
// group without a finite m/z, which no instrument can select, is left out.
// The second look's groups, when given, are candidates as the others are,
// their species the rank their row has in the species table (after the
// search's groups).
std::string inclusion_csv(const GroupTable& table, const RunEvidence& evidence, const SecondLookRows& second = {});

}  // namespace vexilor
