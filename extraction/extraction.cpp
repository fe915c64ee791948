#include "extraction/extraction.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>

#include "analysis/parallel_search.h"
#include "analysis/scoring.h"
#include "analysis/search.h"
#include "analysis/search_context.h"
#include "common/format.h"
#include "reports/report_helpers.h"
#include "reports/species_table.h"

namespace vexilor {
namespace {

// The search's walk from a start reaches 4 isotope spacings and the
// tolerance below it and 15 spacings above it; the peaks one spacing and
// two tolerances further on each side spare the edges' rounding. Only
// starts within the tolerance of the target matter.
constexpr double kBelowSpacings = 4 + 1;
constexpr double kAboveSpacings = 15 + 1;
constexpr int kHighestCharge = 127;  // what the match record holds

// The species' own peak. Isotope peaks expected at this share of the
// strongest or more carry its quantity: each keeps at least this share of
// the strongest peak's signal-to-noise, and the dibromide's 1:2:1 leaves
// at least three of them for any molecule, so that one peak under another
// ion is outvoted (a tag with fewer such peaks is outvoted less often).
constexpr double kMainPeakShare = 0.3;
// The strongest peak's area is taken as the species' while it lies within
// this factor of what the main peaks agree on; above it, it carries
// another ion and the agreed value stands in.
constexpr double kInterferedExcess = 1.25;
// The profile is smoothed over this many scans (centred) before its apex
// and bounds are taken, so that one scan's noise makes neither.
constexpr int kSmoothScans = 5;
// A bound lies where the smoothed profile falls to this share of its
// apex, or at a valley: a lowest point at most kValleyShare of the apex
// after which it rises again by kValleyRise of the apex (another elution
// next to it). A peak's top wavers by several per cent from scan to scan
// (spray, counting), so only a dip to half its height parts two peaks.
constexpr double kBoundShare = 0.05;
constexpr double kValleyShare = 0.5;
constexpr double kValleyRise = 0.1;
// The species' peak is one at least this share of the window's tallest:
// with an expected time the one holding it or nearest it, so that a
// taller neighbour in the window is not taken for the species.
constexpr double kApexCandidateShare = 0.25;
// The local baseline under each isotope peak: the lower quartile of its
// chromatogram over the reach outside the peak's bounds, from at least
// this many scans (else none). Far more of the reach lies away from the
// peak than on its tails or under a neighbour, so neither raises it; a
// centroided trace without another ion there gives 0.
constexpr double kBaselineQuantile = 0.25;
constexpr size_t kBaselineScans = 10;
// The reach: the window and this many times its width beyond each end,
// where the peak's bounds and the baseline are sought.
constexpr double kReachWidths = 2;

const char* const kRequired[] = {"id", "mz", "charge", "rt_start_s", "rt_end_s"};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// A finite decimal number filling the whole field.
bool read_number(const std::string& text, double& value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) != 0) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno != ERANGE && std::isfinite(value);
}

// A tag name from the settings file, kept to one field of one line.
std::string one_field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

bool usable(const Peak& p) { return std::isfinite(p.mz) && std::isfinite(p.intensity) && p.intensity > 0; }

// The run's MS1 scans in order of time (scan order among equal times),
// each with whether its peaks are in m/z order, so that a window is one
// range of them and a trace one binary search per scan.
struct Ms1Index {
  struct Entry {
    int scan;
    double rt;
    bool sorted;
  };
  std::vector<Entry> entries;

