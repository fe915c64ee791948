#include "exports/mgf.h"

#include <charconv>

#include "exports/chunked_text.h"

namespace vexilor {

namespace {

// Room for any double in fixed notation: 309 digits before the point of the
// largest, 1074 after it for the smallest subnormal, a sign and a point.
constexpr size_t kMaxNumberText = 1100;

template <typename Value>
void append_fixed(std::string& out, Value value) {
  char text[kMaxNumberText];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  out.append(text, result.ptr);
}

// One header value per line: a line break in an id would end it early.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

void append_block(std::string& out, const MsRun& run, const KeptMs2& kept) {
  const Scan& scan = run.scan(kept.scan);
  const ScanHeader& h = scan.header;
  out += "BEGIN IONS\nTITLE=";
  out += one_line(native_id(run, kept.scan));
  out += '\n';
  if (kept.rank > 0) out += "FEATURE_ID=" + std::to_string(kept.rank) + "\n";
  char pepmass[64];
  std::snprintf(pepmass, sizeof pepmass, "%.6f", h.precursorMz);
  out += std::string("PEPMASS=") + pepmass + "\n";
  if (h.precursorCharge > 0)
    out += "CHARGE=" + std::to_string(h.precursorCharge) + (h.polarity == "-" ? "-\n" : "+\n");
  out += "RTINSECONDS=";
  append_fixed(out, h.retentionTime);
  out += "\nSCANS=" + std::to_string(h.num) + "\nMSLEVEL=2\n";
  for (const Peak& p : scan.peaks) {
    out += peak_value_text(p.mz, h.precision);
    out += ' ';
    out += peak_value_text(p.intensity, h.precision);
    out += '\n';
  }
  out += "END IONS\n\n";
}

}  // namespace

std::string native_id(const MsRun& run, int k) {
  if (run.from_mzml() && k >= 1 && static_cast<size_t>(k) <= run.mzml.spectrumIds.size())
    return run.mzml.spectrumIds[static_cast<size_t>(k) - 1];
  return "scan=" + std::to_string(run.scan(k).header.num);
}

std::string peak_value_text(double value, uint32_t precision) {
  std::string text;
  const auto narrow = static_cast<float>(value);
  if (precision == 32 || (precision == 0 && static_cast<double>(narrow) == value)) {
    append_fixed(text, narrow);
  } else {
    append_fixed(text, value);
  }
  return text;
}

bool write_mgf(const std::string& path, const MsRun& run, const std::vector<KeptMs2>& scans, std::string& error) {
  ChunkedText out(path);
  for (const KeptMs2& kept : scans) {
    append_block(out.text(), run, kept);
    out.piece();
  }
  return out.finish(error);
}

}  // namespace vexilor
