#include "analysis/parallel_search.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/ordered_work.h"

namespace vexilor {

namespace {

// What a worker leaves for the calling thread about one chunk.
struct ChunkSlot {
  MassCacheTrace trace;
  MassCacheState end;
};

}  // namespace

void run_in_serial_order(SearchContext& context, int units, int threads,
                         const std::function<void(SearchContext& context, int first, int end)>& search,
                         const std::function<void(int unit)>& consume, ParallelStats* stats) {
  if (units <= 0) return;
  // Chunks small enough to share the work out evenly, large enough that
  // the work repeated at a chunk's start (sorting the first bundle's scans)
  // stays small.
  // More threads than units would idle.
  const int workers = std::min(threads, units);
  const int per_chunk = workers <= 1 ? 16 : std::clamp(units / (workers * 6), 1, 32);
  const int chunks = (units + per_chunk - 1) / per_chunk;
  if (stats != nullptr) *stats = ParallelStats{chunks, 0};
  auto first_of = [&](int c) { return c * per_chunk; };
  auto end_of = [&](int c) { return std::min(units, (c + 1) * per_chunk); };
  if (workers <= 1) {
    for (int c = 0; c < chunks; ++c) {
      search(context, first_of(c), end_of(c));
      for (int u = first_of(c); u < end_of(c); ++u) consume(u);
    }
    return;
  }

  // The calling thread searches a chunk itself when no worker has taken
  // it yet, with a worker's context like theirs: the check below treats
  // every chunk alike.
  std::vector<ChunkSlot> slots(static_cast<size_t>(chunks));
  std::vector<std::unique_ptr<SearchContext>> own(static_cast<size_t>(workers));
  auto work = [&](size_t c, int worker) {
    std::unique_ptr<SearchContext>& mine = own[static_cast<size_t>(worker)];
    if (mine == nullptr) mine = std::make_unique<SearchContext>(SearchContext::for_worker(context));
    mine->patterns.forget_mass_cache();
    search(*mine, first_of(static_cast<int>(c)), end_of(static_cast<int>(c)));
    slots[c].trace = mine->patterns.mass_cache_trace();
    slots[c].end = mine->patterns.save_mass_cache();
  };
  auto take = [&](size_t chunk) {
    const int c = static_cast<int>(chunk);
    ChunkSlot& slot = slots[chunk];
    if (!slot.trace.holds_from(context.patterns.mass_cache_steps())) {
      // The chunk began where the serial search would not have begun it
      // afresh: search it again from the state the serial search has here.
      search(context, first_of(c), end_of(c));
      if (stats != nullptr) ++stats->redone;
    } else if (slot.end.known) {
      context.patterns.restore_mass_cache(slot.end);
    }
    slot = ChunkSlot{};
    for (int u = first_of(c); u < end_of(c); ++u) consume(u);
  };
  // Every chunk may be searched ahead: what a chunk leaves is two cache
  // states, small beside the units' results, which are kept anyway.
  run_ordered_work(static_cast<size_t>(chunks), workers, SIZE_MAX, work, take);
}

}  // namespace vexilor