  explicit Ms1Index(const MsRun& run) {
    for (int k = 1; k <= run.scan_total(); ++k) {
      const Scan& s = run.scan(k);
      if (s.header.msLevel != 1 || !std::isfinite(s.header.retentionTime)) continue;
      const bool sorted = std::is_sorted(s.peaks.begin(), s.peaks.end(),
                                         [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
      entries.push_back({k, s.header.retentionTime, sorted});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rt < b.rt; });
    sorted_.assign(static_cast<size_t>(run.scan_total()) + 1, false);
    for (const Entry& e : entries) sorted_[static_cast<size_t>(e.scan)] = e.sorted;
  }

  // Whether MS1 scan k's peaks are in ascending m/z order.
  bool sorted(int k) const { return sorted_[static_cast<size_t>(k)]; }

  // The entries with start <= rt <= end, as [first, last).
  std::pair<size_t, size_t> window(double start, double end) const {
    const auto lo = std::lower_bound(entries.begin(), entries.end(), start,
                                     [](const Entry& e, double t) { return e.rt < t; });
    const auto hi = std::upper_bound(lo, entries.end(), end, [](double t, const Entry& e) { return t < e.rt; });
    return {static_cast<size_t>(lo - entries.begin()), static_cast<size_t>(hi - entries.begin())};
  }

 private:
  std::vector<bool> sorted_;
};

// The summed intensity of the scan's usable peaks within tolerance of mz.
double trace_at(const Scan& scan, bool sorted, double mz, double tolerance) {
  double sum = 0;
  if (sorted) {
    auto it = std::lower_bound(scan.peaks.begin(), scan.peaks.end(), mz - tolerance,
                               [](const Peak& p, double v) { return p.mz < v; });
    for (; it != scan.peaks.end() && it->mz <= mz + tolerance; ++it) {
      if (usable(*it)) sum += it->intensity;
    }
    return sum;
  }
  for (const Peak& p : scan.peaks) {
    if (usable(p) && p.mz >= mz - tolerance && p.mz <= mz + tolerance) sum += p.intensity;
  }
  return sum;
}

// trace_at for several m/z in ascending order at once, into sums: in a
// sorted scan one search and one walk over the peaks they span (the
// isotope peaks of one ion lie a few m/z apart, their ranges may overlap).
void traces_at(const Scan& scan, bool sorted, const std::vector<double>& mzs, double tolerance,
               std::vector<double>& sums) {
  sums.assign(mzs.size(), 0.0);
  if (!sorted) {
    for (size_t k = 0; k < mzs.size(); ++k) sums[k] = trace_at(scan, false, mzs[k], tolerance);
    return;
  }
  if (mzs.empty()) return;
  auto start = std::lower_bound(scan.peaks.begin(), scan.peaks.end(), mzs.front() - tolerance,
                                [](const Peak& p, double v) { return p.mz < v; });
  for (size_t k = 0; k < mzs.size(); ++k) {
    while (start != scan.peaks.end() && start->mz < mzs[k] - tolerance) ++start;
    for (auto it = start; it != scan.peaks.end() && it->mz <= mzs[k] + tolerance; ++it) {
      if (usable(*it)) sums[k] += it->intensity;
    }
  }
}

// Trapezoids over seconds between consecutive points, from point `from`
// to point `to` (the last one when beyond it).
double trapezoid_area(const std::vector<double>& t, const std::vector<double>& y, size_t from = 0,
                      size_t to = SIZE_MAX) {
  double area = 0;
  for (size_t i = from + 1; i < t.size() && i <= to; ++i) area += (t[i] - t[i - 1]) * (y[i] + y[i - 1]) * 0.5;
  return area;
}

// The isotope pattern expected for the target (the tag's pattern on a
// molecule of its mass without sulfur), by isotope offset; empty when the
// tables hold none.
IsotopeDistribution expected_pattern(SearchContext& context, const ExtractionTarget& target) {
  context.patterns.forget_mass_cache();
  const std::vector<IsotopeDistribution> patterns = context.patterns.candidate_patterns(target.charge * target.mz);
  const size_t per_tag = patterns.size() / static_cast<size_t>(std::max(context.patterns.tag_total(), 1));
  const size_t at = static_cast<size_t>(target.tag_index) * per_tag;
  if (per_tag == 0 || at >= patterns.size()) return {};
  return patterns[at];
}

// The offset of the pattern's strongest peak, as the species table's
// mz_most_intense takes it.
int strongest_offset(const IsotopeDistribution& p) {
  int best = 0;
  for (size_t k = 1; k < p.size(); ++k) {
    if (p[k] > p[static_cast<size_t>(best)]) best = static_cast<int>(k);
  }
  return best;
}

// The value below which `share` of v lies (the lower one between two).
double lower_quantile(std::vector<double> v, double share) {
  if (v.empty()) return 0;
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// The lower median: another ion only adds signal, so among an even count
// the lower middle value is the one less likely to carry it.
double lower_median(std::vector<double> v) { return lower_quantile(std::move(v), 0.5); }

// The species' own peak from the chromatograms of the pattern's main
// peaks: its apex among the MS1 entries [first, end) of the index (the
// window), its bounds within [reach_first, reach_end); fills the peak
// fields of x.
void find_peak(const MsRun& run, const Ms1Index& index, const ExtractionTarget& target,
               const IsotopeDistribution& pattern, int strongest, double tolerance, size_t first, size_t end,
               size_t reach_first, size_t reach_end, Extraction& x) {
  if (first >= end) return;
  struct MainPeak {
    double mz, share;
    std::vector<double> trace;
  };
  std::vector<MainPeak> peaks;
  size_t strongest_at = 0;  // among peaks
  const double top = pattern.empty() ? 0.0 : pattern[static_cast<size_t>(strongest)];
  for (size_t k = 0; k < pattern.size(); ++k) {
    if (static_cast<int>(k) == strongest) strongest_at = peaks.size();
    if (top > 0 && pattern[k] >= kMainPeakShare * top)
      peaks.push_back({target.mz + static_cast<double>(k) / target.charge, pattern[k] / top, {}});
  }
  if (peaks.empty()) {
    peaks.push_back({target.mz + static_cast<double>(strongest) / target.charge, 1.0, {}});
    strongest_at = 0;
  }
  const size_t n = reach_end - reach_first;
  std::vector<double> t(n);
  for (size_t i = 0; i < n; ++i) t[i] = index.entries[reach_first + i].rt;
  std::vector<double> mzs, sums;
  for (MainPeak& p : peaks) {
    p.trace.resize(n);
    mzs.push_back(p.mz);
  }
  for (size_t i = 0; i < n; ++i) {
    const Ms1Index::Entry& e = index.entries[reach_first + i];
    traces_at(run.scan(e.scan), e.sorted, mzs, tolerance, sums);
    for (size_t k = 0; k < peaks.size(); ++k) peaks[k].trace[i] = sums[k];
  }
  // What the peaks agree on, scan by scan, then smoothed.
  std::vector<double> profile(n), smooth(n);
  std::vector<double> scaled(peaks.size());
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < peaks.size(); ++k) scaled[k] = peaks[k].trace[i] / peaks[k].share;
    profile[i] = lower_median(scaled);
  }
  constexpr size_t kHalf = kSmoothScans / 2;
  for (size_t i = 0; i < n; ++i) {
    const size_t a = i >= kHalf ? i - kHalf : 0, b = std::min(n, i + kHalf + 1);
    double sum = 0;
    for (size_t j = a; j < b; ++j) sum += profile[j];
    smooth[i] = sum / static_cast<double>(b - a);
  }
  // The peak stands on the profile's baseline (its lower quartile over the
  // reach, most of which lies away from the peak): apex and bounds are
  // taken above it, or a background would carry the bounds to the reach's
  // ends.
  if (n >= kBaselineScans) {
    const double level = lower_quantile(smooth, kBaselineQuantile);
    for (double& v : smooth) v = std::max(v - level, 0.0);
  }

