#include "reports/species_table.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include "analysis/scoring.h"
#include "common/format.h"
#include "reports/report_helpers.h"
#include "settings/Setting.h"

namespace vexilor {

namespace {

// spacing_error_ppm ... verdict.
constexpr size_t kEvidenceColumns = 11;

// A value that does not exist is an empty field, which R and pandas read
// as missing; "NA" would be text to other readers.
std::string optional_field(const char* directive, const std::optional<double>& value) {
  return value ? number_field(directive, *value) : std::string();
}

std::string optional_field(const std::optional<int>& value) {
  return value ? format_text("%d", *value) : std::string();
}

// The evidence columns of one group, in column order.
void add_evidence_fields(std::vector<std::string>& row, const GroupEvidence* e) {
  if (e == nullptr) {
    // A group the evidence does not reach: nothing measured, and so no
    // reason to trust it.
    row.insert(row.end(), kEvidenceColumns - 1, std::string());
    row.push_back(verdict_name(Verdict::Doubtful));
    return;
  }
  row.push_back(optional_field("%.2f", e->spacing_error_ppm));
  row.push_back(optional_field("%.2f", e->spacing_z));
  row.push_back(optional_field("%.3f", e->ratio_drift));
  row.push_back(optional_field("%.3f", e->two_envelope_ratio));
  row.push_back(optional_field("%.4f", e->mass_defect_shift));
  row.push_back(optional_field(e->charge_partner));
  row.push_back(format_text("%d", e->molecule));
  row.push_back(optional_field("%.3f", e->ms2_support));
  row.push_back(optional_field("%.4f", e->decoy_q));
  row.push_back(optional_field("%.3f", e->confidence));
  row.push_back(verdict_name(e->verdict));
}

// Tag names come from the user's settings file; a tab or line break in one
// would break the row, so they become blanks.
std::string text_field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

bool negative_scan(const MsRun* run, int64_t k) {
  return run != nullptr && k >= 1 && k <= run->scan_total() &&
         run->scan(static_cast<int>(k)).header.polarity == "-";
}

}  // namespace

double most_intense_mz(const MatchGroup& group) {
  // Isotope peaks lie 1/charge apart, so index 1 at charge 2 adds 0.5. The cast keeps the division
  // from dropping that fraction.
  return group.mean_mz + static_cast<double>(group.best->expected_peak_index) / group.best->charge;
}

std::string component_column_name(const std::string& label) {
  std::string name;
  bool gap = false;
  for (char c : label) {
    // std::isalnum() is undefined for negative values, which a plain char can hold for bytes
    // outside ASCII.
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) {
      // A gap is written only when a further letter or digit follows a non-empty name, which keeps
      // '_' off both ends.
      if (gap && !name.empty()) name += '_';
      gap = false;
      name += static_cast<char>(std::tolower(u));
    } else {
      gap = true;
    }
  }
  return name;
}

const std::vector<std::string>& species_columns() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> c = {
        "rank",         "mz_lightest",  "mz_most_intense", "charge",         "charge_times_mz", "neutral_mass",
        "first_scan",   "last_scan",    "first_scan_num",  "last_scan_num",  "rt_first_s",      "rt_last_s",
        "rt_best_s",    "rt_first_min", "rt_last_min",     "rt_best_min",    "matches",         "intensity",
        "sulfur",       "score",        "best_match_score", "combined_score", "synergy_bonus",  "tag"};
    for (const ScoreComponent& component : score_components()) c.push_back("pts_" + component_column_name(component.label));
    // After the columns scripts already read by position, so that those
    // stay where they were.
    c.insert(c.end(), {"spacing_error_ppm", "spacing_z", "ratio_drift", "two_envelope_ratio", "mass_defect_shift",
                       "charge_partner", "molecule", "ms2_support", "decoy_q", "confidence", "verdict",
                       "found_by", "ms2_scans"});
    return c;
  }();
  return columns;
}

