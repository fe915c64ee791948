// Writes three small runs for trying the many-runs workflow: sample_a is
// the shipped example run, sample_b holds its two tagged species 10 s later
// plus one the others lack, and blank holds a trace of the first species
// only. Each has its own noise and untagged species.
//
//   build/examples/make_example_runs DIR
//
// Deterministic: the same files on every platform.

#include <string>
#include <utility>
#include <vector>

#include "common/console.h"
#include "testsupport/generator.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    vexilor::print_error_text("usage: make_example_runs OUTPUT_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const vexilor::ExampleRunOptions sample_a;

  vexilor::ExampleRunOptions sample_b;
  sample_b.seed = sample_a.seed + 1;
  sample_b.first_time = sample_a.first_time + 10;
  sample_b.tagged.push_back({2210.9532, 2, 40, 22, 8.0e5});

  vexilor::ExampleRunOptions blank;
  blank.seed = sample_a.seed + 2;
  blank.tagged = {sample_a.tagged.front()};
  blank.tagged.front().apex /= 6;

  const std::vector<std::pair<std::string, vexilor::ExampleRunOptions>> runs = {
      {"sample_a", sample_a}, {"sample_b", sample_b}, {"blank", blank}};
  for (const auto& [name, options] : runs) {
    const std::string path = dir + "/" + name + ".mzXML";
    const vexilor::MsRun run = vexilor::make_example_run(options);
    vexilor::write_mzxml(path, run);
    vexilor::print_text(path + ": " + std::to_string(run.scans.size()) + " scans, " +
                        std::to_string(run.totalPeaks) + " peaks\n");
  }
  return 0;
}
