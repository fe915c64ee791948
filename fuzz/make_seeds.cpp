// Writes the mzXML seed files of the reader's fuzz corpus into the directory
// named on the command line: small runs from the test-data generator, one
// per layout variant the reader must handle.

#include <string>

#include "mzxml/generator.h"

using namespace vexilor;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const MsRun run = make_small_run(2, 1, 3);
  write_mzxml(dir + "/small.mzxml", run);
  GeneratorOptions wide;
  wide.precision = 64;
  write_mzxml(dir + "/precision64.mzxml", run, wide);
  GeneratorOptions one_line;
  one_line.one_line_scans = true;
  one_line.spaced_index_ids = true;
  write_mzxml(dir + "/one_line.mzxml", run, one_line);
  GeneratorOptions stale;
  stale.index_shift = 7;
  write_mzxml(dir + "/stale_index.mzxml", make_small_run(1, 0, 2), stale);
  GeneratorOptions no_index;
  no_index.write_index = false;
  write_mzxml(dir + "/no_index.mzxml", make_small_run(1, 0, 2), no_index);
  GeneratorOptions odd;
  odd.extra_values = 1;
  odd.attribute_text["peaksCount"] = "4000000000";
  write_mzxml(dir + "/odd_values.mzxml", make_small_run(1, 1, 1), odd);
  return 0;
}
