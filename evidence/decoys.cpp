#include "evidence/decoys.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "analysis/isotope_patterns.h"
#include "analysis/search.h"
#include "analysis/search_context.h"

namespace vexilor {

namespace {

std::vector<int> nonzero_offsets(const IsotopeDistribution& d) {
  std::vector<int> offsets;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] != 0) offsets.push_back(static_cast<int>(i));
  }
  return offsets;
}

}  // namespace

std::vector<DecoyTag> decoy_tags(const Settings& settings, const std::vector<std::vector<double>>& exact_offsets,
                                 const std::vector<int>& spacings) {
  std::vector<std::vector<int>> tag_offsets;
  for (const IsotopeDistribution& d : settings.tag_distributions) tag_offsets.push_back(nonzero_offsets(d));

  std::vector<DecoyTag> decoys;
  for (size_t t = 0; t < settings.tag_distributions.size(); ++t) {
    const IsotopeDistribution& tag = settings.tag_distributions[t];
    const std::vector<int>& offsets = tag_offsets[t];
    int g = 0;  // gcd(0, o) = o, so the zero offset does not count
    for (int o : offsets) g = std::gcd(g, o);
    if (g == 0) continue;
    for (int m : spacings) {
      std::vector<int> moved;
      for (int o : offsets) moved.push_back(o / g * m);
      if (moved.back() >= MAX_PATTERN_LENGTH) continue;
      if (std::find(tag_offsets.begin(), tag_offsets.end(), moved) != tag_offsets.end()) continue;
      DecoyTag decoy;
      decoy.name = "decoy" + std::to_string(m) + "_" + (t < settings.tag_names.size() ? settings.tag_names[t] : "");
      decoy.target = static_cast<int>(t);
      decoy.spacing = m;
      decoy.distribution.assign(static_cast<size_t>(moved.back()) + 1, 0.0);
      for (size_t i = 0; i < offsets.size(); ++i)
        decoy.distribution[static_cast<size_t>(moved[i])] = tag[static_cast<size_t>(offsets[i])];
      if (t < exact_offsets.size()) {
        for (double e : exact_offsets[t]) decoy.exact_offsets.push_back(e * m / g);
      }
      decoys.push_back(std::move(decoy));
    }
  }
  return decoys;
}

BundleSample decoy_sample(const Settings& settings) {
  BundleSample sample;
  sample.block = kDecoyBlockBundles * std::max(settings.PatternMatching.iScansPerBundle, 1);
  sample.period = kDecoyBlockPeriod;
  return sample;
}

DecoyResult::DecoyResult(const Settings& settings, DecoyTag tag, const MsRun& run, int threads) : tag_(std::move(tag)) {
  groups_.run = &run;
  Settings own = settings;
  own.tag_distributions = {tag_.distribution};
  own.tag_names = {tag_.name};
  own.PatternMatching.iScansPerMessage = 0;  // the search then writes no progress line
  SearchContext context(own);
  // Every expected pattern would warn on the console, as the target search
  // already has.
  if (context.patterns.can_warn()) return;
  const int per_bundle = own.PatternMatching.iScansPerBundle;
  const BundleSample sample = decoy_sample(own);
  share_ = sample.share(run.scan_total(), own.PatternMatching.iBundlePhases > 0 && per_bundle > 0
                                              ? std::max(per_bundle / own.PatternMatching.iBundlePhases, 1)
                                              : 1);
  search_run(context, run, matches_, threads, nullptr, sample);
  groups_ = build_group_table(context, run, group_matches_quietly(matches_));
}

DecoySearch search_decoys(const Settings& settings, const std::vector<DecoyTag>& decoys, const MsRun& run,
                          int threads) {
  DecoySearch result;
  result.decoys.reserve(decoys.size());
  for (const DecoyTag& decoy : decoys) result.decoys.emplace_back(settings, decoy, run, threads);
  return result;
}

DecoySearch search_decoys(const Settings& settings, const MsRun& run, int threads) {
  return search_decoys(settings, decoy_tags(settings), run, threads);
}

CompetitorGroup competitor(const MatchGroup& group, double discriminant) {
  return CompetitorGroup{group.best->charge, group.mean_mz, group.first_scan, group.last_scan, discriminant};
}

}  // namespace vexilor
