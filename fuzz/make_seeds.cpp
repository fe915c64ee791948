// Writes the mzXML seed files of the reader's fuzz corpus into the directory
// named on the command line: small runs from the test-data generator, one
// per layout variant the reader must handle.

#include <cstdio>
#include <string>

#include "testsupport/generator.h"

using namespace vexilor;

namespace {

// The first occurrence of what replaced by a text of the same length, so
// that the index stays right.
std::string replace_first(std::string text, const std::string& what, const std::string& by) {
  const size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), by);
  return text;
}

void write_text(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

}  // namespace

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
  // Indexes the loader does not use, so that it rebuilds them: offset 0,
  // an id given twice, and unindexed one-line scans with zlib peaks.
  GeneratorOptions offset_zero;
  offset_zero.index_offset_text = "0";
  write_mzxml(dir + "/index_offset_zero.mzxml", make_small_run(2, 0, 2), offset_zero);
  write_text(dir + "/repeated_id.mzxml",
             replace_first(make_mzxml(make_small_run(2, 0, 2)), "<offset id=\"2\"", "<offset id=\"1\""));
  GeneratorOptions unindexed_zlib;
  unindexed_zlib.write_index = false;
  unindexed_zlib.one_line_scans = true;
  unindexed_zlib.zlib = true;
  write_mzxml(dir + "/no_index_zlib.mzxml", run, unindexed_zlib);
  GeneratorOptions odd;
  odd.extra_values = 1;
  odd.attribute_text["peaksCount"] = "4000000000";
  write_mzxml(dir + "/odd_values.mzxml", make_small_run(1, 1, 1), odd);
  // Broken structure the loader once handled badly: a peaks element without
  // its end tag, a scan without a peaks element, an instrument line of
  // quotes that never completes an entry.
  const std::string three = make_mzxml(make_small_run(3, 0, 2));
  write_text(dir + "/no_end_tag.mzxml", replace_first(three, "</peaks>", "</peakz>"));
  write_text(dir + "/no_peaks_element.mzxml", replace_first(three, "<peaks", "<peakz"));
  MsRun quoted = make_small_run(3, 0, 2);
  std::string quotes;
  for (int i = 0; i < 40; ++i) quotes += "a\" value=\"";
  quoted.instrument["msModel"] = quotes;
  write_mzxml(dir + "/instrument_quotes.mzxml", quoted);
  return 0;
}
