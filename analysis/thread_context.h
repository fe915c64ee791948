#pragma once
// The calling thread's own search context, behind the forms of the search,
// evaluation and pattern operations that take none (tests and tools that
// search one run at a time). Its tables are built from the settings by the
// first search (or prepare_patterns) and kept, mass cache included, until
// reset_pattern_tables; its settings are read again at every use, its
// shortcuts from set_search_shortcuts.

#include "analysis/search_context.h"

namespace vexilor {

// The context with its settings read now and its tables built. Valid on
// this thread until reset_pattern_tables.
SearchContext& thread_search_context();

}  // namespace vexilor
