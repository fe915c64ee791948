#pragma once
// Searches split into numbered chunks of units (bundles, parent scans) that
// worker threads take side by side, with results that are those of the
// serial search: the units' results land in slots indexed by unit and are
// taken in order, and every unit sees the pattern tables' mass cache as the
// serial search would have left it (see run_in_serial_order).

#include <functional>

#include "analysis/search_context.h"

namespace vexilor {

struct ParallelStats {
  int chunks = 0;   // chunks the units were split into
  int redone = 0;   // chunks searched again on the calling thread
};

// Calls search(context, first, end) for consecutive ranges of the units
// 0..units-1 and consume(unit) for every unit in ascending order on the
// calling thread,
// each unit's consume after its search. search must store what it finds by
// unit, replacing whatever an earlier search of the unit stored (a chunk
// may be searched twice), read nothing that another range writes, and
// print nothing; it may
// throw (the exception reaches the caller once the workers have stopped).
//
// With threads <= 1 everything runs on the calling thread in order, with
// `context`. Else `threads` workers search whole chunks, each with a context
// of its own (SearchContext::for_worker of `context`) whose mass cache is
// forgotten at every chunk: a cache state depends only on the moves since its last fresh
// build, so a chunk whose first move builds afresh (as the serial search's
// would from where the previous chunk left it) and whose earlier probes do
// not hit that step count finds what the serial search finds. The calling
// thread checks that for each chunk in order, takes the cache state it ends
// in, and searches a chunk that fails the check again itself, from the true
// state. So `context`'s cache ends where the serial search's would.
void run_in_serial_order(SearchContext& context, int units, int threads,
                         const std::function<void(SearchContext& context, int first, int end)>& search,
                         const std::function<void(int unit)>& consume, ParallelStats* stats = nullptr);

}  // namespace vexilor
