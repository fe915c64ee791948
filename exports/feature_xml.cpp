#include "exports/feature_xml.h"

#include <charconv>
#include <cmath>

#include "common/markup.h"
#include "evidence/evidence.h"
#include "exports/chunked_text.h"
#include "exports/species_ms2.h"
#include "reports/report_helpers.h"

namespace vexilor {

namespace {

// Room for the shortest text of any double.
constexpr size_t kNumberText = 32;

// The shortest text that reads back as the same double, in the schema's
// lexical form for xs:double (which spells the values that are no number
// "NaN", "INF" and "-INF").
std::string xs_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  char text[kNumberText];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// A name from the user's settings as an attribute value: XML 1.0 allows no
// control character but tab, line feed and carriage return, and a reader
// turns those into blanks anyway.
std::string attribute_text(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return markup_escape(text);
}

void user_param(std::string& out, const char* type, const char* name, const std::string& value) {
  out += "\t\t\t<UserParam type=\"";
  out += type;
  out += "\" name=\"";
  out += name;
  out += "\" value=\"" + value + "\"/>\n";
}

void hull_point(std::string& out, double rt, double mz) {
  out += "\t\t\t\t<pt x=\"" + xs_double(rt) + "\" y=\"" + xs_double(mz) + "\"/>\n";
}

constexpr const char kEnd[] = "\t</featureList>\n</featureMap>\n";

std::string head(size_t count) {
  // ISO-8859-1 takes every byte, so that a tag name in any encoding keeps
  // the file well-formed, as the filtered mzXML does.
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<featureMap version=\"1.9\">\n"
         "\t<featureList count=\"" + std::to_string(count) + "\">\n";
}

void append_feature(std::string& out, const RankedSpecies& s, double tolerance) {
  const MatchGroup& g = *s.group;
  const PatternMatch& best = *g.best;
  const int charge = best.charge;
  out += "\t\t<feature id=\"f_" + std::to_string(s.rank) + "\">\n";
  out += "\t\t\t<position dim=\"0\">" + xs_double(best_match_time(s.run, best)) + "</position>\n";
  out += "\t\t\t<position dim=\"1\">" + xs_double(g.mean_mz) + "</position>\n";
  out += "\t\t\t<intensity>" + xs_double(g.total_magnitude) + "</intensity>\n";
  const double confidence = s.evidence != nullptr && s.evidence->confidence ? *s.evidence->confidence : 0.0;
  out += "\t\t\t<overallquality>" + xs_double(confidence) + "</overallquality>\n";
  out += "\t\t\t<charge>" + std::to_string(charge) + "</charge>\n";
  const double rt_first = retention_time(s.run, g.first_scan);
  const double rt_last = retention_time(s.run, g.last_scan);
  int hull = 0;
  for (const int offset : matched_isotope_offsets(g)) {
    const double mz = charge > 0 ? g.mean_mz + static_cast<double>(offset) / charge : g.mean_mz;
    out += "\t\t\t<convexhull nr=\"" + std::to_string(hull++) + "\">\n";
    hull_point(out, rt_first, mz - tolerance);
    hull_point(out, rt_last, mz - tolerance);
    hull_point(out, rt_last, mz + tolerance);
    hull_point(out, rt_first, mz + tolerance);
    out += "\t\t\t</convexhull>\n";
  }
  user_param(out, "float", "score", xs_double(g.score));
  user_param(out, "string", "tag", attribute_text(tag_name(best.tag_index)));
  user_param(out, "string", "verdict", verdict_name(s.evidence != nullptr ? s.evidence->verdict : Verdict::Doubtful));
  user_param(out, "string", "found_by", s.searched ? "search" : "second_look");
  user_param(out, "int", "rank", std::to_string(s.rank));
  user_param(out, "int", "first_scan_num", std::to_string(scan_num(s.run, g.first_scan)));
  user_param(out, "int", "last_scan_num", std::to_string(scan_num(s.run, g.last_scan)));
  out += "\t\t</feature>\n";
}

}  // namespace

std::string feature_xml(const std::vector<RankedSpecies>& species, double tolerance) {
  std::string out = head(species.size());
  for (const RankedSpecies& s : species) append_feature(out, s, tolerance);
  return out + kEnd;
}

bool write_feature_xml(const std::string& path, const std::vector<RankedSpecies>& species, double tolerance,
                       std::string& error) {
  ChunkedText out(path);
  out.text() = head(species.size());
  for (const RankedSpecies& s : species) {
    append_feature(out.text(), s, tolerance);
    out.piece();
  }
  out.text() += kEnd;
  return out.finish(error);
}

}  // namespace vexilor
