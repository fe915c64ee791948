#include "reports/decoy_table.h"

#include "common/format.h"
#include "reports/report_helpers.h"

namespace vexilor {

std::string decoy_table(const MsRun* run, const RunEvidence& evidence) {
  std::string text =
      "decoy_tag\tpatterns\tcharge\tmz_lightest\tfirst_scan\tlast_scan\trt_first_s\trt_last_s\tscore\tdiscriminant\t"
      "counted\n";
  for (const DecoyGroupRecord& d : evidence.decoys) {
    std::string name = d.tag;
    for (char& c : name) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    text += name + "\t" + number_field("%.4f", evidence.decoy_coverage) + format_text("\t%d\t", d.charge) + number_field("%.6f", d.mz_lightest) +
            format_text("\t%d\t%d\t", d.first_scan, d.last_scan) +
            number_field("%.3f", retention_time(run, d.first_scan)) + "\t" +
            number_field("%.3f", retention_time(run, d.last_scan)) + "\t" + number_field("%.3f", d.score) + "\t" +
            number_field("%.3f", d.discriminant) + "\t" + (d.counted ? "yes" : "no") + "\n";
  }
  return text;
}

}  // namespace vexilor
