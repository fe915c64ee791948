#include "testsupport/generator.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "common/fatal.h"
#include "common/splitmix64.h"
#include "run/codecs.h"

namespace vexilor {

namespace {

// Shortest text that reads back as the same double, in the given notation:
// fixed for m/z values and times (their patterns take no exponent),
// scientific for intensities, as converters write them.
std::string number_text(double v, std::chars_format format) {
  char buf[400];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, format);
  if (result.ec != std::errc()) return "0";
  return std::string(buf, result.ptr);
}
std::string fixed(double v) { return number_text(v, std::chars_format::fixed); }
std::string scientific(double v) { return number_text(v, std::chars_format::scientific); }
std::string duration(double seconds) { return "PT" + fixed(seconds) + "S"; }
// Converters write energies with one decimal at least ("35.0").
std::string energy(double v) {
  std::string text = fixed(v);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

struct Attribute {
  std::string name;
  std::string value;
};

std::vector<Attribute> scan_attributes(const Scan& scan, const GeneratorOptions& options) {
  const ScanHeader& h = scan.header;
  std::vector<Attribute> a;
  a.push_back({"num", std::to_string(h.num)});
  if (!h.scanType.empty()) a.push_back({"scanType", h.scanType});
  a.push_back({"centroided", "1"});
  a.push_back({"msLevel", std::to_string(h.msLevel)});
  a.push_back({"peaksCount", std::to_string(scan.peaks.size())});
  if (!h.polarity.empty()) a.push_back({"polarity", h.polarity});
  a.push_back({"retentionTime", duration(h.retentionTime)});
  if (h.collisionEnergy != 0) a.push_back({"collisionEnergy", energy(h.collisionEnergy)});
  if (h.ionisationEnergy != 0) a.push_back({"ionisationEnergy", energy(h.ionisationEnergy)});
  a.push_back({"lowMz", fixed(h.lowMz)});
  a.push_back({"highMz", fixed(h.highMz)});
  a.push_back({"basePeakMz", fixed(h.basePeakMz)});
  a.push_back({"basePeakIntensity", scientific(h.basePeakIntensity)});
  a.push_back({"totIonCurrent", scientific(h.totIonCurrent)});
  for (const auto& [name, text] : options.attribute_text) {
    // Structured bindings cannot be captured in C++17 (clang refuses it).
    const std::string& wanted = name;
    auto it = std::find_if(a.begin(), a.end(), [&](const Attribute& x) { return x.name == wanted; });
    if (it != a.end())
      it->value = text;
    else
      a.push_back({name, text});
  }
  return a;
}

std::string precursor_element(const ScanHeader& h, int parent_num) {
  std::string s = "<precursorMz";
  if (parent_num > 0) s += " precursorScanNum=\"" + std::to_string(parent_num) + "\"";
  if (h.precursorIntensity != 0) s += " precursorIntensity=\"" + scientific(h.precursorIntensity) + "\"";
  if (h.precursorCharge != 0) s += " precursorCharge=\"" + std::to_string(h.precursorCharge) + "\"";
  if (!h.activationMethod.empty()) s += " activationMethod=\"" + h.activationMethod + "\"";
  if (h.windowWideness != 0) s += " windowWideness=\"" + fixed(h.windowWideness) + "\"";
  return s + ">" + fixed(h.precursorMz) + "</precursorMz>";
}

std::string peak_data(const Scan& scan, const GeneratorOptions& options) {
  std::vector<double> values;
  values.reserve(scan.peaks.size() * 2 + static_cast<size_t>(std::max(0, options.extra_values)));
  for (const Peak& p : scan.peaks) {
    values.push_back(p.mz);
    values.push_back(p.intensity);
  }
  for (int i = 0; i < options.extra_values; ++i) values.push_back(0.0);
  const std::string text = options.precision == 64 ? encode_doubles(values.data(), values.size())
                                                   : encode_floats(values.data(), values.size());
  if (!options.zlib) return text;
  const std::string bytes = base64_decode(text);
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(bytes.data()),
           static_cast<uLong>(bytes.size()));
  packed.resize(size);
  return base64_encode(packed);
}

// The compressed length converters write beside zlib data.
std::string compressed_length(const Scan& scan, const GeneratorOptions& options) {
  return std::to_string(base64_decode(peak_data(scan, options)).size());
}

std::vector<Attribute> peaks_attributes(const Scan& scan, const GeneratorOptions& options) {
  std::vector<Attribute> a;
  if (options.zlib) {
    a.push_back({"compressionType", "zlib"});
    a.push_back({"compressedLen", compressed_length(scan, options)});
  } else if (!options.compression.empty()) {
    a.push_back({"compressionType", options.compression});
  }
  if (options.precision_text != "-")
    a.push_back({"precision", options.precision_text.empty() ? std::to_string(options.precision) : options.precision_text});
  if (!options.byte_order.empty()) a.push_back({"byteOrder", options.byte_order});
  a.push_back({"pairOrder", "m/z-int"});
  return a;
}

// Start tag `<name a="1" b="2">` on one line, or with one attribute per line
// aligned under the first, as converters write scan and peaks elements.
std::string start_tag(const std::string& indent, const std::string& name, const std::vector<Attribute>& attributes,
                      bool one_line, const char* close = ">") {
  std::string s = indent + "<" + name;
  const std::string align = "\n" + indent + std::string(name.size() + 2, ' ');
  for (size_t i = 0; i < attributes.size(); ++i) {
    s += (i == 0 || one_line) ? " " : align;
    s += attributes[i].name + "=\"" + attributes[i].value + "\"";
  }
  return s + close;
}

}  // namespace