  // The profile's peaks, tallest first: each the highest point of what
  // is left of the reach, bounded by walking out from it; what lies
  // outside its bounds is searched again. Wiggles on a peak's flank stay
  // inside its bounds.
  const size_t w0 = first - reach_first, w1 = end - reach_first;
  double tallest = 0;
  for (size_t i = w0; i < w1; ++i) tallest = std::max(tallest, smooth[i]);
  if (!(tallest > 0)) return;
  const auto bound = [&](size_t apex, size_t a, size_t b, int step) {
    const double height = smooth[apex];
    size_t lowest = apex;
    for (size_t i = apex;;) {
      if ((step < 0 && i == a) || (step > 0 && i + 1 == b)) return lowest;
      i = step < 0 ? i - 1 : i + 1;
      if (smooth[i] <= kBoundShare * height) return i;
      if (smooth[i] < smooth[lowest]) {
        lowest = i;
      } else if (smooth[lowest] <= kValleyShare * height && smooth[i] - smooth[lowest] >= kValleyRise * height) {
        return lowest;
      }
    }
  };
  struct ElutionPeak {
    size_t apex, left, right;
  };
  std::vector<ElutionPeak> found;
  std::vector<std::pair<size_t, size_t>> todo = {{0, n}};
  while (!todo.empty()) {
    const auto [a, b] = todo.back();
    todo.pop_back();
    if (a >= b) continue;
    size_t apex = a;
    for (size_t i = a + 1; i < b; ++i) {
      if (smooth[i] > smooth[apex]) apex = i;
    }
    // Lower ones cannot be the species'.
    if (!(smooth[apex] >= kApexCandidateShare * tallest)) continue;
    const ElutionPeak peak{apex, bound(apex, a, b, -1), bound(apex, a, b, +1)};
    if (apex >= w0 && apex < w1) found.push_back(peak);
    todo.push_back({a, peak.left});
    todo.push_back({peak.right + 1, b});
  }
  if (found.empty()) return;
  // Without an expected time the tallest in the window; with one, the
  // peak holding it, else the one whose apex is nearest.
  const ElutionPeak* chosen = &found.front();
  for (const ElutionPeak& p : found) {
    if (std::isnan(target.rt_s)) {
      if (smooth[p.apex] > smooth[chosen->apex]) chosen = &p;
      continue;
    }
    const auto distance = [&](const ElutionPeak& q) {
      return t[q.left] <= target.rt_s && target.rt_s <= t[q.right] ? 0.0 : std::fabs(t[q.apex] - target.rt_s);
    };
    if (distance(p) < distance(*chosen) ||
        (distance(p) == distance(*chosen) && smooth[p.apex] > smooth[chosen->apex]))
      chosen = &p;
  }
  const size_t left = chosen->left, right = chosen->right;
  x.has_peak = true;
  x.peak_start_s = t[left];
  x.peak_end_s = t[right];

