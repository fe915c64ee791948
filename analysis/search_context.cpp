#include "analysis/search_context.h"

#include <utility>

namespace vexilor {

SearchSettings::SearchSettings(const Settings& s)
    : tolerance(s.PatternMatching.fMaximumMassToChargeError),
      min_charge(s.PatternMatching.iMinimumCharge),
      max_charge(s.PatternMatching.iMaximumCharge),
      scans_per_bundle(s.PatternMatching.iScansPerBundle),
      bundle_phases(s.PatternMatching.iBundlePhases),
      scans_per_message(s.PatternMatching.iScansPerMessage),
      filter(s.MatchFilter) {}

SearchContext::SearchContext(const Settings& s) : settings(s), patterns(s) {}

SearchContext::SearchContext(const SearchSettings& s, PatternTables tables)
    : settings(s), patterns(std::move(tables)) {}

SearchContext SearchContext::for_worker(const SearchContext& starter) {
  // Taking the starter's settings rather than reading them again keeps a shortcuts flag that was
  // switched off there.
  SearchContext worker(starter.settings, starter.patterns.prepared_copy());
  // The constructor leaves this null; only the pointer is copied, so the index must outlive the
  // worker too.
  worker.lookup = starter.lookup;
  return worker;
}

}  // namespace vexilor
