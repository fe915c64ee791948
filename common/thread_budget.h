#pragma once
// How many threads the program's work may run on.

namespace vexilor {

// The cores this process may run on (its CPU affinity mask, which a batch
// system or taskset narrows), at least 1.
int usable_cores();

// The threads for a run asked to use `asked` (0 for the default): every
// usable core by default, and never more than them, since threads beyond
// the cores only add memory and hand-overs for the same outputs. Library
// entry points take any count; this is where the program's option is
// turned into one.
int thread_budget(int asked);

}  // namespace vexilor