  // Each main peak's area between the bounds over the baseline, in units
  // of the strongest peak.
  std::vector<double> estimates, outside;  // outside: the trace beyond the bounds
  for (const MainPeak& p : peaks) {
    double area = trapezoid_area(t, p.trace, left, right);
    outside.assign(p.trace.begin(), p.trace.begin() + static_cast<std::ptrdiff_t>(left));
    outside.insert(outside.end(), p.trace.begin() + static_cast<std::ptrdiff_t>(right + 1), p.trace.end());
    const double baseline = outside.size() >= kBaselineScans ? lower_quantile(outside, kBaselineQuantile) : 0.0;
    area -= baseline * (t[right] - t[left]);
    estimates.push_back(std::max(area, 0.0) / p.share);
  }
  // The strongest peak's own area unless the pattern's peaks give less:
  // the pattern is a model (it knows no sulfur), so the peaks' estimates
  // scatter by several per cent, while another ion adds far more.
  const double agreed = lower_median(estimates);
  const double own = estimates[strongest_at];
  x.area_peak = own <= kInterferedExcess * agreed ? own : agreed;
}

Extraction extract_one(SearchContext& context, const MsRun& run, const Ms1Index& index,
                       const ExtractionTarget& target) {
  Extraction x;
  const SearchSettings& pm = context.settings;
  const double tolerance = std::fabs(pm.tolerance);
  const IsotopeDistribution pattern = expected_pattern(context, target);
  x.strongest_offset = strongest_offset(pattern);
  const double strongest_mz = target.mz + static_cast<double>(x.strongest_offset) / target.charge;

  const auto [first, end] = index.window(target.rt_start_s, target.rt_end_s);
  x.any_scan = first < end;
  std::vector<double> t, light, strong;
  int apex_scan = 0;
  for (size_t i = first; i < end; ++i) {
    const Ms1Index::Entry& e = index.entries[i];
    const Scan& scan = run.scan(e.scan);
    t.push_back(e.rt);
    light.push_back(trace_at(scan, e.sorted, target.mz, tolerance));
    strong.push_back(trace_at(scan, e.sorted, strongest_mz, tolerance));
    if (strong.back() > x.apex_intensity) {
      x.apex_intensity = strong.back();
      x.apex_rt_s = e.rt;
      apex_scan = e.scan;
    }
  }
  x.area_lightest = trapezoid_area(t, light);
  x.area_strongest = trapezoid_area(t, strong);
  // The peak may run past the window (a window drawn from groups sees only
  // the peak's upper part): its bounds and baseline are sought up to twice
  // the window's width beyond each end, so that most of that reach lies
  // away from a peak up to about three times the window's length.
  const double reach = kReachWidths * (target.rt_end_s - target.rt_start_s);
  const auto [reach_first, reach_end] = index.window(target.rt_start_s - reach, target.rt_end_s + reach);
  find_peak(run, index, target, pattern, x.strongest_offset, tolerance, first, end, reach_first, reach_end, x);
  x.has_apex = apex_scan != 0;
  if (!x.has_apex) return x;

  // The bundle the search would have searched had one of its bundles been
  // centred on the apex scan, moved inside the run at its ends.
  const int per_bundle = std::max(pm.scans_per_bundle, 1);
  const int total = run.scan_total();
  int start = apex_scan - per_bundle / 2;
  start = std::max(1, std::min(start, total - per_bundle + 1));
  const int last = static_cast<int>(std::min<int64_t>(int64_t{start} + per_bundle - 1, total));
  const double spacing = 1.0 / target.charge;
  const std::vector<Peak> near = bundle_peaks_within(
      run, start, last, target.mz - kBelowSpacings * spacing - 2 * tolerance,
      target.mz + kAboveSpacings * spacing + 2 * tolerance, [&](int k) { return index.sorted(k); });
  std::vector<PatternMatch> found;
  // From an unknown cache state, so that what a target finds never
  // depends on the targets before it or on the thread count.
  context.patterns.forget_mass_cache();
  if (!near.empty()) find_matches(context, found, run, near, target.charge, start, last);
  for (const PatternMatch& m : found) {
    if (m.tag_index != target.tag_index || std::fabs(m.mz - target.mz) > tolerance) continue;
    if (!x.present || m.score > x.match.score) x.match = m;
    x.present = true;
  }
  return x;
}

}  // namespace

