#include "report_html/html_report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <limits>

#include "common/console.h"
#include "common/format.h"
#include "common/markup.h"
#include "report_html/report_assets.h"
#include "reports/report_helpers.h"
#include "reports/species_table.h"
#include "settings/Setting.h"

namespace vexilor {

namespace {

constexpr size_t kBestGroups = 20;
// Points per drawn chromatogram: a few per pixel of the plot width, so the
// page of a run of thousands of scans stays small.
constexpr size_t kTracePoints = 1600;
// These plots are 458 units wide, about half the map's width, so fewer points are enough.
constexpr size_t kXicPoints = 600;
// Extra scans shown on each side of a group's scans in its chromatograms:
// half its extent, at least this many.
constexpr int kMinXicMargin = 20;

// Plot geometry, in SVG user units (pixels at 100 %).
constexpr double kWidth = 1000;
// Room for the tick texts, which end 6 units left of the frame, and for the rotated axis title at
// x = 14.
constexpr double kLeft = 78;
constexpr double kRight = 16;
constexpr double kChromHeight = 170;
constexpr double kMapHeight = 430;

// SVG coordinates: short, finite and inside a range any renderer takes.
std::string coord(double v) {
  // Comes before the clamp, because NaN compares false with both limits and would pass through it.
  // Infinities need no case of their own, as the clamp turns them into plus or minus a million.
  if (std::isnan(v)) v = 0;
  v = std::clamp(v, -1e6, 1e6);
  std::string text = format_text("%.1f", v);
  // "12.0" becomes "12" and "12.5" stays. With thousands of points on a page the two characters
  // count.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  // A value such as -0.04 prints as "-0.0" and has just been cut to "-0".
  if (text == "-0") text = "0";
  return text;
}

// A linear map from a data range onto a pixel range.
struct Scale {
  double lo = 0, hi = 1;      // data
  double from = 0, to = 1;    // pixels
  // Needs hi and lo to differ, which the callers ensure with widen or a lower limit on the top
  // value. from may be larger than to, and is for vertical axes, since SVG y grows downwards: with
  // data 0 to 10 on pixels 180 to 10, the value 5 lands at 95.
  double operator()(double v) const {
    // Positive infinity goes to the far end of the axis; negative infinity and NaN go to the near
    // one.
    if (!std::isfinite(v)) return v > 0 ? to : from;
    return from + (v - lo) / (hi - lo) * (to - from);
  }
};

// A data range with room to draw: finite, and not empty.
void widen(double& lo, double& hi, double pad_fraction, double min_span) {
  // Callers start with lo at plus infinity and hi at minus infinity, so a range that met no usable
  // value arrives here inverted and becomes 0 to 1.
  if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) {
    lo = 0;
    hi = 1;
  }
  double span = hi - lo;
  // Grows equally on both sides, so the data stay centred. For lo = hi = 5, a padding of 0.06 and
  // a minimum of 10, this gives 0 to 10, and the padding below then makes it -0.6 to 10.6.
  if (span < min_span) {
    lo -= (min_span - span) / 2;
    hi += (min_span - span) / 2;
    span = min_span;
  }
  lo -= span * pad_fraction;
  hi += span * pad_fraction;
}

// Round tick values (1, 2 or 5 times a power of ten) across [lo, hi].
std::vector<double> ticks(double lo, double hi, int wanted) {
  std::vector<double> out;
  const double span = hi - lo;
  // Written as a negation so that a NaN span is turned away as well.
  if (!(span > 0) || !std::isfinite(span)) return out;
  const double raw = span / std::max(wanted, 1);
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  // Takes the first round step that is not below the raw one. For 0 to 87 with 10 ticks wanted,
  // raw is 8.7 and power is 1, so 1, 2 and 5 are too small and the step becomes 10: nine ticks
  // from 0 to 80.
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * power;
    if (step >= raw) break;
  }
  // Starts at the first multiple of the step inside the range. The small tolerance keeps a last
  // tick that rounding has pushed just past hi, and values that should be zero are set to exactly
  // 0 so they don't get a label like 1e-17. The cap of 50 also ends the loop when the step is too
  // small to change t.
  for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9 && out.size() < 50; t += step)
    out.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
  return out;
}

// Tick text: plain below 10^4, then with an SI suffix (50k, 1.5M, 2G).
std::string tick_label(double v) {
  const double a = std::fabs(v);
  if (a >= 1e9) return format_text("%gG", v / 1e9);
  if (a >= 1e6) return format_text("%gM", v / 1e6);
  // Starts at 10^4 and not at 10^3, so 5000 stays as it is and 20000 becomes 20k. The thresholds
  // use the absolute value, so negative numbers are shortened alike.
  if (a >= 1e4) return format_text("%gk", v / 1e3);
  return format_text("%g", v);
}

