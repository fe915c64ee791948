#include "second_look/second_look.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "analysis/candidate_rules.h"
#include "analysis/correlations.h"
#include "analysis/parallel_search.h"
#include "analysis/search_context.h"
#include "second_look/coincident.h"
#include "second_look/crowd.h"
#include "second_look/peak_lists.h"

namespace vexilor {
namespace {

// How far below and above P a search of starts in the window looks.
constexpr double kBelowSpacings = kStartWindowSpacings + kWalkBelowSpacings;
constexpr double kAboveSpacings = kStartWindowSpacings + kWalkAboveSpacings;
// Starts are searched this many tolerances beyond the records kept: a
// start re-centres by less than its tolerance.
constexpr double kStartSlack = 2;

// The records of the search, by bundle and charge, their m/z ascending.
using FoundIndex = std::map<std::pair<int, int>, std::vector<double>>;

FoundIndex index_of(const std::vector<PatternMatch>& found) {
  FoundIndex index;
  for (const PatternMatch& m : found) index[{m.first_scan, m.charge}].push_back(m.mz);
  for (auto& entry : index) std::sort(entry.second.begin(), entry.second.end());
  return index;
}

// Whether the search already holds this record: one of the same bundle
// and charge within the de-duplication distance.
bool already_found(const FoundIndex& index, const PatternMatch& rec, double same) {
  const auto it = index.find({rec.first_scan, rec.charge});
  if (it == index.end()) return false;
  const std::vector<double>& mzs = it->second;
  const auto near = std::lower_bound(mzs.begin(), mzs.end(), rec.mz - same);
  return near != mzs.end() && std::fabs(*near - rec.mz) < same;
}

bool overlaps(const MatchGroup& a, const MatchGroup& b, double tolerance) {
  return a.best != nullptr && b.best != nullptr && a.best->charge == b.best->charge &&
         std::fabs(a.mean_mz - b.mean_mz) <= tolerance && a.first_scan <= b.last_scan &&
         b.first_scan <= a.last_scan;
}

}  // namespace

double envelope_threshold(const Settings& settings) {
  double share = 0;
  bool any = false;
  for (const IsotopeDistribution& d : settings.tag_distributions) {
    double sum = 0, top = 0;
    for (double a : d) {
      if (a > 0) sum += a;
      top = std::max(top, a);
    }
    if (!(sum > 0)) continue;
    share = any ? std::min(share, top / sum) : top / sum;
    any = true;
  }
  return any ? settings.MatchFilter.fMinimumPatternAmplitude * share : 0;
}

std::vector<size_t> bundle_ions(const std::vector<Peak>& peaks, double tolerance, double threshold) {
  std::vector<size_t> ions;
  double run_start = -HUGE_VAL;
  for (size_t i = 0; i < peaks.size(); ++i) {
    if (!usable_peak(peaks[i]) || peaks[i].intensity < threshold) continue;
    if (!ions.empty() && peaks[i].mz - run_start <= tolerance) {
      if (peaks[i].intensity > peaks[ions.back()].intensity) ions.back() = i;
      continue;
    }
    run_start = peaks[i].mz;
    ions.push_back(i);
  }
  std::stable_sort(ions.begin(), ions.end(), [&](size_t a, size_t b) { return peaks[a].intensity > peaks[b].intensity; });
  return ions;
}

std::vector<EnvelopePlace> envelope_places(const std::vector<Peak>& peaks, int z_low, int z_high, double tolerance,
                                           double threshold, int first, int last, size_t limit) {
  return envelope_places(peaks, bundle_ions(peaks, tolerance, threshold), z_low, z_high, tolerance, first, last, limit);
}

std::vector<EnvelopePlace> envelope_places(const std::vector<Peak>& peaks, const std::vector<size_t>& ions, int z_low,
                                           int z_high, double tolerance, int first, int last, size_t limit) {
  std::vector<EnvelopePlace> places;
  if (limit == 0) return places;
  for (size_t n = 0; n < ions.size() && places.size() < limit; ++n) {
    const Peak& p = peaks[ions[n]];
    for (int z = z_low; z <= z_high && places.size() < limit; ++z) {
      const double spacing = kEnvelopeSpacing / z;
      if (tallest_near(peaks, p.mz + spacing, tolerance) < kPartnerShare * p.intensity) continue;
      if (tallest_near(peaks, p.mz - spacing, tolerance) >= kLeaderShare * p.intensity) continue;
      places.push_back({first, last, z, p.mz, p.intensity});
    }
  }
  return places;
}

MzRange search_window(const EnvelopePlace& place, double tolerance) {
  const double spacing = kEnvelopeSpacing / place.charge;
  return {place.mz - kBelowSpacings * spacing - 2 * tolerance, place.mz + kAboveSpacings * spacing + 2 * tolerance};
}

std::vector<Peak> without_envelope(const std::vector<Peak>& peaks, const EnvelopePlace& place, double tolerance) {
  const double spacing = kEnvelopeSpacing / place.charge;
  const MzRange window = search_window(place, tolerance);
  std::vector<Peak> kept;
  for (auto it = first_at_or_above(peaks, window.low); it != peaks.end() && it->mz <= window.high; ++it) {
    const double k = std::round((it->mz - place.mz) / spacing);
    const bool on_envelope =
        k >= 0 && k < kEnvelopeGridPeaks && std::fabs(it->mz - (place.mz + k * spacing)) <= tolerance;
    if (!on_envelope) kept.push_back(*it);
  }
  return kept;
}

SecondLook::SecondLook(const Settings& settings, const MsRun& run, const std::vector<PatternMatch>& found,
                       const GroupTable& specified, const BundleSample& sample, int threads,
                       const ScanLookup* lookup) {
  groups_.run = &run;
  Settings own = settings;
  own.PatternMatching.iScansPerMessage = 0;
  SearchContext context(own);
  // The specified search has already said what its patterns would warn of.
  if (context.patterns.can_warn()) return;
  context.lookup = lookup != nullptr && &lookup->run() == &run ? lookup : nullptr;

  const SearchSettings& pm = context.settings;
  const double tolerance = pm.tolerance;
  const double threshold = envelope_threshold(own);
  const int z_low = std::max(pm.min_charge, 1);
  const int z_high = std::min(pm.max_charge, static_cast<int>(PatternMatch::kMaxCharge));
  const CandidateRules rules(pm, 1);
  const FoundIndex index = index_of(found);
  std::vector<TagModel> tags;
  for (size_t t = 0; t < own.tag_distributions.size(); ++t)
    tags.push_back({own.tag_distributions[t], t < own.tag_offsets.size() ? own.tag_offsets[t] : std::vector<double>()});

  // Bundle by bundle on worker threads, each bundle's records in a slot
  // of its own, taken in bundle order: the same records on any number of
  // threads.
  const std::vector<int> starts = bundle_starts(pm, run, sample);
  std::vector<std::vector<PatternMatch>> found_in(starts.size());
  std::vector<int> places_in(starts.size(), 0);
  run_in_serial_order(
      context, static_cast<int>(starts.size()), threads,
      [&](SearchContext& worker, int first_unit, int end_unit) {
        std::vector<PatternMatch> unit;
        std::optional<BundleScans> scans;
        for (int u = first_unit; u < end_unit; ++u) {
          found_in[static_cast<size_t>(u)].clear();  // a chunk searched again starts over
          places_in[static_cast<size_t>(u)] = 0;
        }
        for_each_bundle(pm, run, starts, first_unit, end_unit,
                        [&](int u, int first, int last, const std::vector<Peak>& peaks) {
          std::vector<PatternMatch>& bundle = found_in[static_cast<size_t>(u)];
          // The records of a search of cleaned peaks at charge z that start
          // within `window` of `centre`, less what the search found.
          auto search_cleaned = [&](const std::vector<Peak>& cleaned, int z, double centre, double window) {
            unit.clear();
            // Each search from an unknown cache state, so that what it
            // finds never depends on the one before it, and no chunk of
            // the workers needs searching again for the cache.
            worker.patterns.forget_mass_cache();
            const double reach = window + kStartSlack * tolerance;
            find_matches(worker, unit, run, cleaned, z, first, last, StartRange{centre - reach, centre + reach});
            for (const PatternMatch& rec : unit) {
              if (std::fabs(rec.mz - centre) > window || already_found(index, rec, rules.same_match)) continue;
              // Two places of one bundle, or two looks at one place, may
              // find the same candidate: the better-scored record stands
              // for it.
              auto same = std::find_if(bundle.begin(), bundle.end(),
                                       [&](const PatternMatch& m) { return rules.same_candidate(m, rec); });
              if (same == bundle.end()) {
                bundle.push_back(rec);
              } else if (rec.score > same->score) {
                *same = rec;
              }
            }
          };
          const std::vector<size_t> ions = bundle_ions(peaks, tolerance, threshold);
          const std::vector<size_t> by_mz = ions_by_mz(ions);
          const std::vector<EnvelopePlace> crowd = crowd_envelopes(peaks, by_mz, tolerance, first, last);
          for (const EnvelopePlace& place :
               envelope_places(peaks, ions, z_low, z_high, tolerance, first, last, kPlacesPerBundle)) {
            ++places_in[static_cast<size_t>(u)];
            const double window = kStartWindowSpacings / place.charge + tolerance;
            // Interleaved: the envelope's grid taken away.
            search_cleaned(without_envelope(peaks, place, tolerance), place.charge, place.mz, window);
          }
          // Coincident, at the places, tall or not, where a first fit on the
          // summed intensities finds a tag's part: the fitted envelope taken
          // away where the tag's part of the joint fit is real; then also what
          // the crowd explains off the tag's grid, which a tall envelope's
          // remainder alone leaves.
          for (const EnvelopePlace& place : coincident_places(peaks, crowd, tags, z_low, z_high, tolerance, threshold,
                                                              kCoincidentPlacesPerBundle)) {
            ++places_in[static_cast<size_t>(u)];
            if (!scans || scans->first() != first) scans.emplace(run, first, last);
            for (const TagModel& tag : tags) {
              const CoincidentFit fit = fit_coincident(*scans, place, tag, tolerance);
              if (!fit.kept) continue;
              const std::vector<Peak> rest = without_fitted_envelope(*scans, place, fit, tolerance);
              search_cleaned(rest, place.charge, place.mz, kStartWindowSpacings / place.charge + tolerance);
              const CrowdCandidate start{place.mz + fit.start * kEnvelopeSpacing / place.charge, 0, place.charge};
              search_cleaned(without_explained(rest, crowd, start, tolerance), place.charge, start.mz, tolerance);
            }
          }
          // The crowd: what the bundle's envelopes of any charge explain
          // off a candidate's grid taken away.
          size_t looked = 0;
          for (const CrowdCandidate& c : crowd_candidates(peaks, by_mz, tags, z_low, z_high, tolerance)) {
            if (looked == kCrowdCandidatesPerBundle) break;
            PatternMatch probe;
            probe.first_scan = first;
            probe.charge = static_cast<int8_t>(c.charge);
            probe.mz = c.mz;
            if (already_found(index, probe, rules.same_match)) continue;
            if (!hidden_in_crowd(crowd, c, tolerance)) continue;
            ++looked;
            ++places_in[static_cast<size_t>(u)];
            search_cleaned(without_explained(peaks, crowd, c, tolerance), c.charge, c.mz, tolerance);
          }
        });
      },
      [&](int u) {
        places_ += places_in[static_cast<size_t>(u)];
        std::vector<PatternMatch>& bundle = found_in[static_cast<size_t>(u)];
        matches_.insert(matches_.end(), bundle.begin(), bundle.end());
        std::vector<PatternMatch>().swap(bundle);
      });
  context.lookup = nullptr;
  // In the search's own order, so that grouping sees what it would.
  std::stable_sort(matches_.begin(), matches_.end(), [](const PatternMatch& a, const PatternMatch& b) {
    if (a.first_scan != b.first_scan) return a.first_scan < b.first_scan;
    if (a.charge != b.charge) return a.charge < b.charge;
    return a.mz < b.mz;
  });
  if (matches_.empty()) return;

  const GroupTable all = build_group_table(context, run, group_matches_quietly(matches_));
  std::vector<MemberSet> kept;
  for (const MatchGroup& g : all.groups) {
    const bool known = std::any_of(specified.groups.begin(), specified.groups.end(),
                                   [&](const MatchGroup& s) { return overlaps(g, s, tolerance); });
    if (!known) kept.push_back(g.members);
  }
  groups_ = build_group_table(context, run, kept);
}

std::vector<SecondLook> second_look_decoys(const Settings& settings, const MsRun& run, const DecoySearch& decoys,
                                           int threads, const ScanLookup* lookup) {
  std::vector<SecondLook> looks;
  looks.reserve(decoys.decoys.size());
  for (const DecoyResult& decoy : decoys.decoys) {
    Settings own = settings;
    own.tag_distributions = {decoy.tag().distribution};
    own.tag_names = {decoy.tag().name};
    own.tag_offsets = {decoy.tag().exact_offsets};
    looks.emplace_back(own, run, decoy.matches(), decoy.groups(), decoy_sample(own), threads, lookup);
  }
  return looks;
}

RunEvidence second_look_evidence(const EvidenceInput& specified, const SecondLook& targets,
                                 const std::vector<SecondLook>& decoy_groups) {
  EvidenceInput in = specified;
  in.targets = &targets.groups();
  in.calibration = kSecondLookCalibration;
  for (size_t i = 0; i < in.decoys.size() && i < decoy_groups.size(); ++i) in.decoys[i].table = &decoy_groups[i].groups();
  in.decoys.resize(std::min(in.decoys.size(), decoy_groups.size()));
  return gather_evidence(in);
}

}  // namespace vexilor