bool read_targets(const std::string& text, const std::vector<std::string>& tag_names,
                  std::vector<ExtractionTarget>& out, std::string& error) {
  out.clear();
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = nl + 1;
  }
  const auto blank = [](const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos;
  };
  size_t at = 0;
  while (at < lines.size() && blank(lines[at])) ++at;
  const std::string wanted = "id, mz, charge, rt_start_s, rt_end_s and optionally tag";
  if (at == lines.size()) {
    error = "is empty; it needs a header line naming the columns " + wanted;
    return false;
  }
  const std::vector<std::string> header = split_tabs(lines[at]);
  std::map<std::string, size_t> column;
  for (size_t c = 0; c < header.size(); ++c) {
    if (!column.emplace(header[c], c).second) {
      error = format_text("line %d: the column [%s] is named twice", static_cast<int>(at + 1), header[c]);
      return false;
    }
  }
  for (const char* name : kRequired) {
    if (column.count(name) == 0) {
      error = format_text("line %d: the header lacks the column [%s]; it must name the columns %s",
                          static_cast<int>(at + 1), name, wanted);
      return false;
    }
  }
  const auto tag_column = column.find("tag");
  const auto expected_column = column.find("rt_s");
  std::map<std::string, int> seen;
  for (size_t n = at + 1; n < lines.size(); ++n) {
    if (blank(lines[n])) continue;
    const int line_number = static_cast<int>(n + 1);
    const std::vector<std::string> fields = split_tabs(lines[n]);
    if (fields.size() != header.size()) {
      error = format_text("line %d: %d fields, the header %d", line_number, static_cast<int>(fields.size()),
                          static_cast<int>(header.size()));
      return false;
    }
    const auto field = [&](const char* name) -> const std::string& { return fields[column.at(name)]; };
    ExtractionTarget target;
    target.id = field("id");
    if (target.id.empty()) {
      error = format_text("line %d: the id is empty", line_number);
      return false;
    }
    if (const auto [it, fresh] = seen.emplace(target.id, line_number); !fresh) {
      error = format_text("line %d: the id [%s] is taken by line %d", line_number, target.id, it->second);
      return false;
    }
    if (!read_number(field("mz"), target.mz) || !(target.mz > 0)) {
      error = format_text("line %d: mz [%s] is not a number above 0", line_number, field("mz"));
      return false;
    }
    const std::string& charge = field("charge");
    double z = 0;
    if (charge.find_first_not_of("0123456789") != std::string::npos || !read_number(charge, z) || z < 1 ||
        z > kHighestCharge) {
      error = format_text("line %d: charge [%s] is not a whole number from 1 to %d", line_number, charge,
                          kHighestCharge);
      return false;
    }
    target.charge = static_cast<int>(z);
    for (const char* name : {"rt_start_s", "rt_end_s"}) {
      double& value = std::string(name) == "rt_start_s" ? target.rt_start_s : target.rt_end_s;
      if (!read_number(field(name), value)) {
        error = format_text("line %d: %s [%s] is not a number of seconds", line_number, name, field(name));
        return false;
      }
    }
    if (target.rt_start_s > target.rt_end_s) {
      error = format_text("line %d: the window ends (%s s) before it starts (%s s)", line_number,
                          field("rt_end_s"), field("rt_start_s"));
      return false;
    }
    if (expected_column != column.end() && !fields[expected_column->second].empty() &&
        !read_number(fields[expected_column->second], target.rt_s)) {
      error = format_text("line %d: rt_s [%s] is not a number of seconds", line_number,
                          fields[expected_column->second]);
      return false;
    }
    const std::string tag = tag_column == column.end() ? std::string() : fields[tag_column->second];
    if (!tag.empty()) {
      const auto it = std::find(tag_names.begin(), tag_names.end(), tag);
      if (it == tag_names.end()) {
        std::string known;
        for (const std::string& name : tag_names) known += (known.empty() ? "" : ", ") + name;
        error = format_text("line %d: the tag [%s] is not one of the settings' tags (%s)", line_number, tag, known);
        return false;
      }
      target.tag_index = static_cast<int>(it - tag_names.begin());
    } else if (tag_names.empty()) {
      error = format_text("line %d: the settings define no tag", line_number);
      return false;
    }
    out.push_back(target);
  }
  return true;
}

