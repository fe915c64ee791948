// Writes the example run shipped beside this program.
//
// Regenerate it from the repository root after changing the generator:
//   cmake --build build --target make_example_run
//   build/examples/make_example_run examples/example_run.mzXML
// The content is deterministic, so an unchanged generator rewrites the same
// bytes.

#include <string>

#include "common/console.h"
#include "testsupport/generator.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    vexilor::print_error_text("usage: make_example_run OUTPUT.mzXML\n");
    return 2;
  }
  const vexilor::MsRun run = vexilor::make_example_run();
  vexilor::write_mzxml(argv[1], run);
  vexilor::print_text(std::string(argv[1]) + ": " + std::to_string(run.scans.size()) + " scans, " +
                      std::to_string(run.totalPeaks) + " peaks\n");
  return 0;
}
