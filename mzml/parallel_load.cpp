#include "mzml/parallel_load.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "common/console.h"
#include "mzml/xml_tags.h"

namespace vexilor {

// Feeds the skeleton up to the spectrum list's start tag, found in the
// bytes and confirmed by expat, as binary tags are. The list's tag name
// gives the prefix its spectra carry.
bool ParallelLoad::find_spectrum_list(MzmlParser& skeleton, size_t& at, std::string& prefix) {
  const char* data = file_.data();
  const size_t size = file_.size();
  size_t fed = 0;
  for (size_t from = 0;;) {
    const char* hit = static_cast<const char*>(memmem(data + from, size - from, "spectrumList", 12));
    if (hit == nullptr) return false;
    const size_t name = static_cast<size_t>(hit - data);
    from = name + 1;
    size_t lt = name;
    while (lt > fed && data[lt - 1] != '<' && data[lt - 1] != '>' && !is_space(data[lt - 1])) --lt;
    if (lt == fed || data[lt - 1] != '<' || !name_at(data, size, name, "spectrumList")) continue;
    if (lt != name && data[name - 1] != ':') continue;
    const size_t end = xml_tag_end(data, size, name);
    if (end == 0) return false;
    if (!skeleton.feed_bytes(data + fed, end - fed)) return false;
    fed = end;
    from = end;
    if (skeleton.spectrum_list_tag_end() == end) {
      if (data[end - 2] == '/') return false;  // an empty list: nothing to share out
      prefix.assign(data + lt, name - lt);
      at = end;
      return true;
    }
    if (skeleton.spectrum_list_tag_end() != UINT64_MAX) return false;
  }
}


// The end of the spectrum element starting at `at`; 0 when the bytes do not
// show it with certainty, or not within the longest spectrum read by threads.
size_t ParallelLoad::spectrum_end(size_t at, const std::string& prefix) const {
  const char* data = file_.data();
  const size_t size = static_cast<size_t>(std::min<uint64_t>(file_.size(), at + longest_spectrum_));
  const size_t open_end = xml_tag_end(data, size, at);
  if (open_end == 0) return 0;
  if (data[open_end - 2] == '/') return open_end;
  for (size_t i = open_end;;) {
    // Base64 holds no '<': the search passes over the arrays at once, a
    // mebibyte at a time, handing back what it passed over (a long array's
    // pages would otherwise all stay in the process until the chunk is read).
    constexpr size_t kStep = 1 << 20;
    const char* lt = nullptr;
    for (size_t from = i; lt == nullptr && from < size; from += kStep) {
      const size_t to = std::min(size, from + kStep);
      lt = static_cast<const char*>(std::memchr(data + from, '<', to - from));
      if (lt == nullptr && to - i >= 2 * kStep) file_.release(from, to);
    }
    if (lt == nullptr) return 0;
    i = static_cast<size_t>(lt - data) + 1;
    if (i >= size) return 0;
    const char c = data[i];
    if (c == '!' || c == '?') return 0;  // a comment, CDATA or instruction could hide tags
    if (c == '/') {
      if (!prefixed_name_at(data, size, i + 1, prefix, "spectrum")) continue;
      size_t j = i + 1 + prefix.size() + 8;
      while (j < size && is_space(data[j])) ++j;
      return j < size && data[j] == '>' ? j + 1 : 0;
    }
    if (prefixed_name_at(data, size, i, prefix, "spectrum")) return 0;
  }
}

void ParallelLoad::publish(std::unique_ptr<Chunk> chunk) {
  chunks_[found_] = std::move(chunk);
  reading_->offer(++found_);
}

// Finds the spectra from `at`, just past the list's start tag, to the
// list's end tag, where `at` is left, and hands them out in chunks.
bool ParallelLoad::scan_spectra(size_t& at, const std::string& prefix) {
  const char* data = file_.data();
  const size_t size = file_.size();
  constexpr uint64_t kReleaseStep = 1 << 20;
  uint64_t released = at;
  std::unique_ptr<Chunk> chunk;
  int scans = 0;
  for (;;) {
    while (at < size && is_space(data[at])) ++at;
    if (at + 1 >= size || data[at] != '<') return false;
    if (data[at + 1] == '/') {
      if (!prefixed_name_at(data, size, at + 2, prefix, "spectrumList")) return false;
      break;
    }
    if (!prefixed_name_at(data, size, at + 1, prefix, "spectrum") || scans == std::numeric_limits<int>::max())
      return false;
    const size_t end = spectrum_end(at, prefix);
    if (end == 0) return false;
    if (chunk == nullptr) {
      chunk = std::make_unique<Chunk>();
      chunk->begin = at;
      chunk->first_scan = scans;
    }
    chunk->end = end;
    ++chunk->spectra;
    ++scans;
    if (chunk->end - chunk->begin >= chunk_bytes_) publish(std::move(chunk));
    at = end;
    if (at - released >= kReleaseStep) {
      file_.release(released, at);
      released = at;
    }
  }
  if (chunk != nullptr) publish(std::move(chunk));
  return true;
}

void ParallelLoad::read(Chunk& chunk, const Groups& groups) {
  if (!failed_.load()) {  // else the serial parse reads the file again
    MzmlParser parser(path_, chunk.run, array_limit_);
    chunk.ok = parser.parse_chunk(file_.data(), chunk.begin, chunk.end, chunk.first_scan, groups) &&
               chunk.run.scan_total() == chunk.spectra;
    chunk.unsorted = std::move(parser.unsorted());
    chunk.ids = std::move(parser.spectrum_ids());
    if (!chunk.ok) failed_.store(true);
    file_.release(chunk.begin, chunk.end);
  }
}

// Once all chunks are found: takes their scans into the run in order as
// they are read, reading chunks too while any is left, so that the chunks'
// scans and the run's do not all exist at once. The warnings are held until
// all is read: a load that fails is made again, and warns then.
bool ParallelLoad::join() {
  size_t total = 0;
  for (size_t k = 0; k < found_; ++k) total += static_cast<size_t>(chunks_[k]->spectra);
  run_.scans.reserve(total);
  run_.mzml.spectra.reserve(total);
  std::string warnings;
  LoadChecks checks;
  checks.held = &warnings;
  for (size_t k = 0; k < found_; ++k) {
    reading_->take(k);
    if (failed_.load()) return false;
    const std::unique_ptr<Chunk>& chunk = chunks_[k];
    for (size_t i = 0; i < chunk->run.scans.size(); ++i) {
      Scan& scan = chunk->run.scans[i];
      checks.check(scan.header, run_.scan_total() + 1, chunk->unsorted[i] != 0);
      run_.scans.push_back(std::move(scan));
    }
    run_.mzml.spectra.insert(run_.mzml.spectra.end(), chunk->run.mzml.spectra.begin(),
                             chunk->run.mzml.spectra.end());
    run_.totalPeaks += chunk->run.totalPeaks;
    chunk->run = MsRun{};
    std::move(chunk->ids.ids.begin(), chunk->ids.ids.end(), std::back_inserter(spectrum_ids_.ids));
    std::move(chunk->ids.precursors.begin(), chunk->ids.precursors.end(),
              std::back_inserter(spectrum_ids_.precursors));
    chunk->ids = SpectrumIds{};
  }
  checks.held = nullptr;
  print_error_text(warnings);
  checks.finish();
  return true;
}

bool ParallelLoad::load() {
  MzmlParser skeleton(path_, run_, array_limit_);
  skeleton.defer_checks();  // it reads no spectra unless the serial parse must
  size_t at = 0;
  std::string prefix;
  if (!skeleton.start() || !find_spectrum_list(skeleton, at, prefix) || !skeleton.plain_document() ||
      run_.scan_total() != 0)
    return false;
  const size_t list_content = at;
  // A copy: the skeleton goes on reading while the workers use them.
  groups_ = skeleton.groups();

  // This thread scans, reads the rest of the document, then works too,
  // on any chunk left while it waits for the one it joins next. No more
  // threads than chunks the file could make.
  const uint64_t most_chunks = file_.size() / chunk_bytes_ + 1;
  chunks_.resize(static_cast<size_t>(most_chunks));
  OrderedWork::Plan plan;
  plan.workers = static_cast<int>(std::min<uint64_t>(threads_, most_chunks) - 1);
  plan.help = true;
  reading_ = std::make_unique<OrderedWork>(plan, [this](size_t k, int) { read(*chunks_[k], groups_); });
  bool ok = scan_spectra(at, prefix);
  if (!ok) failed_.store(true);
  if (ok && !failed_.load()) {
    skeleton.skip_bytes(at - list_content);
    constexpr size_t kStep = 1 << 20;
    for (size_t from = at; ok && from < file_.size(); from += kStep) {
      const size_t to = std::min(file_.size(), from + kStep);
      ok = skeleton.feed_bytes(file_.data() + from, to - from);
      file_.release(from, to);
    }
    std::string error;
    ok = ok && skeleton.finish(error) && !skeleton.cut() && run_.scan_total() == 0;
    if (!ok) failed_.store(true);
  }
  const bool joined = !failed_.load() && join();
  // Any chunk left is passed over; what a worker threw reaches the caller.
  failed_.store(true);
  reading_->finish();
  return joined;
}

}  // namespace vexilor