std::vector<Extraction> extract_targets(const Settings& settings, const MsRun& run,
                                        const std::vector<ExtractionTarget>& targets, int threads) {
  Settings own = settings;
  own.PatternMatching.iScansPerMessage = 0;  // no progress lines of the search
  SearchContext context(own);
  const ScanLookup lookup(run);
  context.lookup = &lookup;
  const Ms1Index index(run);
  // A pattern that can print its warnings, or a low mass that can end the
  // run, keeps the work on this thread, in order, as the search does.
  const double margin = 2 * std::fabs(context.settings.tolerance) + 1;
  double lowest_mass = INFINITY;
  for (const ExtractionTarget& t : targets)
    lowest_mass = std::min(lowest_mass, t.charge * (t.mz - margin) - kBelowSpacings);
  if (context.patterns.can_warn() || (lowest_mass < INFINITY && context.patterns.low_mass_can_fail(lowest_mass)))
    threads = 1;

  std::vector<Extraction> found(targets.size());
  run_in_serial_order(
      context, static_cast<int>(targets.size()), threads,
      [&](SearchContext& worker, int first, int end) {
        worker.lookup = &lookup;
        for (int u = first; u < end; ++u)
          found[static_cast<size_t>(u)] = extract_one(worker, run, index, targets[static_cast<size_t>(u)]);
      },
      [](int) {});
  context.lookup = nullptr;
  return found;
}

std::string extracted_table(const std::vector<ExtractionTarget>& targets, const std::vector<Extraction>& found,
                            const std::vector<std::string>& tag_names) {
  std::vector<std::string> header = {"id",           "mz",           "charge",        "tag",
                                     "present",      "apex_rt_s",    "apex_intensity", "area_lightest",
                                     "area_strongest"};
  for (const ScoreComponent& c : score_components()) header.push_back("pts_" + component_column_name(c.label));
  header.insert(header.end(), {"score", "mz_strongest", "peak_start_s", "peak_end_s", "area_peak"});
  std::string text;
  const auto add_line = [&text](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) text += '\t';
      text += fields[i];
    }
    text += '\n';
  };
  add_line(header);
  const size_t components = score_components().size();
  for (size_t i = 0; i < targets.size() && i < found.size(); ++i) {
    const ExtractionTarget& t = targets[i];
    const Extraction& x = found[i];
    const size_t tag = static_cast<size_t>(t.tag_index);
    std::vector<std::string> row = {t.id,
                                    number_field("%.6f", t.mz),
                                    format_text("%d", t.charge),
                                    tag < tag_names.size() ? one_field(tag_names[tag]) : std::string(),
                                    x.present ? "yes" : "no",
                                    x.has_apex ? number_field("%.3f", x.apex_rt_s) : std::string(),
                                    format_g(x.apex_intensity),
                                    format_g(x.area_lightest),
                                    format_g(x.area_strongest)};
    if (x.present) {
      for (double points : score_points(x.match)) row.push_back(number_field("%.3f", points));
      row.push_back(number_field("%.3f", x.match.score));
    } else {
      row.insert(row.end(), components + 1, std::string());
    }
    row.push_back(number_field("%.6f", t.mz + static_cast<double>(x.strongest_offset) / t.charge));
    row.push_back(x.has_peak ? number_field("%.3f", x.peak_start_s) : std::string());
    row.push_back(x.has_peak ? number_field("%.3f", x.peak_end_s) : std::string());
    row.push_back(format_g(x.area_peak));
    add_line(row);
  }
  return text;
}

}  // namespace vexilor
