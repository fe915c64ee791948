// The filter run: walks every scan once, searches each MS2 scan's parent
// MS1 scan for tag patterns (once per parent), scores the MS2 scan, writes
// the selected scans renumbered into a new mzXML file, then the two logs.

#include "tandem/tandem_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "analysis/search.h"
#include "common/console.h"
#include "common/fatal.h"
#include "common/format.h"
#include "common/ordered_work.h"
#include "common/output_file.h"
#include "mzml/mzml_filtered_writer.h"
#include "mzxml/mzxml_writer.h"
#include "settings/Setting.h"

namespace vexilor {

std::string parent_matches_text(uint32_t parent_num, const std::vector<PatternMatch>& matches) {
  std::string text =
      format_text("scan #%d contains MS1 data and has MS2 children and %d matches", parent_num, matches.size());
  for (size_t i = 0; i < matches.size(); ++i) {
    const PatternMatch& m = matches[i];
    const bool new_line = i == 0 || m.charge != matches[i - 1].charge;
    text += format_text("%s(mz=%.2f, z=%d, score=%.0f)%s", new_line ? "\n    " : "", m.mz, static_cast<int>(m.charge),
                        m.score, i + 1 < matches.size() ? ", " : "");
  }
  return text + "\n";
}

std::vector<int> parent_scans(const MsRun& run) {
  std::vector<int> parents(static_cast<size_t>(run.scan_total()) + 1, 0);
  std::vector<int> latest;  // latest[L]: the latest scan of level L, 0 for none
  for (int k = 1; k <= run.scan_total(); ++k) {
    const ScanHeader& h = run.scan(k).header;
    const uint32_t level = h.msLevel;
    if (level == 0) latest.assign(latest.size(), 0);
    if (level >= 2) {
      if (h.precursorScan > 0 && h.precursorScan < k) {
        parents[static_cast<size_t>(k)] = h.precursorScan;
      } else if (h.precursorScan == 0 && level - 1 < latest.size()) {
        parents[static_cast<size_t>(k)] = latest[level - 1];
      }
    }
    if (level >= latest.size()) latest.resize(size_t{level} + 1, 0);
    latest[level] = k;
  }
  return parents;
}

namespace {

// The parent scans in the order the walk below searches them: at each MS2
// scan whose latest level-1 scan differs from the one searched last.
std::vector<int> parent_order(const MsRun& run) {
  std::vector<int> parents;
  int latest_ms1 = 0, cached_parent = 0;
  for (int k = 1; k <= run.scan_total(); ++k) {
    const uint32_t level = run.scan(k).header.msLevel;
    if (level == 2 && latest_ms1 != 0 && latest_ms1 != cached_parent) {
      cached_parent = latest_ms1;
      parents.push_back(latest_ms1);
    }
    if (level == 0) latest_ms1 = 0;
    if (level == 1) latest_ms1 = k;
  }
  return parents;
}

// The scores of the MS2 scans (in scan order) against the parent matches
// the walk below would give each, with the filter log lines of each, made
// by `threads` threads; searched holds the parents' matches in the order
// the walk meets the parents (parent_order).
struct ScoredScans {
  std::vector<Ms2Score> scores;
  std::vector<std::string> lines;
};
ScoredScans score_ahead(const MsRun& run, const std::vector<std::vector<PatternMatch>>& searched, int threads) {
  static const std::vector<PatternMatch> no_matches;
  // The walk's choice of parent, scan by scan.
  std::vector<int> scans;
  std::vector<const std::vector<PatternMatch>*> matches;
  int latest_ms1 = 0, cached_parent = 0;
  size_t next_parent = 0;
  for (int k = 1; k <= run.scan_total(); ++k) {
    const uint32_t level = run.scan(k).header.msLevel;
    if (level == 2) {
      if (latest_ms1 != 0 && latest_ms1 != cached_parent) {
        cached_parent = latest_ms1;
        ++next_parent;
      }
      scans.push_back(k);
      matches.push_back(latest_ms1 != 0 ? &searched[next_parent - 1] : &no_matches);
    }
    if (level == 0) latest_ms1 = 0;
    if (level == 1) latest_ms1 = k;
  }
  ScoredScans out;
  out.scores.resize(scans.size());
  out.lines.resize(scans.size());
  // In chunks of scans, each scored into its own slots; nothing is left to
  // take in order.
  constexpr size_t kChunk = 64;
  const size_t chunks = (scans.size() + kChunk - 1) / kChunk;
  run_ordered_work(
      chunks, threads, SIZE_MAX,
      [&](size_t c, int) {
        for (size_t i = c * kChunk; i < std::min((c + 1) * kChunk, scans.size()); ++i)
          out.scores[i] = score_ms2_scan(run.scan(scans[i]), *matches[i], out.lines[i]);
      },
      [](size_t) {});
  return out;
}

// Writes the selected scans, renumbered 1, 2, ..., their peak text made
// by `workers` threads a bounded window ahead of the calling thread, which
// writes each scan in order as soon as its text is ready (and so also
// forms the digest in one pass, in file order): the file is the one the
// serial loop writes. False at the first scan the writer refused.
bool write_encoded_ahead(MzxmlWriter& writer, const MsRun& run, const std::vector<int>& selected,
                         const std::vector<uint32_t>& parent_nums, int workers) {
  std::vector<std::string> texts(selected.size());
  // Leaves the loop at the writer's first refusal, which stops the workers.
  struct Refused {};
  // Scans encoded and not yet written, at most.
  const size_t window = static_cast<size_t>(workers) * 16;
  try {
    run_ordered_work(
        selected.size(), workers + 1, window,
        [&](size_t i, int) {
          const Scan& scan = run.scan(selected[i]);
          texts[i] = MzxmlWriter::encode_peaks(scan.peaks.data(), scan.peaks.size(), scan.header.precision);
        },
        [&](size_t i) {
          const Scan& scan = run.scan(selected[i]);
          ScanHeader header = scan.header;
          header.num = static_cast<uint32_t>(i + 1);
          header.precursorScanNum = parent_nums[i];
          if (!writer.write_scan(header, scan.peaks.data(), scan.peaks.size(), texts[i])) throw Refused{};
          std::string().swap(texts[i]);
        });
  } catch (const Refused&) {
    return false;
  }
  return true;
}

}  // namespace

std::vector<int> tandem_filter(SearchContext& search, MsRun& run, const std::string& output_base, int threads,
                               std::vector<Ms2Decision>* decisions) {
  const Settings& s = settings();
  const int per_message = s.PatternMatching.iScansPerMessage;
  // The search takes only the charges a match record can hold; others
  // would find nothing, so they are not tried.
  const int charge_low = std::max(s.PatternMatching.iMinimumCharge, 1);
  const int charge_high = std::min(s.PatternMatching.iMaximumCharge, PatternMatch::kMaxCharge);

  // A run read from mzML gets its filtered file in mzML.
  const std::string filtered_name = output_base + (run.from_mzml() ? "_filtered.mzML" : "_filtered.mzxml");
  const char* const format = run.from_mzml() ? "mzml" : "mzxml";
  const std::string log_name = output_base + "_filter_log.txt";
  const std::string pass_log_name = output_base + "_filter_log2.txt";

  run.software.push_back(SoftwareRecord{"processing", "quarnel", "2"});

  std::string log = format_text("file contains %d total scans\n", run.scan_total());
  std::string pass_log;

  // The latest scan of level 1, 0 when there is none. Only the level-1
  // entry of the per-level table of latest scans is ever read: a level-0
  // scan cuts the table below level 1 (the entry reads 0 afterwards) and no
  // other level touches that entry, so this one number is the whole table.
  int latest_ms1 = 0;
  std::vector<int> selected;  // scan numbers to write, ascending
  // Scan k's number in the filtered file, 0 while it is not to be written.
  std::vector<int> written_as(static_cast<size_t>(run.scan_total()) + 1, 0);
  int ms2_count = 0;
  uint32_t highest_level = 0;
  bool last_verdict = false;
  int cached_parent = 0;
  std::vector<PatternMatch> parent_matches;
  const std::vector<PatternMatch> no_matches;
  // With threads, every parent is searched ahead of the walk, side by side,
  // unless a search could print or stop the run: then each is searched when
  // the walk meets it, so that the console shows what it always did.
  const std::vector<int> parents = threads > 1 ? parent_order(run) : std::vector<int>();
  const bool ahead = threads > 1 && !parents.empty() && !parent_search_may_report(search, run, parents);
  std::vector<std::vector<PatternMatch>> searched;
  if (ahead) search_parents(search, run, parents, threads, searched);
  // With the parents' matches known, the MS2 scans are scored side by side
  // too; the walk then takes each score and its lines in order.
  const ScoredScans scored = ahead ? score_ahead(run, searched, threads) : ScoredScans();
  size_t next_scored = 0;
  size_t next_parent = 0;

  const int n_scans = run.scan_total();
  for (int k = 1; k <= n_scans; ++k) {
    const Scan& scan = run.scan(k);
    if (per_message > 0 && k % per_message == 0) print_progress(format_text("%d\n", k));
    const uint32_t level = scan.header.msLevel;
    if (level > highest_level) highest_level = level;
    bool keep = level == 1;

    if (level == 2) {
      ++ms2_count;
      const int parent = latest_ms1;
      if (parent != 0 && parent != cached_parent) {
        cached_parent = parent;
        parent_matches.clear();
        const Scan& parent_scan = run.scan(parent);
        if (ahead) {
          parent_matches.swap(searched[next_parent]);
          std::vector<PatternMatch>().swap(searched[next_parent++]);
        } else {
          const int num = static_cast<int>(parent_scan.header.num);
          for (int charge = charge_low; charge <= charge_high; ++charge)
            find_matches(search, parent_matches, run, parent_scan.peaks, charge, num, num);
        }
        log += parent_matches_text(parent_scan.header.num, parent_matches);
      }
      log += format_text("scan #%d contains MS2 data corresponding to MS1 data in scan #%d (mz=%.2f, z=%d)\n", k,
                         parent, scan.header.precursorMz, scan.header.precursorCharge);
      if (scan.peaks.empty()) log += "  scan contains no data\n";
      // A scan without a level-1 parent is scored on its fragments alone.
      Ms2Score score;
      if (ahead) {
        log += scored.lines[next_scored];
        score = scored.scores[next_scored++];
      } else {
        score = score_ms2_scan(scan, parent != 0 ? parent_matches : no_matches, log);
      }
      last_verdict = score.pass;
      if (decisions != nullptr) decisions->push_back({k, parent, score.total, score.pass});
      // A passing scan without peaks is not written, so it is not announced:
      // the numbers in the logs are always those of the filtered file.
      if (score.pass && !scan.peaks.empty()) {
        const size_t n = selected.size() + 1;
        log += format_text("  written to filtered %s as scan #%d\n", format, n);
        pass_log += format_text("MS2 scan #%d -> #%d -- score (match:%.0f + tags:%.0f = total:%.0f)\n", k, n,
                                score.match_points, score.tag_points, score.total);
        keep = true;
      }
    } else if (level > 2 && scan.header.precursorScan == 0) {
      keep = last_verdict;  // deeper scans follow the most recent MS2 scan
    } else if (level > 2) {
      // The file names the scan this one's precursor was isolated in: that
      // scan's fate decides, not the nearest MS2 scan's (methods that
      // interleave MS2 and MS3 scans isolate from older MS2 scans), so that
      // the filtered file never holds a scan without its precursor.
      const int32_t precursor = scan.header.precursorScan;
      if (precursor < 1 || precursor >= k) {
        log += format_text("scan #%d contains MS%d data whose precursor scan is not among the scans before it "
                           "(mz=%.2f, z=%d)\n",
                           k, level, scan.header.precursorMz, scan.header.precursorCharge);
      } else {
        log += format_text("scan #%d contains MS%d data corresponding to MS%d data in scan #%d (mz=%.2f, z=%d)\n", k,
                           level, run.scan(precursor).header.msLevel, precursor, scan.header.precursorMz,
                           scan.header.precursorCharge);
        if (scan.peaks.empty()) log += "  scan contains no data\n";
        const int precursor_as = written_as[static_cast<size_t>(precursor)];
        if (precursor_as != 0 && !scan.peaks.empty()) {
          const size_t n = selected.size() + 1;
          log += format_text("  written to filtered %s as scan #%d\n", format, n);
          pass_log += format_text("MS%d scan #%d -> #%d -- precursor scan #%d -> #%d\n", level, k, n, precursor,
                                  precursor_as);
          keep = true;
        }
      }
    }

    if (level == 0) latest_ms1 = 0;
    if (level == 1) latest_ms1 = k;
    if (keep && !scan.peaks.empty()) {
      selected.push_back(k);
      written_as[static_cast<size_t>(k)] = static_cast<int>(selected.size());
    }
  }

  run.scanCount = static_cast<uint32_t>(selected.size());
  if (selected.empty() && !run.from_mzml()) {
    // Every mzXML schema requires at least one scan in msRun (and a
    // positive scanCount): no valid file holds none.
    print_error_text(
        "** warning: the filter kept no scan, so no filtered mzxml file was written: an mzXML file must hold at "
        "least one scan **\n");
  } else if (run.from_mzml()) {
    std::string cause;
    if (!write_filtered_mzml(run, selected, filtered_name, cause))
      VEXILOR_FATAL("failed to write file named [%s]: %s", filtered_name, cause);
  } else {
    // Each kept scan's parent by its number in the filtered file, 0 when
    // the parent is not kept (the input's own numbers name other scans
    // there).
    const std::vector<int> parent_of = parent_scans(run);
    std::vector<uint32_t> parent_nums(selected.size(), 0);
    for (size_t i = 0; i < selected.size(); ++i) {
      const int parent = parent_of[static_cast<size_t>(selected[i])];
      parent_nums[i] = static_cast<uint32_t>(written_as[static_cast<size_t>(parent)]);
    }
    MzxmlWriter writer;
    if (!writer.open(filtered_name) || !writer.write_header(run))
      VEXILOR_FATAL("failed to write file named [%s]: %s", filtered_name, writer.error());
    if (threads > 1 && selected.size() > 1) {
      // The Base64 text is most of the file's bytes and of its writing time.
      if (!write_encoded_ahead(writer, run, selected, parent_nums, threads - 1))
        VEXILOR_FATAL("failed to write file named [%s]: %s", filtered_name, writer.error());
    } else {
      for (size_t i = 0; i < selected.size(); ++i) {
        const Scan& scan = run.scan(selected[i]);
        ScanHeader header = scan.header;
        header.num = static_cast<uint32_t>(i + 1);
        header.precursorScanNum = parent_nums[i];
        if (!writer.write_scan(header, scan.peaks.data(), scan.peaks.size()))
          VEXILOR_FATAL("failed to write file named [%s]: %s", filtered_name, writer.error());
      }
    }
    if (!writer.finish()) VEXILOR_FATAL("failed to write file named [%s]: %s", filtered_name, writer.error());
  }
  log += format_text("%d scans contained MS2 data\n", ms2_count);
  log += format_text("highest MS level found was %d\n", highest_level);

  if (ms2_count == 0) print_text("no MS2 data found\n");

  write_output_file(log_name, log);
  write_output_file(pass_log_name, pass_log);
  return selected;
}

}  // namespace vexilor