std::string make_mzxml(const MsRun& run, const GeneratorOptions& options) {
  const bool one_line = options.one_line_scans;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
      "<mzXML xmlns=\"http://sashimi.sourceforge.net/schema_revision/mzXML_3.2\"\n"
      "       xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
      "       xsi:schemaLocation=\"http://sashimi.sourceforge.net/schema_revision/mzXML_3.2 "
      "http://sashimi.sourceforge.net/schema_revision/mzXML_3.2/mzXML_idx_3.2.xsd\">\n";
  for (int i = 0; i < options.filler_lines; ++i) out += "  <!-- filler -->\n";
  out += "  <msRun scanCount=\"" + std::to_string(run.scanCount) + "\" startTime=\"" + duration(run.startTime) +
         "\" endTime=\"" + duration(run.endTime) + "\">\n";
  for (const ParentFileRecord& p : run.parentFiles)
    out += start_tag("    ", "parentFile",
                     {{"fileName", p.fileName}, {"fileType", p.fileType}, {"fileSha1", p.fileSha1}}, one_line, "/>") +
           "\n";
  out += "    <msInstrument msInstrumentID=\"1\">\n";
  for (const auto& [category, value] : run.instrument)
    out += "      <" + category + " category=\"" + category + "\" value=\"" + value + "\"/>\n";
  out += "    </msInstrument>\n";
  out += "    <dataProcessing centroided=\"1\">\n";
  if (run.software.empty()) out += "      <software type=\"conversion\" name=\"vexilor generator\" version=\"1\"/>\n";
  for (const SoftwareRecord& s : run.software)
    out += "      <software type=\"" + s.type + "\" name=\"" + s.name + "\" version=\"" + s.version + "\"/>\n";
  out += "    </dataProcessing>\n";

  std::vector<std::pair<uint32_t, int64_t>> index;
  std::vector<uint32_t> open_levels;  // levels of the scans not yet closed
  int parent_num = 0;
  auto close_to = [&](uint32_t level) {
    while (!open_levels.empty() && open_levels.back() >= level) {
      out += std::string(4 + 2 * (open_levels.size() - 1), ' ') + "</scan>\n";
      open_levels.pop_back();
    }
  };
  for (const Scan& scan : run.scans) {
    const ScanHeader& h = scan.header;
    const uint32_t level = std::max<uint32_t>(h.msLevel, 1);
    close_to(level);
    if (level == 1) parent_num = static_cast<int>(h.num);
    const std::string indent(4 + 2 * open_levels.size(), ' ');
    index.emplace_back(h.num, static_cast<int64_t>(out.size() + indent.size()) + options.index_shift);
    out += start_tag(indent, "scan", scan_attributes(scan, options), one_line) + "\n";
    // The header's own precursor scan when it names one, else the MS1 scan before.
    const int precursor_num = h.precursorScanNum != 0 ? static_cast<int>(h.precursorScanNum) : parent_num;
    if (h.precursorMz != 0) out += indent + "  " + precursor_element(h, level > 1 ? precursor_num : 0) + "\n";
    out += start_tag(indent + "  ", "peaks", peaks_attributes(scan, options), one_line) + peak_data(scan, options) +
           "</peaks>\n";
    open_levels.push_back(level);
  }
  close_to(0);
  out += "  </msRun>\n";
  if (options.write_index) {
    const size_t index_offset = out.size() + 2;
    out += "  <index name=\"scan\">\n";
    const char* id_form = options.spaced_index_ids ? "<offset id = \"" : "<offset id=\"";
    const char* id_end = options.spaced_index_ids ? "\" >" : "\">";
    for (size_t i = 0; i < index.size(); ++i) {
      if (!options.index_on_one_line || i == 0) out += "    ";
      out += id_form + std::to_string(index[i].first) + id_end + std::to_string(index[i].second) + "</offset>";
      if (!options.index_on_one_line || i + 1 == index.size()) out += "\n";
    }
    out += "  </index>\n";
    out += "  <indexOffset>" +
           (options.index_offset_text.empty() ? std::to_string(index_offset) : options.index_offset_text) +
           "</indexOffset>\n";
  }
  if (options.write_sha1) {
    out += "  <sha1>";
    out += sha1_hex(sha1_of(out)) + "</sha1>\n";
  }
  out += "</mzXML>\n";
  return out;
}

