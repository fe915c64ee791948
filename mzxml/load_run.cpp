#include "mzxml/load_run.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "common/console.h"
#include "common/format.h"
#include "common/ordered_work.h"
#include "mzxml/mzxml_reader.h"

namespace vexilor {

namespace {

constexpr char kReconvert[] = "re-convert it with msconvert --mzXML";
constexpr char kTruncated[] = "the file is truncated (it does not end with </mzXML>); copy or convert it again";
constexpr char kRebuiltWarning[] =
    "** warning: the scan index is missing or out of date; it was rebuilt by reading the whole file **\n";
constexpr char kCutWarning[] =
    "** warning: the file ends before its index and closing tags; every scan was read, but the copy may be "
    "incomplete **\n";

// m/z order with NaN after every number, so that a damaged value cannot
// break the ordering the search relies on.
bool mz_before(const Peak& a, const Peak& b) { return !std::isnan(a.mz) && (std::isnan(b.mz) || a.mz < b.mz); }

bool peaks_in_order(const std::vector<Peak>& peaks) {
  for (size_t i = 1; i < peaks.size(); ++i)
    if (mz_before(peaks[i], peaks[i - 1])) return false;
  return true;
}

enum class Outcome { kLoaded, kStaleIndex, kFailed };

// One scan on its way into the run: what reading its header and its peak
// text gave, then what decoding gave.
struct ScanSlot {
  uint32_t id = 0;
  Scan scan;
  std::string warnings;  // those of its header, written before those of its peaks
  Outcome stop = Outcome::kLoaded;  // not kLoaded: the load ends at this scan
  MzxmlReader::PeakText text;
  bool decode = false;  // text to decode
  size_t values = 0;
  bool ascending = true;
  std::string error;  // a peak text that cannot be read or decoded
  std::exception_ptr failure;  // anything else thrown while decoding
};

// The scans the reader's index lists, read into run in index order; the
// loading warnings appended to warnings. With trust_index false every
// entry is known to point at its scan's start tag (a rebuilt index);
// otherwise an entry that does not (position 0, no scan start after it,
// not at the tag, or a scan another entry already led to) gives
// kStaleIndex, and the caller rebuilds the index and starts again.
// Headers and peak text are read in turn (start), peaks decoded (decode,
// on other threads when there are workers), and each scan is taken into
// the run in order (finish), so the run, the warnings and the error are
// the same however the decoding is shared out.
class ScanLoader {
 public:
  ScanLoader(MzxmlReader& reader, bool trust_index, MsRun& run, std::string& warnings, std::string& error)
      : reader_(reader), trust_index_(trust_index), run_(run), warnings_(warnings), error_(error) {}

  // Reads the header and the peak text of the scan of entry id, the k-th
  // (from 1) to load.
  void start(uint32_t id, int64_t k, ScanSlot& slot) {
    slot.id = id;
    if (id != k && !schema_warned_) {
      slot.warnings +=
          "** warning: scan numbers did not obey expected schema; scan numbers in output may not match those "
          "from the input file **\n";
      schema_warned_ = true;
    }
    // A failed header read with a scan start tag found (no peaks element
    // after it) still leaves that scan's attributes; none is found after
    // position 0 either.
    if (!reader_.read_scan_header(id) && !reader_.scan_start_found()) {
      if (trust_index_) {
        slot.stop = Outcome::kStaleIndex;
        return;
      }
      slot.error = format_text("scan #%d cannot be read (its start tag is longer than the reader holds)", id);
      slot.stop = Outcome::kFailed;
      return;
    }
    // Index entries leading to a scan already loaded would load its peaks
    // once more each: a few bytes of index could fill any memory.
    if (trust_index_ &&
        (!reader_.index_points_at_scan() || !scan_starts_.insert(reader_.scan_start_position()).second)) {
      slot.stop = Outcome::kStaleIndex;
      return;
    }
    slot.scan.header = reader_.current_header();
    const double t = slot.scan.header.retentionTime;
    if (previous_time_ >= t && !time_warned_) {
      slot.warnings +=
          "** warning: scan retention times were not strictly increasing - this may cause unexpected behavior "
          "and/or crashes **\n";
      time_warned_ = true;
    }
    previous_time_ = t;
    // A gap lies between two MS1 scans: the first one's time is none.
    if (slot.scan.header.msLevel == 1) {
      if (seen_ms1_) largest_ms1_gap_ = std::max(largest_ms1_gap_, t - last_ms1_time_);
      seen_ms1_ = true;
      last_ms1_time_ = t;
    }
    if (slot.scan.header.peaksCount == 0) return;
    try {
      reader_.read_peak_text(id, slot.text);
      slot.decode = true;
    } catch (const MzxmlFormatError& e) {
      slot.error = e.what();
      slot.stop = Outcome::kFailed;
    }
  }