std::vector<RankedSpecies> ranked_species(const GroupTable& table, const RunEvidence& evidence,
                                          const SecondLookRows& second) {
  std::vector<RankedSpecies> species;
  auto add = [&species](const GroupTable& part, const RunEvidence& part_evidence, bool searched) {
    size_t index = 0;
    for (auto it = part.by_score.rbegin(); it != part.by_score.rend(); ++it, ++index) {
      const GroupEvidence* e = index < part_evidence.groups.size() ? &part_evidence.groups[index] : nullptr;
      species.push_back({static_cast<int>(species.size()) + 1, *it, e, part.run, searched});
    }
  };
  add(table, evidence, true);
  if (second.groups != nullptr && second.evidence != nullptr) add(*second.groups, *second.evidence, false);
  return species;
}

std::vector<std::vector<std::string>> species_rows(const GroupTable& table, const RunEvidence& evidence,
                                                   const SecondLookRows& second, const SpeciesMs2Scans& ms2) {
  const size_t components = score_components().size();
  std::vector<std::vector<std::string>> rows;
  for (const RankedSpecies& species : ranked_species(table, evidence, second)) {
    const MatchGroup& g = *species.group;
    const MsRun* run = species.run;
    const bool searched = species.searched;
    const PatternMatch& best = *g.best;
    const int charge = best.charge;
    const double mz_most_intense = most_intense_mz(g);
    const bool negative = negative_scan(run, g.first_scan);
    const double neutral_mass = charge * (g.mean_mz + (negative ? kProtonMass : -kProtonMass));
    const double rt_first = retention_time(run, g.first_scan);
    const double rt_last = retention_time(run, g.last_scan);
    const double rt_best = best_match_time(run, best);

    std::vector<std::string> row = {
        format_text("%d", species.rank),
        number_field("%.6f", g.mean_mz),
        number_field("%.6f", mz_most_intense),
        format_text("%d", charge),
        number_field("%.6f", charge * g.mean_mz),
        number_field("%.6f", neutral_mass),
        format_text("%d", g.first_scan),
        format_text("%d", g.last_scan),
        format_text("%d", scan_num(run, g.first_scan)),
        format_text("%d", scan_num(run, g.last_scan)),
        number_field("%.3f", rt_first),
        number_field("%.3f", rt_last),
        number_field("%.3f", rt_best),
        number_field("%.4f", rt_first / 60),
        number_field("%.4f", rt_last / 60),
        number_field("%.4f", rt_best / 60),
        format_text("%d", g.members.size()),
        number_field("%.6g", g.total_magnitude),
        format_text("%d", static_cast<int>(best.sulfur_count)),
        number_field("%.3f", g.score),
        number_field("%.3f", best.score),
        number_field("%.3f", g.combined.score),
        searched ? number_field("%.3f", g.synergy_bonus) : std::string(),
        text_field(tag_name(best.tag_index)),
    };
    // The breakdown of the scoring report: the pooled match's points
    // relative to the reference match. The scoring report never shows
    // the second look's groups, so they have no breakdown to repeat.
    if (searched) {
      for (double points : score_points(g.combined)) row.push_back(number_field("%.3f", points));
    } else {
      row.insert(row.end(), components, std::string());
    }
    add_evidence_fields(row, species.evidence);
    row.push_back(searched ? "search" : "second_look");
    std::string scans;
    if (static_cast<size_t>(species.rank) <= ms2.size()) {
      for (const uint32_t num : ms2[static_cast<size_t>(species.rank) - 1])
        scans += (scans.empty() ? "" : ";") + std::to_string(num);
    }
    row.push_back(std::move(scans));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string species_table(const GroupTable& table, const RunEvidence& evidence, const SecondLookRows& second,
                          const SpeciesMs2Scans& ms2) {
  std::string text;
  auto add_line = [&text](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) text += '\t';
      text += fields[i];
    }
    text += '\n';
  };
  add_line(species_columns());
  for (const std::vector<std::string>& row : species_rows(table, evidence, second, ms2)) add_line(row);
  return text;
}

}  // namespace vexilor