void write_mzxml(const std::string& path, const MsRun& run, const GeneratorOptions& options) {
  const std::string text = make_mzxml(run, options);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) VEXILOR_FATAL("failed to write file named [%s]", path);
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written) VEXILOR_FATAL("failed to write file named [%s]", path);
}

}  // namespace vexilor

namespace vexilor {

namespace {

using Random = SplitMix64;

constexpr double kProton = 1.00794;  // the mass added per charge downstream

// Smooth elution bump (1 - x^2)^3 on |x| < 1: arithmetic only, so the
// profile does not depend on the platform's exp().
double elution(double scan, double centre, double half_width) {
  const double x = (scan - centre) / half_width;
  if (x <= -1 || x >= 1) return 0;
  const double u = 1 - x * x;
  return u * u * u;
}

// Peptide-like isotope envelope: Poisson ratios p(k)/p(0) = lambda^k / k!
// with lambda growing with the mass (about one extra heavy isotope per
// 1800 Da), scaled so that the largest entry is 1.
std::vector<double> peptide_envelope(double mass, size_t length) {
  const double lambda = mass / 1800.0;
  std::vector<double> p(length);
  double term = 1;
  for (size_t k = 0; k < length; ++k) {
    p[k] = term;
    term = term * lambda / static_cast<double>(k + 1);
  }
  const double top = *std::max_element(p.begin(), p.end());
  for (double& v : p) v /= top;
  return p;
}

// The dibromide pattern (79Br/81Br: M, M+2, M+4) convolved with the
// envelope of the rest of the molecule, cut to 8 entries, largest 1.
std::vector<double> tagged_envelope(double mass) {
  static const double kDibromide[] = {0.2569476, 0, 0.4999048, 0, 0.2431476};
  const std::vector<double> rest = peptide_envelope(mass - 526.04, 8);
  std::vector<double> p(8, 0.0);
  for (size_t i = 0; i < 5; ++i)
    for (size_t j = 0; i + j < 8; ++j) p[i + j] += kDibromide[i] * rest[j];
  const double top = *std::max_element(p.begin(), p.end());
  for (double& v : p) v /= top;
  return p;
}

struct Species {
  double mass;  // neutral monoisotopic mass
  int charge;
  double centre, half_width;  // elution, in MS1 scan numbers
  double apex;                // intensity of the largest isotope peak at the apex
  std::vector<double> envelope;
  double mz(size_t isotope) const { return (mass + charge * kProton + static_cast<double>(isotope)) / charge; }
};

}  // namespace

void fill_run_totals(MsRun& run) {
  run.scanCount = static_cast<uint32_t>(run.scans.size());
  if (!run.scans.empty()) {
    run.startTime = run.scans.front().header.retentionTime;
    run.endTime = run.scans.back().header.retentionTime;
  }
  for (const Scan& s : run.scans) run.totalPeaks += static_cast<int64_t>(s.peaks.size());
}

void fill_from_peaks(Scan& scan) {
  ScanHeader& h = scan.header;
  std::sort(scan.peaks.begin(), scan.peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
  h.peaksCount = static_cast<uint32_t>(scan.peaks.size());
  h.totIonCurrent = 0;
  h.basePeakMz = 0;
  h.basePeakIntensity = 0;
  for (const Peak& p : scan.peaks) {
    h.totIonCurrent += p.intensity;
    if (p.intensity > h.basePeakIntensity) {
      h.basePeakIntensity = p.intensity;
      h.basePeakMz = p.mz;
    }
  }
  h.lowMz = scan.peaks.empty() ? 0 : scan.peaks.front().mz;
  h.highMz = scan.peaks.empty() ? 0 : scan.peaks.back().mz;
}

namespace {

// Peak values as a 32-bit file stores them, so that a run compares equal
// to the same run loaded back. Through a volatile float: GCC 12 at -O2
// and -O3 was seen to drop the plain double-float-double round trip in
// the example run's loops (its vectorizer; -fno-tree-vectorize kept it),
// which made the run depend on the build.
double as_float(double v) {
  volatile float f = static_cast<float>(v);
  return f;
}

void describe_source(MsRun& run, const std::string& raw_name) {
  run.parentFiles.push_back({"file:///data/" + raw_name, "RAWData", "6c0f1f1f0d2e5b1ad4bb9c3a0e6f7a4b8c9d0e1f"});
  run.instrument["msManufacturer"] = "Thermo Scientific";
  run.instrument["msModel"] = "LTQ Orbitrap";
  run.instrument["msIonisation"] = "nanoelectrospray";
  run.instrument["msMassAnalyzer"] = "orbitrap";
  run.instrument["msDetector"] = "inductive detector";
}

}  // namespace

MsRun make_small_run(int ms1, int ms2_per_ms1, int peaks) {
  MsRun run;
  describe_source(run, "small.raw");
  uint32_t num = 0;
  for (int i = 0; i < ms1; ++i) {
    for (int j = 0; j <= ms2_per_ms1; ++j) {
      Scan scan;
      ScanHeader& h = scan.header;
      h.num = ++num;
      h.msLevel = j == 0 ? 1 : 2;
      h.polarity = "+";
      h.scanType = "Full";
      h.retentionTime = (i + 1) + 0.25 * j;
      for (int p = 0; p < peaks; ++p) scan.peaks.push_back({100.0 + 10 * p + 0.5 * i, 1000.0 * (p + 1) + 0.25 * j});
      if (j > 0) {
        h.precursorMz = 500.25;
        h.precursorCharge = 2;
        h.precursorIntensity = 125000;
        h.activationMethod = "CID";
        h.collisionEnergy = 35;
        h.windowWideness = 2;
      }
      fill_from_peaks(scan);
      run.scans.push_back(scan);
    }
  }
  fill_run_totals(run);
  return run;
}

std::string gzip_bytes(const std::string& bytes) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);  // 16: gzip container
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

MsRun make_example_run(const ExampleRunOptions& options) {
  const int ms1_scans = options.ms1_scans;
  constexpr double kCycle = 1.6;  // seconds between MS1 scans
  Random random(options.seed);

  std::vector<Species> tagged;
  for (const ExampleSpecies& e : options.tagged)
    tagged.push_back({e.mass, e.charge, e.centre, e.half_width, e.apex, tagged_envelope(e.mass)});
  std::vector<Species> untagged;
  for (int i = 0; i < options.untagged; ++i) {
    Species s;
    s.mass = random.uniform(700, 3200);
    s.charge = 1 + static_cast<int>(random.next() % 3);
    s.centre = random.uniform(-10, ms1_scans + 10);
    s.half_width = random.uniform(8, 22);
    const double u = random.uniform();
    s.apex = 1e5 * (1 + 19 * u * u);
    s.envelope = peptide_envelope(s.mass, 6);
    untagged.push_back(s);
  }

  MsRun run;
  describe_source(run, "example.raw");
  uint32_t num = 0;
  auto add_species = [&](Scan& scan, const Species& s, int ms1_index) {
    const double profile = elution(ms1_index, s.centre, s.half_width);
    if (profile <= 0) return;
    for (size_t k = 0; k < s.envelope.size(); ++k) {
      const double intensity = s.apex * profile * s.envelope[k] * random.uniform(0.97, 1.03);
      if (intensity < 800) continue;
      scan.peaks.push_back({as_float(s.mz(k) + random.uniform(-0.002, 0.002)), as_float(intensity)});
    }
  };

  for (int i = 0; i < ms1_scans; ++i) {
    const double time = options.first_time + kCycle * i;
    Scan ms1;
    ms1.header.num = ++num;
    ms1.header.msLevel = 1;
    ms1.header.polarity = "+";
    ms1.header.scanType = "Full";
    ms1.header.retentionTime = time;
    for (const Species& s : tagged) add_species(ms1, s, i);
    for (const Species& s : untagged) add_species(ms1, s, i);
    for (int n = 0; n < options.noise_peaks; ++n)
      ms1.peaks.push_back(
          {as_float(random.uniform(300, 2000)), as_float(random.uniform(1000, 30000) * options.noise_level)});
    fill_from_peaks(ms1);
    run.scans.push_back(ms1);

    // One MS2 scan after each MS1 scan: on a tagged species while it is
    // strong, otherwise on the strongest untagged one.
    Scan ms2;
    ScanHeader& h = ms2.header;
    h.num = ++num;
    h.msLevel = 2;
    h.polarity = "+";
    h.scanType = "Full";
    h.retentionTime = time + 0.5;
    h.activationMethod = "CID";
    h.collisionEnergy = 35;
    h.windowWideness = 2;
    const Species* target = nullptr;
    for (size_t t = 0; t < tagged.size(); ++t)
      if (i % 3 == static_cast<int>(t) && elution(i, tagged[t].centre, tagged[t].half_width) > 0.3) target = &tagged[t];
    const bool is_tagged = target != nullptr;
    if (!is_tagged) {
      double best = 0;
      for (const Species& s : untagged) {
        const double strength = s.apex * elution(i, s.centre, s.half_width);
        if (strength > best) {
          best = strength;
          target = &s;
        }
      }
    }
    if (target != nullptr) {
      const size_t top = static_cast<size_t>(
          std::max_element(target->envelope.begin(), target->envelope.end()) - target->envelope.begin());
      h.precursorMz = target->mz(top);
      h.precursorCharge = target->charge;
      h.precursorIntensity = as_float(target->apex * elution(i, target->centre, target->half_width));
      const double precursor_mass = target->mass + target->charge * kProton;
      for (int n = 0; n < 30; ++n)
        ms2.peaks.push_back(
            {as_float(random.uniform(100, precursor_mass * 0.95)), as_float(random.uniform(200, 20000))});
      if (is_tagged) {
        // The tag itself, singly charged, at both bromine combinations.
        ms2.peaks.push_back({as_float(526.04 + kProton), as_float(random.uniform(60000, 90000))});
        ms2.peaks.push_back({as_float(528.055 + kProton), as_float(random.uniform(60000, 90000))});
        // The molecule less the tag, with the charge the tag left behind.
        const double u = target->charge * h.precursorMz;
        for (double tag : {526.04, 528.055})
          for (int q = 0; q < target->charge; ++q) {
            const int left = target->charge - q;
            ms2.peaks.push_back({as_float((u - tag - q * kProton) / left), as_float(random.uniform(40000, 70000))});
          }
      }
    }
    fill_from_peaks(ms2);
    run.scans.push_back(ms2);
  }
  fill_run_totals(run);
  return run;
}

}  // namespace vexilor