  static void decode(ScanSlot& slot, MzxmlReader::DecodeScratch& scratch, size_t memory_limit) {
    if (!slot.decode) return;
    try {
      slot.values = MzxmlReader::decode_peak_text(slot.text, slot.scan.peaks, slot.ascending,
                                                  slot.scan.header.precision, scratch, memory_limit);
    } catch (const MzxmlFormatError& e) {
      slot.error = e.what();
      slot.stop = Outcome::kFailed;
    } catch (...) {
      slot.failure = std::current_exception();
    }
  }

  // Makes slot a new one, keeping the room its peak text had unless that
  // is large (a window of slots must not each hold a huge scan's room).
  static void reset(ScanSlot& slot) {
    std::string room;
    room.swap(slot.text.text);
    slot = ScanSlot();
    if (room.capacity() > (size_t{1} << 20)) return;
    room.clear();
    slot.text.text.swap(room);
  }

  // Takes the scan into the run; kLoaded, or how the load ends here.
  Outcome finish(ScanSlot& slot) {
    if (slot.failure) std::rethrow_exception(slot.failure);
    warnings_ += slot.warnings;
    if (slot.stop != Outcome::kLoaded) {
      error_ = slot.error;
      if (error_.compare(0, 11, "unsupported") == 0) error_ += std::string("; ") + kReconvert;
      return slot.stop;
    }
    Scan& scan = slot.scan;
    const uint32_t id = slot.id;
    const uint32_t announced = scan.header.peaksCount;
    // Twice the announced count in 64 bits: no wrap for counts above 2^31.
    if (slot.values != 2 * uint64_t{announced})
      warnings_ += format_text("peak counts don't match for scan #%d\n\t%.1f != %d\n", id,
                               static_cast<double>(slot.values) / 2, announced);
    const uint64_t pairs = scan.peaks.size();
    if (pairs != announced)
      warnings_ += format_text("peak counts don't match(2) for scan #%d\n\t%d != %d\n", id, pairs, announced);
    // The search needs ascending m/z; a damaged file need not end the run.
    // The check while decoding clears ordered scans (a NaN fails it, so
    // those get the full test).
    if (!slot.ascending && !peaks_in_order(scan.peaks)) {
      std::stable_sort(scan.peaks.begin(), scan.peaks.end(), mz_before);
      if (!order_warned_)
        warnings_ += format_text("** warning: the peaks of scan #%d were not in m/z order; they were sorted **\n",
                                 scan.header.num);
      order_warned_ = true;
    }
    total_peaks_ += static_cast<int64_t>(pairs);
    run_.scans.push_back(std::move(scan));
    return Outcome::kLoaded;
  }

  // After the last scan.
  void end() {
    if (largest_ms1_gap_ > 12.0)
      warnings_ += format_text(
          "** warning: MS1 scans had delays of up to %.1f seconds seconds between them, significantly degrading the "
          "performance of pattern detection using them **\n",
          largest_ms1_gap_);
    run_.totalPeaks = total_peaks_;
  }

