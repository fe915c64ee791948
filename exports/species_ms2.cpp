#include "exports/species_ms2.h"

#include <algorithm>
#include <cmath>

#include "tandem/tandem_filter.h"

namespace vexilor {

std::vector<int> matched_isotope_offsets(const MatchGroup& group) {
  const PatternMatch& m = group.combined;
  std::vector<int> offsets;
  for (int k = 0; k < 16; ++k) {
    const double observed = m.observed_at(k);
    if (m.expected[k] > 0 && observed > 0 && observed >= 0.01 * m.magnitude * m.expected[k]) offsets.push_back(k);
  }
  return offsets;
}

namespace {

struct Candidate {
  double low_mz = 0;  // the lightest matched isotope peak's m/z
  int rank = 0;
  const MatchGroup* group = nullptr;
  std::vector<int> offsets;
};

}  // namespace

std::vector<KeptMs2> assign_ms2_scans(const MsRun& run, const std::vector<int>& kept_scans,
                                      const std::vector<RankedSpecies>& species, double tolerance) {
  // By the lightest matched peak, so that a precursor is tested only
  // against the species whose peaks can reach it: none lies more than 15
  // (offset 15 at charge 1) above that peak.
  std::vector<Candidate> candidates;
  for (const RankedSpecies& s : species) {
    if (s.group == nullptr || s.group->best == nullptr || s.group->best->charge <= 0) continue;
    Candidate c;
    c.offsets = matched_isotope_offsets(*s.group);
    if (c.offsets.empty()) continue;
    c.rank = s.rank;
    c.group = s.group;
    c.low_mz = s.group->mean_mz + static_cast<double>(c.offsets.front()) / s.group->best->charge;
    candidates.push_back(std::move(c));
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.low_mz < b.low_mz; });

  const std::vector<int> parents = parent_scans(run);
  std::vector<KeptMs2> out;
  for (const int k : kept_scans) {
    if (k < 1 || k > run.scan_total()) continue;
    const ScanHeader& h = run.scan(k).header;
    if (h.msLevel != 2) continue;
    KeptMs2 kept{k, 0};
    const int parent = parents[static_cast<size_t>(k)];
    const double precursor = h.precursorMz;
    // A negative charge is none the instrument determined.
    const int charge = h.precursorCharge > 0 ? h.precursorCharge : 0;
    const auto first = std::lower_bound(
        candidates.begin(), candidates.end(), precursor - 15 - tolerance,
        [](const Candidate& c, double mz) { return c.low_mz < mz; });
    for (auto it = first; parent != 0 && it != candidates.end() && it->low_mz <= precursor + tolerance; ++it) {
      const MatchGroup& g = *it->group;
      const int z = g.best->charge;
      if ((charge != 0 && z != charge) || parent < g.first_scan || parent > g.last_scan) continue;
      if (kept.rank != 0 && it->rank >= kept.rank) continue;
      for (const int offset : it->offsets) {
        if (std::fabs(g.mean_mz + static_cast<double>(offset) / z - precursor) <= tolerance) {
          kept.rank = it->rank;
          break;
        }
      }
    }
    out.push_back(kept);
  }
  return out;
}

SpeciesMs2Scans ms2_scans_by_species(const MsRun& run, const std::vector<KeptMs2>& scans, size_t species_count) {
  SpeciesMs2Scans by_species(species_count);
  for (const KeptMs2& kept : scans) {
    if (kept.rank < 1 || static_cast<size_t>(kept.rank) > species_count) continue;
    by_species[static_cast<size_t>(kept.rank) - 1].push_back(run.scan(kept.scan).header.num);
  }
  return by_species;
}

}  // namespace vexilor