// Axes, grid and labels of one plot.
std::string axes(const Scale& x, const Scale& y, const std::string& x_label, const std::string& y_label,
                 bool x_ticks) {
  std::string svg = "<g class=\"axis\">";
  // Vertical scales run from the bottom edge to the top one, so the two edges are sorted out here
  // and not taken from the order of the fields.
  const double top = std::min(y.from, y.to), bottom = std::max(y.from, y.to);
  for (double t : ticks(y.lo, y.hi, 5)) {
    const std::string py = coord(y(t));
    svg += "<line class=\"grid\" x1=\"" + coord(x.from) + "\" x2=\"" + coord(x.to) + "\" y1=\"" + py + "\" y2=\"" +
           py + "\"/><text x=\"" + coord(x.from - 6) + "\" y=\"" + coord(y(t) + 4) + "\" text-anchor=\"end\">" +
           tick_label(t) + "</text>";
  }
  // Without x_ticks the axis title is dropped as well: the caller then either shares the time axis
  // of the plot below or writes its own tick texts.
  if (x_ticks) {
    for (double t : ticks(x.lo, x.hi, 10)) {
      svg += "<text x=\"" + coord(x(t)) + "\" y=\"" + coord(bottom + 16) + "\" text-anchor=\"middle\">" +
             tick_label(t) + "</text>";
    }
    svg += "<text x=\"" + coord((x.from + x.to) / 2) + "\" y=\"" + coord(bottom + 32) +
           "\" text-anchor=\"middle\">" + html_escape(x_label) + "</text>";
  }
  svg += "<text transform=\"translate(14," + coord((top + bottom) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + html_escape(y_label) + "</text>";
  // The frame comes last so that it covers the ends of the grid lines.
  svg += "<rect class=\"frame\" x=\"" + coord(x.from) + "\" y=\"" + coord(top) + "\" width=\"" +
         coord(x.to - x.from) + "\" height=\"" + coord(bottom - top) + "\"/></g>";
  return svg;
}

// After the first "M x,y" further pairs in SVG path data are implicit line commands, so "M78,180
// 90,95" draws one segment and no letter is needed per point. A single point gives a path that
// draws nothing.
std::string polyline(const std::vector<TracePoint>& points, const Scale& x, const Scale& y, const char* css) {
  if (points.empty()) return std::string();
  std::string d;
  for (size_t i = 0; i < points.size(); ++i) {
    d += (i == 0 ? "M" : " ") + coord(x(points[i].x)) + "," + coord(y(points[i].y));
  }
  return std::string("<path class=\"") + css + "\" d=\"" + d + "\"/>";
}

// Starts at 0, so it never returns a negative value, and gives 0 for an empty trace. Callers raise
// the result to at least 1 before they use it as the top of a scale.
double max_y(const std::vector<TracePoint>& points) {
  double top = 0;
  for (const TracePoint& p : points)
    if (std::isfinite(p.y)) top = std::max(top, p.y);
  return top;
}

// Retention times are seconds in the run; the plots show minutes.
double minutes_of(const MsRun* run, int k) {
  if (run == nullptr || k < 1 || k > run->scan_total()) return 0;
  return run->scan(k).header.retentionTime / 60;
}

// Colour of each score band: grey below the base, then from blue through
// yellow to dark red, spread over however many bands the settings make.
std::string band_styles(const ScoreBands& bands) {
  // With the default six bands above the base, one stop each.
  static const int kStops[][3] = {{69, 117, 180}, {116, 173, 209}, {230, 200, 90},
                                  {253, 160, 80}, {230, 70, 50},   {150, 0, 40}};
  constexpr int kLast = 5;
  std::string css;
  const int top = bands.top();
  for (int b = 0; b <= top; ++b) {
    std::string colour = "#8c8c8c";
    if (b > 0) {
      // Spreads bands 1 to top evenly over the stops 0 to 5. With top = 3, band 2 gets f = 2.5,
      // halfway between the third and fourth stop, which gives #f2b455. A single band would divide
      // by zero, so it takes the last stop directly.
      const double f = top > 1 ? kLast * static_cast<double>(b - 1) / (top - 1) : kLast;
      // Capped so that stop lo + 1 exists: for the top band f is 5, lo is 4 and the weight 1 gives
      // the last stop unmixed.
      const int lo = std::min(static_cast<int>(f), kLast - 1);
      const double w = f - lo;
      int rgb[3];
      for (int c = 0; c < 3; ++c)
        rgb[c] = static_cast<int>(std::lround(kStops[lo][c] * (1 - w) + kStops[lo + 1][c] * w));
      colour = format_text("#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    }
    // Sets only the custom property --c. Elements inside inherit it, so one band class on a row or
    // a legend entry colours the cell or swatch within.
    css += format_text(".b%d{--c:%s}", b, colour);
  }
  return css + "\n";
}

// Sum of the intensities within tol of mz, in a scan whose peaks may be in
// any order (sorted ones, the rule, are searched by halving).
double ion_current(const Scan& scan, bool sorted, double mz, double tol) {
  double sum = 0;
  if (sorted) {
    // Finds the first peak at or above mz - tol and adds up until the first one beyond mz + tol.
    // On peaks out of order the halving could miss some and the loop could stop early, hence the
    // flag.
    auto it = std::lower_bound(scan.peaks.begin(), scan.peaks.end(), mz - tol,
                               [](const Peak& p, double v) { return p.mz < v; });
    for (; it != scan.peaks.end() && it->mz <= mz + tol; ++it) sum += it->intensity;
  } else {
    for (const Peak& p : scan.peaks)
      if (std::fabs(p.mz - mz) <= tol) sum += p.intensity;
  }
  return sum;
}

// The page's order of the species table's columns (indices into columns):
// what a reader looks for first, so that it shows without scrolling sideways,
// then found_by, which marks the second look's rows, then the rest as the
// file has them.
std::vector<size_t> column_order(const std::vector<std::string>& columns) {
  static const char* const kFirst[] = {"rank", "mz_lightest", "charge", "score", "verdict",
                                       "rt_best_min", "tag", "found_by"};
  std::vector<size_t> order;
  std::vector<bool> placed(columns.size(), false);
  for (const char* name : kFirst) {
    const auto it = std::find(columns.begin(), columns.end(), name);
    if (it == columns.end()) continue;
    const size_t c = static_cast<size_t>(it - columns.begin());
    order.push_back(c);
    placed[c] = true;
  }
  for (size_t c = 0; c < columns.size(); ++c)
    if (!placed[c]) order.push_back(c);
  return order;
}

// An intensity as a power of ten and its leading digits: "1e6", "2.5e5".
std::string short_intensity(double value) {
  std::string text = format_text("%.1e", value);  // "2.5e+05"
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  if (mantissa.size() > 2 && mantissa.compare(mantissa.size() - 2, 2, ".0") == 0) mantissa.resize(mantissa.size() - 2);
  const int exponent = std::atoi(text.c_str() + e + 1);
  return mantissa + "e" + std::to_string(exponent);
}

class PageWriter {
 public:
  PageWriter(const GroupTable& table, const RunEvidence& evidence, const std::vector<int>& kept_scans,
             const std::string& input_name, const SecondLookRows& second, const SpeciesMs2Scans& ms2)
      : table_(table), evidence_(evidence), second_(second), kept_scans_(kept_scans), input_name_(input_name),
        bands_(score_bands()), columns_(species_columns()), rows_(species_rows(table, evidence, second, ms2)) {
    for (auto it = table.by_score.rbegin(); it != table.by_score.rend(); ++it) groups_.push_back(*it);
    searched_ = groups_.size();
    if (second.groups != nullptr && second.evidence != nullptr) {
      for (auto it = second.groups->by_score.rbegin(); it != second.groups->by_score.rend(); ++it)
        groups_.push_back(*it);
    }
    if (table.run != nullptr) {
      for (int k = 1; k <= table.run->scan_total(); ++k) {
        const Scan& s = table.run->scan(k);
        if (s.header.msLevel == 1) ms1_.push_back(k);
      }
    }
  }

  std::string page() {
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // A phone lays the page out at its own width, not at a desktop's shrunk.
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // Nothing on the page may reach beyond it.
    html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
            "script-src 'unsafe-inline'; img-src data:\">\n";
    html += "<title>Vexilor report: " + html_escape(input_name_) + "</title>\n";
    html += "<style>\n" + std::string(kReportStyle) + band_styles(bands_) + "</style>\n</head>\n<body>\n";
    html += header_section();
    html += bands_section();
    html += verdicts_section();
    html += map_section();
    html += best_section();
    html += table_section();
    html += settings_section();
    const std::vector<size_t> counts = verdict_counts();
    html += format_text(
        "<p id=\"selfcheck\" data-expected-marks=\"%d\" data-expected-rows=\"%d\" data-expected-columns=\"%d\" "
        "data-expected-tag=\"%d\" data-expected-likely=\"%d\" data-expected-doubtful=\"%d\">"
        "self-check: script did not run</p>\n",
        groups_.size(), rows_.size(), columns_.size(), counts[0], counts[1], counts[2]);
    // The script sorts the table, links the map to it and checks the page
    // (counts of marks and rows) so that a headless browser can confirm it.
    html += "<div id=\"tip\" hidden></div>\n<script>\n" + std::string(kReportScript) +
            "</script>\n</body>\n</html>\n";
    return html;
  }

 private:
  std::string header_section() const {
    const MsRun* run = table_.run;
    size_t ms2 = 0;
    size_t kept_ms2 = 0;
    if (run != nullptr) {
      for (const Scan& s : run->scans) ms2 += s.header.msLevel == 2 ? 1 : 0;
      for (int k : kept_scans_) kept_ms2 += is_ms2(k) ? 1 : 0;
    }
    std::string html = "<h1>Vexilor report</h1>\n<p class=\"facts\">" + html_escape(input_name_) + " &middot; ";
    html += format_text("%d scans (%d MS1, %d MS2) &middot; %d groups", run == nullptr ? 0 : run->scan_total(),
                        ms1_.size(), ms2, groups_.size());
    if (ms2 > 0) html += format_text(" &middot; %d MS2 scans kept by the filter", kept_ms2);
    const Settings& s = settings();
    html += format_text(" &middot; charges %d to %d", s.PatternMatching.iMinimumCharge,
                        s.PatternMatching.iMaximumCharge);
    html += " &middot; " + html_escape(std::string(kBanner).substr(0, std::string(kBanner).find('\n'))) + "</p>\n";
    return html;
  }

  std::string bands_section() const {
    std::vector<int64_t> counts(static_cast<size_t>(bands_.top()) + 1, 0);
    // The bands are the summary's, which counts the search's groups alone.
    for (size_t i = 0; i < searched_; ++i) ++counts[static_cast<size_t>(bands_.bin(groups_[i]->score))];
    std::string html = "<h2>Groups per score band</h2>\n<p class=\"legend\">";
    for (int b = bands_.top(); b >= 0; --b) {
      html += format_text("<span class=\"b%d\"><i class=\"sw\"></i>%s: %d</span>", b, html_escape(bands_.label(b)),
                          counts[static_cast<size_t>(b)]);
    }
    return html + "</p>\n";
  }

  // The verdict of the group in row i (chart order, the second look's
  // after the search's, each with its own evidence); doubtful where the
  // evidence does not reach.
  Verdict verdict_of(size_t i) const {
    if (i >= searched_) {
      const size_t j = i - searched_;
      return second_.evidence != nullptr && j < second_.evidence->groups.size() ? second_.evidence->groups[j].verdict
                                                                                : Verdict::Doubtful;
    }
    return i < evidence_.groups.size() ? evidence_.groups[i].verdict : Verdict::Doubtful;
  }

  // Rows with the verdict tag, likely, doubtful (the enumerators' order).
  std::vector<size_t> verdict_counts() const {
    std::vector<size_t> counts(3, 0);
    for (size_t i = 0; i < rows_.size(); ++i) ++counts[static_cast<size_t>(verdict_of(i))];
    return counts;
  }

  // What the run measured of its own precision, what each verdict means,
  // and which tags cannot be given the verdict tag at all.
  std::string verdicts_section() const {
    const std::vector<size_t> counts = verdict_counts();
    std::string html = "<h2>Verdicts</h2>\n<p class=\"facts\" id=\"precision\">";
    const std::optional<double>& precision = evidence_.spacing_precision_ppm;
    if (precision && std::isfinite(*precision)) {
      html += format_text("spacing precision of this run: %.1f ppm", *precision);
      if (evidence_.reference_intensity > 0 && std::isfinite(evidence_.reference_intensity))
        html += " at intensity " + short_intensity(evidence_.reference_intensity);
    } else {
      html += "spacing evidence not usable on this run";
    }
    if (evidence_.decoy_patterns > 0)
      html += format_text(" &middot; %d decoy tags searched, %d decoy groups", evidence_.decoy_patterns,
                          evidence_.decoy_groups);
    html += "</p>\n<ul class=\"verdicts\">\n";
    html += format_text("<li data-v=\"tag\"><b>tag (%d)</b> q &le; 0.05 with spacing evidence: the peaks lie at the "
                        "tag's exact isotope offsets, and at most 5 %% of the groups down to it are false by the more cautious of the "
                        "decoy estimate and the model's</li>\n",
                        counts[0]);
    html += format_text("<li data-v=\"likely\"><b>likely (%d)</b> q &le; 0.20: at most 20 %% false groups down to "
                        "it by the same estimates</li>\n",
                        counts[1]);
    html += format_text("<li data-v=\"doubtful\"><b>doubtful (%d)</b> the rest: chance or two overlapping untagged "
                        "molecules explain the group as well</li>\n",
                        counts[2]);
    html += "</ul>\n<p class=\"facts\">decoy_q: the smallest share of false groups, estimated from decoy tags "
            "searched in this run, of a cut that keeps the group; q: the larger of decoy_q and the evidence model's "
            "own estimate; confidence: 1 &minus; the estimated chance that the group is false.</p>\n";
    const Settings& s = settings();
    std::string without;
    for (size_t t = 0; t < s.tag_names.size(); ++t) {
      if (t < s.tag_offsets.size() && !s.tag_offsets[t].empty()) continue;
      without += (without.empty() ? "" : ", ") + html_escape(s.tag_names[t]);
    }
    if (!without.empty())
      html += "<p class=\"facts\">Without exact isotope offsets (Evidence/TagOffsets), so never the verdict tag: " +
              without + ".</p>\n";
    return html;
  }

  bool is_ms2(int k) const {
    return table_.run != nullptr && k >= 1 && k <= table_.run->scan_total() &&
           table_.run->scan(k).header.msLevel == 2;
  }

  std::string map_section() const {
    const MsRun* run = table_.run;
    // Time axis: the MS1 scans' times, in minutes.
    double t_lo = std::numeric_limits<double>::infinity(), t_hi = -t_lo;
    std::vector<TracePoint> bpc;
    if (run != nullptr) {
      for (int k : ms1_) {
        const Scan& s = run->scan(k);
        const double t = s.header.retentionTime / 60;
        if (!std::isfinite(t)) continue;
        t_lo = std::min(t_lo, t);
        t_hi = std::max(t_hi, t);
        double top = 0;
        for (const Peak& p : s.peaks)
          if (std::isfinite(p.intensity)) top = std::max(top, p.intensity);
        bpc.push_back({t, top});
      }
    }
    std::stable_sort(bpc.begin(), bpc.end(), [](const TracePoint& a, const TracePoint& b) { return a.x < b.x; });
    widen(t_lo, t_hi, 0.01, 0.1);

    // m/z axis: every mark and every kept precursor.
    double m_lo = std::numeric_limits<double>::infinity(), m_hi = -m_lo;
    auto take_mz = [&](double mz) {
      if (std::isfinite(mz)) {
        m_lo = std::min(m_lo, mz);
        m_hi = std::max(m_hi, mz);
      }
    };
    for (const MatchGroup* g : groups_) take_mz(g->mean_mz);
    for (int k : kept_scans_)
      if (is_ms2(k)) take_mz(run->scan(k).header.precursorMz);
    widen(m_lo, m_hi, 0.06, 10);

    // The weakest group's intensity: marks grow from there (log scale).
    double i_lo = std::numeric_limits<double>::infinity();
    for (const MatchGroup* g : groups_) {
      if (g->total_magnitude > 0 && std::isfinite(g->total_magnitude)) {
        i_lo = std::min(i_lo, std::log10(g->total_magnitude));
      }
    }

    const Scale x{t_lo, t_hi, kLeft, kWidth - kRight};
    const Scale y_bpc{0, std::max(max_y(bpc), 1.0) * 1.05, 10 + kChromHeight, 10};
    const double map_top = 10 + kChromHeight + 14;
    const Scale y_map{m_lo, m_hi, map_top + kMapHeight, map_top};

    std::string html = "<h2>Species map</h2>\n<p class=\"facts\">MS1 base-peak chromatogram above the groups, one "
                       "mark per group spanning its scans, coloured by score band, 2 pixels higher per decade "
                       "of intensity, outlined for the verdict tag, dashed for likely, faded for doubtful (point "
                       "at a mark for its row, click to find it in the table)";
    if (!kept_scans_.empty()) html += "; + marks the MS2 scans the filter kept, at their precursor";
    html += ".</p>\n";
    html += "<div class=\"plot\"><svg id=\"map\" viewBox=\"0 0 " + coord(kWidth) + " " +
            coord(map_top + kMapHeight + 40) + "\" width=\"" + coord(kWidth) + "\">\n";
    html += axes(x, y_bpc, "", "base peak", false) + "\n";
    html += polyline(thin_trace(bpc, kTracePoints), x, y_bpc, "bpc") + "\n";
    html += axes(x, y_map, "retention time (min)", "m/z", true) + "\n";

    // Lowest scores first, so the best groups are drawn on top.
    for (size_t i = groups_.size(); i-- > 0;) {
      const MatchGroup& g = *groups_[i];
      const double x0 = x(minutes_of(run, g.first_scan));
      const double x1 = x(minutes_of(run, g.last_scan));
      // Two pixels per decade above the weakest group, so that equal
      // heights mean equal intensities whatever the run's range.
      double decades = 0;
      if (g.total_magnitude > 0 && std::isfinite(g.total_magnitude)) decades = std::log10(g.total_magnitude) - i_lo;
      const double h = std::min(4 + 2 * decades, 14.0);
      const double width = std::max(std::fabs(x1 - x0), 3.0);
      const double left = std::min(x0, x1) - (width - std::fabs(x1 - x0)) / 2;
      html += format_text(
          "<rect class=\"mark b%d\" data-r=\"%d\" data-v=\"%s\" x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\"/>\n",
          bands_.bin(g.score), i, verdict_name(verdict_of(i)), coord(left), coord(y_map(g.mean_mz) - h / 2),
          coord(width), coord(h));
    }
    for (int k : kept_scans_) {
      if (!is_ms2(k)) continue;
      const ScanHeader& h = run->scan(k).header;
      const double px = x(h.retentionTime / 60), py = y_map(h.precursorMz);
      // A charge of 0 is the file's way of saying it does not know.
      const std::string charge =
          h.precursorCharge == 0 ? std::string("charge unknown") : format_text("z %d", h.precursorCharge);
      html += "<path class=\"ms2\" d=\"M" + coord(px - 3) + "," + coord(py) + "h6M" + coord(px) + "," +
              coord(py - 3) + "v6\"><title>" +
              format_text("MS2 scan %d (num %d), precursor m/z %.4f, %s, %.2f min", k, h.num, h.precursorMz, charge,
                          h.retentionTime / 60) +
              "</title></path>\n";
    }
    return html + "</svg></div>\n";
  }

  // Observed, expected and alternative pattern of the pooled match, as the
  // scoring report scales them (fractions of the observed intensity): one
  // small plot each, so that they wrap on a narrow screen, ticked at every
  // isotope offset, and a legend that names the expected pattern and the
  // alternative.
  std::string pattern_figure(const PatternMatch& m) const {
    const bool scalable = m.magnitude != 0 && std::isfinite(m.magnitude);
    double values[3][20] = {};
    double covered = 0;
    for (int i = 0; i < 20; ++i)
      if (m.alternative[i] > 0) covered += m.observed[i];
    const double h = scalable ? covered / m.magnitude : 0.0;
    for (int i = 0; i < 20; ++i) {
      values[0][i] = scalable ? m.observed[i] / m.magnitude : 0.0;
      values[1][i] = i >= 4 ? m.expected[i - 4] : 0.0;
      values[2][i] = m.alternative[i] * h;
    }
    double top = 0;
    for (auto& row : values)
      for (double v : row)
        if (std::isfinite(v)) top = std::max(top, v);
    if (top <= 0) top = 1;

    // Bar i (offset i - 4) spans [i * kStep + 1, i * kStep + 6.5] in its panel.
    constexpr double kPanel = 150, kStep = 7.5, kHeight = 90, kBase = 108, kPanelHeight = 130;
    const char* names[3] = {"observed", "expected", "alternative"};
    const char* css[3] = {"obs", "exp", "alt"};
    std::string ticks_path, tick_labels;
    for (int i = 0; i < 20; ++i) {
      const int offset = i - PatternMatch::kObservedOffset;
      const bool labelled = offset % 4 == 0;
      ticks_path += "M" + coord(i * kStep + 3.75) + "," + coord(kBase) + "v" + (labelled ? "5" : "3");
      if (labelled) {
        tick_labels += "<text x=\"" + coord(i * kStep + 3.75) + "\" y=\"" + coord(kBase + 16) +
                       "\" text-anchor=\"middle\">" + signed_text(offset) + "</text>";
      }
    }
    std::string html = "<div class=\"pattern\"><div class=\"panels\">";
    for (int p = 0; p < 3; ++p) {
      std::string d;
      for (int i = 0; i < 20; ++i) {
        const double v = std::isfinite(values[p][i]) ? std::max(values[p][i], 0.0) : 0.0;
        const double bar = kHeight * v / top;
        if (bar < 0.05) continue;
        d += "M" + coord(i * kStep + 1) + "," + coord(kBase) + "v" + coord(-bar) + "h5.5v" + coord(bar) + "z";
      }
      html += "<svg class=\"panel\" viewBox=\"0 0 " + coord(kPanel) + " " + coord(kPanelHeight) + "\" width=\"" +
              coord(kPanel) + "\"><text x=\"1\" y=\"11\">" + names[p] + "</text><rect class=\"frame\" x=\"0.5\" y=\"" +
              coord(kBase - kHeight - 2) + "\" width=\"" + coord(kPanel - 1) + "\" height=\"" + coord(kHeight + 2) +
              "\"/>";
      if (!d.empty()) html += std::string("<path class=\"") + css[p] + "\" d=\"" + d + "\"/>";
      html += "<path class=\"tick\" d=\"" + ticks_path + "\"/>" + tick_labels + "</svg>";
    }
    html += "</div><p class=\"legend\"><span><i class=\"key obs\"></i>observed</span><span><i class=\"key exp\"></i>"
            "expected: " + html_escape(pattern_name(m.tag_index, m.sulfur_count, 0)) +
            "</span><span><i class=\"key alt\"></i>alternative: ";
    switch (m.alternative_kind) {
      case AlternativeKind::None: html += "none"; break;
      case AlternativeKind::Untagged:
        html += pattern_name(-1, m.alternative_sulfur, m.alternative_shift);
        break;
      case AlternativeKind::Tag:
        html += html_escape(pattern_name(m.alternative_tag, m.alternative_sulfur, m.alternative_shift));
        break;
    }
    return html + "</span></p></div>";
  }

  // "Dibromide", "untagged molecule, 1 S, first peak at offset -1" (tag -1:
  // untagged), as plain text.
  static std::string pattern_name(int tag, int sulfur, int shift) {
    std::string name = tag < 0 ? std::string("untagged molecule") : tag_name(tag);
    if (name.empty()) name = format_text("tag %d", tag + 1);
    if (sulfur > 0) name += format_text(", %d S", sulfur);
    if (shift != 0) name += format_text(", first peak at offset %+d", shift);
    return name;
  }

  // A whole number with a true minus sign.
  static std::string signed_text(int v) { return v < 0 ? "&#8722;" + std::to_string(-v) : std::to_string(v); }

  // Extracted ion chromatograms of the lightest and the strongest isotope
  // peak over the group's MS1 scans and a margin either side.
  std::string xic_svg(const MatchGroup& g, double mz_strongest) {
    const MsRun& run = *table_.run;
    const int extent = std::max(0, g.last_scan - g.first_scan);
    const int margin = std::max(kMinXicMargin, extent / 2);
    const int64_t from = static_cast<int64_t>(g.first_scan) - margin;
    const int64_t to = static_cast<int64_t>(g.last_scan) + margin;
    const double tol = settings().PatternMatching.fMaximumMassToChargeError;
    std::vector<TracePoint> light, strong;
    for (int k : ms1_) {
      if (k < from) continue;
      if (k > to) break;
      const Scan& s = run.scan(k);
      const bool sorted = is_sorted(k);
      const double t = s.header.retentionTime / 60;
      light.push_back({t, ion_current(s, sorted, g.mean_mz, tol)});
      strong.push_back({t, ion_current(s, sorted, mz_strongest, tol)});
    }
    auto by_time = [](const TracePoint& a, const TracePoint& b) { return a.x < b.x; };
    std::stable_sort(light.begin(), light.end(), by_time);
    std::stable_sort(strong.begin(), strong.end(), by_time);
    double t_lo = light.empty() ? 0 : light.front().x, t_hi = light.empty() ? 1 : light.back().x;
    widen(t_lo, t_hi, 0, 0.05);
    const double top = std::max({max_y(light), max_y(strong), 1.0}) * 1.08;
    const Scale x{t_lo, t_hi, 62, 520};
    const Scale y{0, top, 98, 8};
    std::string svg = "<svg viewBox=\"0 0 530 136\" width=\"530\">";
    const double r0 = x(minutes_of(&run, g.first_scan)), r1 = x(minutes_of(&run, g.last_scan));
    svg += "<rect class=\"range\" x=\"" + coord(std::min(r0, r1)) + "\" y=\"8\" width=\"" +
           coord(std::max(std::fabs(r1 - r0), 1.0)) + "\" height=\"90\"/>";
    svg += axes(x, y, "", "intensity", false);
    for (double t : ticks(x.lo, x.hi, 5))
      svg += "<text x=\"" + coord(x(t)) + "\" y=\"112\" text-anchor=\"middle\">" + tick_label(t) + "</text>";
    svg += polyline(thin_trace(light, kXicPoints), x, y, "xic1");
    svg += polyline(thin_trace(strong, kXicPoints), x, y, "xic2");
    svg += format_text("<text x=\"62\" y=\"130\"><tspan style=\"fill:#1f5fbf\">&#9644; m/z %.4f "
                       "lightest</tspan>  <tspan style=\"fill:#d0501a\">&#9644; m/z %.4f strongest</tspan> "
                       "(&#177;%.3f); min</text>",
                       g.mean_mz, mz_strongest, tol);
    return svg + "</svg>";
  }

  bool is_sorted(int k) {
    if (sorted_.empty()) sorted_.assign(static_cast<size_t>(table_.run->scan_total()) + 1, -1);
    signed char& known = sorted_[static_cast<size_t>(k)];
    if (known < 0) {
      const std::vector<Peak>& peaks = table_.run->scan(k).peaks;
      known = std::is_sorted(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; })
                  ? 1
                  : 0;
    }
    return known == 1;
  }

  std::string best_section() {
    if (searched_ == 0 || table_.run == nullptr) return std::string();
    const size_t shown = std::min(kBestGroups, searched_);
    std::string html = format_text("<h2>Best %d groups</h2>\n<p class=\"facts\">Pooled pattern over isotope "
                                   "offsets &minus;4 to 15 (observed, expected, closest alternative) and the "
                                   "extracted ion chromatograms over the group's scans (shaded) and a margin.</p>\n",
                                   shown);
    html += "<div class=\"best\">\n";
    for (size_t i = 0; i < shown; ++i) {
      const MatchGroup& g = *groups_[i];
      const double mz_strongest = most_intense_mz(g);
      const MsRun& run = *table_.run;
      html += format_text("<div><h3><i class=\"sw b%d\"></i>#%d m/z %.4f, z %d, score %.1f, scans %d-%d, "
                          "%.2f-%.2f min, %s, %s</h3>\n",
                          bands_.bin(g.score), i + 1, g.mean_mz, static_cast<int>(g.best->charge), g.score,
                          g.first_scan, g.last_scan, minutes_of(&run, g.first_scan), minutes_of(&run, g.last_scan),
                          html_escape(tag_name(g.best->tag_index)), verdict_name(verdict_of(i)));
      html += pattern_figure(g.combined) + "\n<div class=\"plot xic\">" + xic_svg(g, mz_strongest) + "</div>\n</div>\n";
    }
    return html + "</div>\n";
  }

  std::string table_section() const {
    std::string html = "<h2>Species</h2>\n<p class=\"facts\">The columns of the _species.tsv file, those read most "
                       "first; click a heading to sort (the verdict sorts tag, likely, doubtful). <label>Show "
                       "<select id=\"verdict-filter\"><option value=\"\">every verdict</option><option value=\"tag\">tag</option>"
                       "<option value=\"tag likely\">tag and likely</option><option value=\"likely\">likely</option>"
                       "<option value=\"doubtful\">doubtful</option></select></label> in the table and on the "
                       "map.</p>\n<div class=\"scroll\"><table id=\"species\">\n<thead><tr>";
    const std::vector<size_t> order = column_order(columns_);
    for (size_t c : order) html += "<th>" + html_escape(columns_[c]) + "</th>";
    html += "</tr></thead>\n<tbody>\n";
    const size_t verdict_column =
        static_cast<size_t>(std::find(columns_.begin(), columns_.end(), "verdict") - columns_.begin());
    for (size_t i = 0; i < rows_.size(); ++i) {
      const char* verdict = verdict_name(verdict_of(i));
      html += "<tr class=\"b" + std::to_string(bands_.bin(groups_[i]->score)) + "\" data-v=\"" + verdict + "\">";
      for (size_t c : order) {
        if (c >= rows_[i].size()) continue;
        html += (c == verdict_column ? std::string("<td class=\"v-") + verdict + "\">" : std::string("<td>")) +
                html_escape(rows_[i][c]) + "</td>";
      }
      html += "</tr>\n";
    }
    return html + "</tbody>\n</table></div>\n";
  }

  std::string settings_section() const {
    const std::string sha1 = table_.run == nullptr ? std::string() : table_.run->sha1;
    return "<h2>Settings</h2>\n<details><summary>Settings used for " + html_escape(input_name_) + " (SHA1:" +
           html_escape(sha1) + ")</summary>\n<pre>" + html_escape(settings_to_text()) + "</pre>\n</details>\n";
  }

  const GroupTable& table_;
  const RunEvidence& evidence_;
  const SecondLookRows second_;
  const std::vector<int>& kept_scans_;
  const std::string& input_name_;
  const ScoreBands bands_;
  const std::vector<std::string>& columns_;
  const std::vector<std::vector<std::string>> rows_;
  std::vector<const MatchGroup*> groups_;  // chart order, as rows_
  size_t searched_ = 0;                    // the first groups_, the search's own
  std::vector<int> ms1_;                   // numbers of the MS1 scans, ascending
  std::vector<signed char> sorted_;        // per scan: peaks in m/z order? -1 unknown
};

}  // namespace

std::string html_escape(const std::string& text) { return markup_escape(text); }

// Keeps the lowest and the highest point of each stretch of x, so that narrow peaks survive, which
// taking every nth point would not ensure. The points must be in ascending x. Ten points at x = 0
// to 9 with max_points 4 make two buckets split at 4.5, of five points each, and leave at most
// four points.
std::vector<TracePoint> thin_trace(const std::vector<TracePoint>& points, size_t max_points) {
  // A limit below 2 leaves no room for a pair, so the trace is then returned whole.
  if (points.size() <= max_points || max_points < 2) return points;
  const size_t buckets = max_points / 2;
  const double lo = points.front().x, hi = points.back().x;
  std::vector<TracePoint> out;
  size_t i = 0;
  for (size_t b = 0; b < buckets && i < points.size(); ++b) {
    // The last bucket has no upper end, so rounding in the division cannot drop the final points.
    const double end = b + 1 == buckets ? std::numeric_limits<double>::infinity()
                                        : lo + (hi - lo) * static_cast<double>(b + 1) / static_cast<double>(buckets);
    size_t low = i, high = i;
    size_t j = i;
    // The test j == i takes at least one point even if the next one lies beyond the bucket. Each
    // round therefore moves forward, and a gap in the trace leaves no bucket without a valid low
    // and high.
    for (; j < points.size() && (points[j].x < end || j == i); ++j) {
      if (points[j].y < points[low].y) low = j;
      if (points[j].y > points[high].y) high = j;
    }
    // The earlier of the two goes first, whichever it is, so the result stays in order of x. When
    // all values in a bucket are equal, low and high are the same point and it is added once.
    out.push_back(points[std::min(low, high)]);
    if (low != high) out.push_back(points[std::max(low, high)]);
    i = j;
  }
  return out;
}

std::string html_report(const GroupTable& table, const RunEvidence& evidence, const std::vector<int>& kept_scans,
                        const std::string& input_name, const SecondLookRows& second, const SpeciesMs2Scans& ms2) {
  PageWriter writer(table, evidence, kept_scans, input_name, second, ms2);
  return writer.page();
}

}  // namespace vexilor
