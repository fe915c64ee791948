#include "analysis/parallel_search.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexilor {

int available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

namespace {

// What a worker leaves for the calling thread about one chunk.
struct ChunkSlot {
  bool done = false;
  MassCacheTrace trace;
  MassCacheState end;
  std::exception_ptr error;
};

}  // namespace

void run_in_serial_order(SearchContext& context, int units, int threads,
                         const std::function<void(SearchContext& context, int first, int end)>& search,
                         const std::function<void(int unit)>& consume, ParallelStats* stats) {
  if (units <= 0) return;
  // Chunks small enough to share the work out evenly, large enough that
  // the work repeated at a chunk's start (sorting the first bundle's scans)
  // stays small.
  // More threads than chunks would idle, and far more than any machine's
  // cores only cost memory (a thread's stack and tables) for nothing.
  constexpr int kMostWorkers = 256;
  const int workers = std::min({threads, units, kMostWorkers});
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

  std::vector<ChunkSlot> slots(static_cast<size_t>(chunks));
  std::mutex slots_mutex;  // guards every slot's `done` and its contents once done
  std::condition_variable slot_done;
  std::atomic<int> next_chunk{0};  // the next chunk nobody has taken
  auto work = [&] {
    std::unique_ptr<SearchContext> own;
    for (;;) {
      const int c = next_chunk.fetch_add(1);
      if (c >= chunks) break;
      ChunkSlot result;
      try {
        if (own == nullptr) own = std::make_unique<SearchContext>(SearchContext::for_worker(context));
        own->patterns.forget_mass_cache();
        search(*own, first_of(c), end_of(c));
        result.trace = own->patterns.mass_cache_trace();
        result.end = own->patterns.save_mass_cache();
      } catch (...) {
        result.error = std::current_exception();
      }
      {
        const std::lock_guard<std::mutex> hold(slots_mutex);
        slots[static_cast<size_t>(c)] = std::move(result);
        slots[static_cast<size_t>(c)].done = true;
      }
      slot_done.notify_all();
    }
  };
  std::vector<std::thread> pool;
  // Stops and joins the workers however the loop below is left.
  struct Joiner {
    std::atomic<int>& next;
    int chunks;
    std::vector<std::thread>& pool;
    ~Joiner() {
      next.store(chunks);
      for (std::thread& t : pool) t.join();
    }
  } joiner{next_chunk, chunks, pool};
  for (int w = 0; w < workers; ++w) pool.emplace_back(work);

  for (int c = 0; c < chunks; ++c) {
    ChunkSlot slot;
    {
      std::unique_lock<std::mutex> hold(slots_mutex);
      slot_done.wait(hold, [&] { return slots[static_cast<size_t>(c)].done; });
      slot = std::move(slots[static_cast<size_t>(c)]);
    }
    if (slot.error) std::rethrow_exception(slot.error);
    if (!slot.trace.holds_from(context.patterns.mass_cache_steps())) {
      // The chunk began where the serial search would not have begun it
      // afresh: search it again from the state the serial search has here.
      search(context, first_of(c), end_of(c));
      if (stats != nullptr) ++stats->redone;
    } else if (slot.end.known) {
      context.patterns.restore_mass_cache(slot.end);
    }
    for (int u = first_of(c); u < end_of(c); ++u) consume(u);
  }
}

}  // namespace vexilor