 private:
  MzxmlReader& reader_;
  const bool trust_index_;
  MsRun& run_;
  std::string& warnings_;
  std::string& error_;
  bool schema_warned_ = false;
  bool time_warned_ = false;
  bool order_warned_ = false;
  bool seen_ms1_ = false;
  double previous_time_ = 0;
  double last_ms1_time_ = 0;
  double largest_ms1_gap_ = 0;
  int64_t total_peaks_ = 0;
  std::unordered_set<int64_t> scan_starts_;
};

Outcome load_scans(MzxmlReader& reader, bool trust_index, MsRun& run, std::string& warnings, std::string& error,
                   int threads) {
  ScanLoader loader(reader, trust_index, run, warnings, error);
  const std::vector<uint32_t>& order = reader.scan_order();
  run.scans.reserve(order.size());
  const size_t total = order.size();
  if (threads <= 1) {
    MzxmlReader::DecodeScratch scratch;
    ScanSlot slot;
    for (size_t i = 0; i < total; ++i) {
      ScanLoader::reset(slot);
      loader.start(order[i], static_cast<int64_t>(i) + 1, slot);
      if (slot.stop == Outcome::kLoaded) ScanLoader::decode(slot, scratch, reader.memory_limit());
      const Outcome outcome = loader.finish(slot);
      if (outcome != Outcome::kLoaded) return outcome;
    }
    loader.end();
    return Outcome::kLoaded;
  }

  // The calling thread reads a bounded window ahead and takes the scans in
  // order; the workers decode the peak text of long scans (short ones cost
  // less to decode than to hand over). A worker is woken for every few
  // scans queued, not for each (a wake-up costs about as much as reading a
  // scan), and the calling thread decodes a scan itself when it needs one
  // that no worker has taken yet.
  constexpr size_t kHandOver = 16 * 1024;  // bytes of peak text
  constexpr size_t kWakeEvery = 4;         // scans queued
  const size_t window = static_cast<size_t>(threads) * 16;
  // Peak text read ahead, at most (and one scan beyond): scans of huge
  // peak lists must not fill the memory a window of them would take.
  constexpr size_t kReadAhead = size_t{64} << 20;
  constexpr size_t kNotHandedOver = SIZE_MAX;
  const size_t memory_limit = reader.memory_limit();
  std::vector<ScanSlot> slots(window);  // scan i in slots[i % window]
  // The scans handed over are the ordered work's items: item k is the
  // scan item_scan[k % window], and scan i's item is slot_item[i % window]
  // (at most a window of scans is read and not taken, so neither wraps
  // onto a scan still in use).
  std::vector<size_t> item_scan(window), slot_item(window, kNotHandedOver);
  std::vector<MzxmlReader::DecodeScratch> scratch(static_cast<size_t>(threads));
  OrderedWork::Plan plan;
  plan.workers = threads - 1;
  plan.wake_every = kWakeEvery;
  OrderedWork decoding(plan, [&](size_t k, int worker) {
    ScanLoader::decode(slots[item_scan[k % window] % window], scratch[static_cast<size_t>(worker)], memory_limit);
  });
  Outcome outcome = Outcome::kLoaded;
  size_t items = 0;
  size_t read = 0;   // scans started; those below `taken` are in the run
  size_t ahead = 0;  // bytes of peak text of the scans started and not taken
  bool read_stopped = false;
  for (size_t taken = 0; taken < total && outcome == Outcome::kLoaded;) {
    if (!read_stopped && read < total && read < taken + window && (ahead < kReadAhead || read == taken)) {
      ScanSlot& slot = slots[read % window];
      ScanLoader::reset(slot);
      loader.start(order[read], static_cast<int64_t>(read) + 1, slot);
      read_stopped = slot.stop != Outcome::kLoaded;
      ahead += slot.text.text.size();
      slot_item[read % window] = kNotHandedOver;
      if (slot.decode && slot.text.text.size() >= kHandOver) {
        item_scan[items % window] = read;
        slot_item[read % window] = items;
        decoding.offer(++items);
      } else {
        ScanLoader::decode(slot, scratch[0], memory_limit);
      }
      ++read;
      continue;
    }
    if (slot_item[taken % window] != kNotHandedOver) decoding.take(slot_item[taken % window]);
    ahead -= slots[taken % window].text.text.size();
    outcome = loader.finish(slots[taken % window]);
    ++taken;
  }
  decoding.finish();
  if (outcome == Outcome::kLoaded) loader.end();
  return outcome;
}

// Each scan's precursorScanNum as the number of the scan it names: the
// latest scan before it with that num (a damaged file may repeat nums).
void link_precursor_scans(MsRun& run) {
  std::unordered_map<uint32_t, int32_t> latest;  // num -> the latest scan so far that has it
  for (int k = 1; k <= run.scan_total(); ++k) {
    ScanHeader& h = run.scan(k).header;
    if (h.precursorScanNum != 0) {
      const auto it = latest.find(h.precursorScanNum);
      h.precursorScan = it != latest.end() ? it->second : kPrecursorScanAbsent;
    }
    latest[h.num] = k;
  }
}

}  // namespace

std::unique_ptr<MsRun> load_run(const std::string& file_name, std::string& error, int threads) {
  error.clear();
  MzxmlReader reader;
  // A read error ends the reader's loops as the end of the file does: its
  // text is the cause whatever the structure then looked like.
  auto refuse = [&](const std::string& cause) -> std::unique_ptr<MsRun> {
    error = reader.io_error().empty() ? cause : reader.io_error();
    return nullptr;
  };
  auto structure_fault = [&](const std::string& cause) { return refuse(reader.ends_document() ? cause : kTruncated); };
  if (!reader.open(file_name)) return refuse("cannot be opened");
  if (reader.file_size() == 0) return refuse("the file is empty");
  // An index is used when it is found where the file says, lists at least
  // one scan and names each once; entries that do not lead to their scans
  // show up while loading.
  const bool index_read = reader.read_index_offset() && reader.index_offset() > 0 && reader.read_index();
  const bool index_empty = index_read && reader.scan_order().empty();
  bool rebuild = !index_read || index_empty || reader.index_repeats_ids();
  if (!reader.read_run_header()) {
    if (!reader.run_start_found()) return refuse("not an mzXML file (no msRun element)");
    return structure_fault(std::string("no msInstrument element after msRun; ") + kReconvert);
  }
  if (!reader.read_instrument()) return structure_fault("the msInstrument element has no end tag");
  reader.read_parent_files();

  for (;;) {
    bool rebuilt = false;
    bool cut = false;
    if (rebuild) {
      cut = !reader.ends_document();
      if (!reader.rebuild_index()) return refuse("the file cannot be read");
      // A copy interrupted after a whole scan holds every scan it had
      // until then; one cut inside a scan, or holding fewer scans than its
      // msRun announces, lost scans and is not analysed as if whole.
      if (cut && (!reader.every_scan_closed() || reader.scan_order().empty() ||
                  reader.scan_count() > reader.scan_order().size()))
        return refuse(kTruncated);
      rebuilt = true;
    }
    auto run = std::make_unique<MsRun>();
    run->scanCount = reader.scan_count();
    run->startTime = reader.start_time();
    run->endTime = reader.end_time();
    run->instrument = reader.instrument();
    run->parentFiles = reader.parent_files();
    // Printed when the load ends, so that an attempt abandoned for a stale
    // index leaves no warnings behind.
    std::string warnings;
    const Outcome outcome = load_scans(reader, !rebuilt, *run, warnings, error, threads);
    if (outcome == Outcome::kStaleIndex) {
      rebuild = true;
      continue;
    }
    // An index that was right to list no scans needs no warning.
    if (cut)
      warnings.insert(0, std::string(kRebuiltWarning) + kCutWarning);
    else if (rebuilt && !(index_empty && run->scans.empty()))
      warnings.insert(0, kRebuiltWarning);
    if (!warnings.empty()) print_error_text(warnings);
    if (outcome == Outcome::kFailed) return refuse(error);
    run->sha1 = reader.read_sha1();
    link_precursor_scans(*run);
    return run;
  }
}

std::unique_ptr<MsRun> load_run(const std::string& file_name, std::string& error) {
  return load_run(file_name, error, 1);
}

std::unique_ptr<MsRun> load_run(const std::string& file_name) {
  std::string error;
  return load_run(file_name, error, 1);
}

}  // namespace vexilor
