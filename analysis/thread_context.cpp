/*
 * Keeps one search context per thread, made on first use, and passes it to the overloads that take
 * a context. The searches ask for it with built pattern tables, while evaluation, grouping and the
 * table queries take the tables as they stand. Both routes read the settings afresh, but built
 * tables are not rebuilt when settings change, so a change that affects them needs
 * reset_pattern_tables before the next search.
 */
#include "analysis/thread_context.h"

#include <memory>
#include <vector>

#include "analysis/evaluation.h"
#include "analysis/grouping.h"
#include "analysis/search.h"

// The forms without a context, each on the calling thread's one.

namespace vexilor {

namespace {

// The flag sits beside the context, not in it, so it outlives reset_pattern_tables and is copied
// into the next context.
struct ThreadState {
  std::unique_ptr<SearchContext> context;
  bool shortcuts = true;
};

ThreadState& thread_state() {
  // One instance per thread, destroyed when the thread ends. It needs no lock, but shortcuts
  // turned off on one thread stay on in another.
  thread_local ThreadState state;
  return state;
}

// The context; its tables built first when `build` (as the searches need),
// else as they are (operations that never built them leave them unbuilt).
SearchContext& context(bool build) {
  ThreadState& state = thread_state();
  if (state.context == nullptr) {
    state.context = std::make_unique<SearchContext>(SearchContext::with_unbuilt_tables(settings()));
  }
  SearchContext& c = *state.context;
  if (build && !c.patterns.built()) {
    // Assigned in place, so a reference to the context taken earlier still holds.
    c.patterns = PatternTables(settings());
    c.candidates = CandidateScratch();  // its version was one of the old tables'
  }
  c.settings = SearchSettings(settings());
  // Must follow the line above, which replaces the whole settings object and would overwrite the
  // thread's flag.
  c.settings.shortcuts = state.shortcuts;
  return c;
}

SearchContext& as_is() { return context(false); }

}  // namespace

SearchContext& thread_search_context() { return context(true); }

// Destroys the whole context, so references to it end here; the next call on this thread makes a
// new one with unbuilt tables.
void reset_pattern_tables() { thread_state().context.reset(); }

bool search_shortcuts() { return thread_state().shortcuts; }

// Reaches the context only when it is next fetched, not one that a caller already holds.
void set_search_shortcuts(bool on) { thread_state().shortcuts = on; }

// Fetched only for the side effect: later calls through as_is then find built tables.
void prepare_patterns() { (void)thread_search_context(); }

void set_mass_power(int n) { as_is().patterns.set_mass_power(n); }

std::vector<IsotopeDistribution> expected_distributions(double mass) {
  return as_is().patterns.expected_distributions(mass);
}

std::vector<IsotopeDistribution> candidate_patterns(double mass) {
  return as_is().patterns.candidate_patterns(mass);
}

int expected_fixed(double mass, FixedDistribution out[kMaxSulfur + 1]) {
  return as_is().patterns.expected_fixed(mass, out);
}

bool patterns_can_warn() { return as_is().patterns.can_warn(); }

bool leaves_mass_cache(double mass) { return as_is().patterns.leaves_mass_cache(mass); }

const ApproximatePatterns* approximate_candidates(double mass) {
  return as_is().patterns.approximate_candidates(mass);
}

int sulfur_count_for_mass(double mass) { return as_is().patterns.sulfur_count_for_mass(mass); }

int tag_total() { return as_is().patterns.tag_total(); }

const FixedDistribution& tag_pattern(int t) { return as_is().patterns.tag_pattern(t); }

int mass_cache_steps() { return as_is().patterns.mass_cache_steps(); }

MassCacheState save_mass_cache() { return as_is().patterns.save_mass_cache(); }

void restore_mass_cache(const MassCacheState& state) { as_is().patterns.restore_mass_cache(state); }

bool evaluate_match(const MsRun& run, PatternMatch& match, double mass) {
  // The extra first argument selects the overload that takes a context, so this does not call
  // itself.
  return evaluate_match(as_is(), run, match, mass);
}

bool has_eligible_pattern(const PatternMatch& match, double s, double mass) {
  return has_eligible_pattern(as_is(), match, s, mass);
}

void find_matches(std::vector<PatternMatch>& matches, const MsRun& run, const std::vector<Peak>& peaks, int charge,
                  int first, int last) {
  find_matches(thread_search_context(), matches, run, peaks, charge, first, last);
}

void find_matches_plain(std::vector<PatternMatch>& matches, const MsRun& run, const std::vector<Peak>& peaks,
                        int charge, int first, int last) {
  find_matches_plain(thread_search_context(), matches, run, peaks, charge, first, last);
}

void search_run(const MsRun& run, std::vector<PatternMatch>& matches, int threads, ParallelStats* stats) {
  // Whatever the thread count, the context handed over is the calling thread's.
  search_run(thread_search_context(), run, matches, threads, stats);
}

void search_parents(const MsRun& run, const std::vector<int>& parents, int threads,
                    std::vector<std::vector<PatternMatch>>& found, ParallelStats* stats) {
  search_parents(thread_search_context(), run, parents, threads, found, stats);
}

bool parent_search_may_report(const MsRun& run, const std::vector<int>& parents) {
  return parent_search_may_report(thread_search_context(), run, parents);
}

MatchGroup score_group(const MemberSet& members, const MsRun& run) {
  return score_group(as_is(), members, run);
}

GroupTable build_group_table(const MsRun& run, const std::vector<MemberSet>& member_sets) {
  return build_group_table(as_is(), run, member_sets);
}

}  // namespace vexilor
