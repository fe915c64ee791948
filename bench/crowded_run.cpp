#include "bench/crowded_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "chemistry/isotope_pattern.h"
#include "common/fatal.h"
#include "common/splitmix64.h"
#include "common/format.h"
#include "testsupport/generator.h"

namespace vexilor {
namespace {

// exp and log from + - * / and exact library operations (floor, ldexp,
// frexp, sqrt are correctly rounded everywhere), so that no run depends on
// the platform's libm. Both are good to a few units in the last place,
// far more than a generator needs.
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;

double det_exp(double x) {
  if (x < -740) return 0;
  if (x > 700) x = 700;
  const double k = std::floor(x * 1.44269504088896338700 + 0.5);
  const double r = (x - k * kLn2Hi) - k * kLn2Lo;  // |r| <= 0.35
  double term = 1, sum = 1;
  for (int n = 1; n <= 16; ++n) {
    term *= r / n;
    sum += term;
  }
  return std::ldexp(sum, static_cast<int>(k));
}

double det_log(double x) {
  int e = 0;
  double m = std::frexp(x, &e);  // x = m * 2^e, m in [0.5, 1)
  if (m < 0.70710678118654752440) {
    m *= 2;
    --e;
  }
  const double s = (m - 1) / (m + 1);  // |s| <= 0.172
  const double s2 = s * s;
  double term = s, sum = 0;
  for (int n = 1; n <= 27; n += 2) {
    sum += term / n;
    term *= s2;
  }
  return e * kLn2Hi + (e * kLn2Lo + 2 * sum);
}

// splitmix64, with normal deviates by the polar method (log and sqrt only).
class Random : public SplitMix64 {
 public:
  explicit Random(uint64_t seed) : SplitMix64(seed) {}
  double log_uniform(double lo, double hi) { return lo * det_exp(uniform() * det_log(hi / lo)); }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  bool chance(double p) { return uniform() < p; }
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u, v, s;
    do {
      u = uniform(-1, 1);
      v = uniform(-1, 1);
      s = u * u + v * v;
    } while (s >= 1 || s == 0);
    const double f = std::sqrt(-2 * det_log(s) / s);
    spare_ = v * f;
    has_spare_ = true;
    return u * f;
  }
  // Exponential with mean 1.
  double exponential() { return -det_log(1 - uniform()); }

 private:
  double spare_ = 0;
  bool has_spare_ = false;
};

Composition make_composition(int c, int h, int n, int o, int s) {
  Composition x;
  x[Element::C] = c;
  x[Element::H] = h;
  x[Element::N] = n;
  x[Element::O] = o;
  x[Element::S] = s;
  return x;
}

// Amino-acid residues (cysteine carbamidomethylated, as after the usual
// alkylation) with their frequencies in proteins, percent.
struct Residue {
  char code;
  Composition composition;
  double frequency;
};

const std::vector<Residue>& residues() {
  static const std::vector<Residue> table = {
      {'A', make_composition(3, 5, 1, 1, 0), 8.25},   {'R', make_composition(6, 12, 4, 1, 0), 5.53},
      {'N', make_composition(4, 6, 2, 2, 0), 4.06},   {'D', make_composition(4, 5, 1, 3, 0), 5.45},
      {'C', make_composition(5, 8, 2, 2, 1), 1.37},   {'Q', make_composition(5, 8, 2, 2, 0), 3.93},
      {'E', make_composition(5, 7, 1, 3, 0), 6.75},   {'G', make_composition(2, 3, 1, 1, 0), 7.07},
      {'H', make_composition(6, 7, 3, 1, 0), 2.27},   {'I', make_composition(6, 11, 1, 1, 0), 5.96},
      {'L', make_composition(6, 11, 1, 1, 0), 9.66},  {'K', make_composition(6, 12, 2, 1, 0), 5.84},
      {'M', make_composition(5, 9, 1, 1, 1), 2.42},   {'F', make_composition(9, 9, 1, 1, 0), 3.86},
      {'P', make_composition(5, 7, 1, 1, 0), 4.70},   {'S', make_composition(3, 5, 1, 2, 0), 6.56},
      {'T', make_composition(4, 7, 1, 2, 0), 5.34},   {'W', make_composition(11, 10, 2, 1, 0), 1.08},
      {'Y', make_composition(9, 9, 1, 2, 0), 2.92},   {'V', make_composition(5, 9, 1, 1, 0), 6.87},
  };
  return table;
}

// A tryptic peptide of about `mass` Da: residues drawn by their frequency
// (K and R inside at a tenth of it, as missed cleavages), K or R last,
// methionines oxidised one time in four, plus water. amides counts the
// asparagines and glutamines (what can deamidate).
Composition peptide(Random& random, double mass, int* amides = nullptr) {
  const std::vector<Residue>& table = residues();
  double total = 0;
  for (const Residue& r : table) total += r.code == 'K' || r.code == 'R' ? r.frequency * 0.1 : r.frequency;
  Composition c = make_composition(0, 2, 0, 1, 0);
  const Residue& last = table[random.chance(0.5) ? 11 : 1];  // K or R
  const double last_mass = last.composition.monoisotopic_mass();
  while (c.monoisotopic_mass() + last_mass < mass - 60) {
    double u = random.uniform(0, total);
    for (const Residue& r : table) {
      u -= r.code == 'K' || r.code == 'R' ? r.frequency * 0.1 : r.frequency;
      if (u < 0 || &r == &table.back()) {
        c += r.composition;
        if (r.code == 'M' && random.chance(0.25)) c[Element::O] += 1;
        if (amides != nullptr && (r.code == 'N' || r.code == 'Q')) ++*amides;
        break;
      }
    }
  }
  c += last.composition;
  return c;
}

// A small molecule of about `mass` Da (lipid- or metabolite-like): a few
// heteroatoms, then carbons and the hydrogens that some rings and double
// bonds leave; mass defects well above a peptide's.
Composition small_molecule(Random& random, double mass) {
  Composition c;
  c[Element::N] = random.below(4);
  c[Element::O] = 1 + random.below(std::max(1, static_cast<int>(mass / 70)));
  c[Element::P] = random.chance(0.1) ? 1 : 0;
  c[Element::S] = random.chance(0.1) ? 1 : 0;
  if (c[Element::P] == 1) c[Element::O] += 3;
  const double rest = mass - c.monoisotopic_mass();
  const double h_mass = lightest_mass(Element::H);
  // Unsaturation first from a rough carbon count.
  const int rough_carbons = std::max(1, static_cast<int>(rest / 14.0157));
  const int dbe = random.below(std::max(1, rough_carbons / 3));
  const int carbons =
      std::max(1, static_cast<int>(std::lround((rest - h_mass * (2 + c[Element::N] - 2 * dbe)) / (12 + 2 * h_mass))));
  c[Element::C] = carbons;
  c[Element::H] = std::max(0, 2 * carbons + 2 + c[Element::N] + c[Element::P] - 2 * dbe);
  return c;
}

double mz_of(double mass, int charge) { return (mass + charge * kProton) / charge; }

// m/z of the aggregate centroids of nominal offsets 0..6.
std::vector<double> isotope_mz(const Composition& composition, int charge) {
  const std::vector<AggregatePeak> aggregate = aggregate_pattern(composition, 7);
  std::vector<double> out;
  for (const AggregatePeak& a : aggregate) out.push_back(mz_of(a.mass, charge));
  return out;
}

// Peak values as a 32-bit file stores them (see testsupport/generator.cpp on
// why through a volatile).
double as_float(double v) {
  volatile float f = static_cast<float>(v);
  return f;
}

// Whole atoms miss a mass by up to half a hydrogen's: the composition
// nearest the mass among a few carbons, nitrogens and oxygens more or less,
// hydrogens making up the rest, brings it within about a mDa, so that a
// planted overlap lies where it was meant to.
void steer_to_mass(Composition& c, double mass) {
  const Composition base = c;
  double best = HUGE_VAL;
  const double h = lightest_mass(Element::H);
  for (int dc = -6; dc <= 6; ++dc) {
    for (int dn = -3; dn <= 3; ++dn) {
      for (int dox = -3; dox <= 3; ++dox) {
        Composition t = base;
        t[Element::C] += dc;
        t[Element::N] += dn;
        t[Element::O] += dox;
        t[Element::H] = 0;
        if (t[Element::C] < 1 || t[Element::N] < 0 || t[Element::O] < 0) continue;
        const int hydrogens = static_cast<int>(std::lround((mass - t.monoisotopic_mass()) / h));
        if (hydrogens < t[Element::C] || hydrogens > 2 * t[Element::C] + t[Element::N] + 2) continue;
        t[Element::H] = hydrogens;
        const double miss = std::fabs(t.monoisotopic_mass() - mass);
        if (miss < best) {
          best = miss;
          c = t;
        }
      }
    }
  }
}

class Planter {
 public:
  Planter(const CrowdedRunOptions& options, double duration)
      : options_(options),
        random_(options.seed * 0x2545F4914F6CDD1Dull + 101),
        species_random_(options.species_seed * 0x2545F4914F6CDD1Dull + 211),
        duration_(duration) {}

  void plant_all() {
    // Tagged and look-alike ions first, so that their ids do not move when
    // the untagged count changes; from the study's own numbers when the
    // run belongs to one, so that every run of it holds the same.
    if (options_.species_seed != 0) std::swap(random_, species_random_);
    for (int i = 0; i < options_.tagged; ++i) plant_halogenated(IonKind::Tagged);
    static const IonKind kLookalikes[] = {IonKind::Chloride, IonKind::Dichloride, IonKind::Monobromide};
    for (int i = 0; i < options_.lookalikes; ++i) plant_halogenated(kLookalikes[i % 3]);
    for (int i = 0; i < options_.hidden; ++i) plant_hidden(i % 2 == 0);
    if (options_.species_seed != 0) std::swap(random_, species_random_);
    for (int i = 0; i < options_.untagged; ++i) plant_untagged();
  }

  // The study run's own times and amounts of the molecules planted from
  // the study's numbers (see CrowdedRunOptions::species_seed).
  void vary_for_study() {
    if (options_.species_seed == 0) return;
    Random run_random(options_.seed * 0x9E3779B97F4A7C15ull + 331);
    std::vector<double> factor(ions.size() + 1, 1.0);
    for (PlantedIon& ion : ions) {
      if (ion.kind == IonKind::Peptide || ion.kind == IonKind::Metabolite || ion.kind == IonKind::Background) continue;
      // Both charge states of a molecule share its amount.
      const bool second = ion.partner != 0 && ion.partner < ion.id;
      double f = second ? factor[static_cast<size_t>(ion.partner)]
                        : det_exp(options_.abundance_sigma * run_random.normal()) *
                              (run_random.chance(options_.dropout) ? options_.dropout_scale : 1.0);
      factor[static_cast<size_t>(ion.id)] = f;
      ion.apex_intensity *= f;
      const double t = ion.rt_apex_s;
      ion.rt_apex_s = t + options_.rt_shift_s + options_.rt_warp_s * std::sin(M_PI * t / duration_);
      finish(ion);
    }
  }

  std::vector<PlantedIon> ions;

 private:
  double noise() const { return options_.noise_mean; }

  bool mz_fits(double mass, int charge) const {
    const double mz = mz_of(mass, charge);
    return mz >= options_.mz_low && mz + 6.0 / charge <= options_.mz_high;
  }

  void elution(PlantedIon& ion, bool background) {
    const double fwhm = background ? random_.log_uniform(120, 900)
                                   : random_.log_uniform(options_.fwhm_low_s, options_.fwhm_high_s);
    ion.sigma_lead_s = fwhm / 2.35482;
    ion.sigma_trail_s = ion.sigma_lead_s * (1 + random_.uniform(0, 0.6));
    ion.rt_apex_s = random_.uniform(0.04, 0.96) * duration_;
  }

  // Adds the ion (and its other charge state when asked) once its
  // composition, charge, elution and apex intensity are set; returns its id.
  int add(PlantedIon ion, double partner_chance, int charge_low, int charge_high) {
    ion.id = static_cast<int>(ions.size()) + 1;
    finish(ion);
    ions.push_back(ion);
    if (!random_.chance(partner_chance)) return ion.id;
    const int other = ion.charge + (random_.chance(0.5) ? 1 : -1);
    if (other < charge_low || other > charge_high || !mz_fits(ion.mono_mass, other)) return ion.id;
    PlantedIon partner = ion;
    partner.id = ion.id + 1;
    partner.charge = other;
    partner.apex_intensity = ion.apex_intensity * random_.log_uniform(0.1, 1.0);
    partner.partner = ion.id;
    finish(partner);
    ions.back().partner = partner.id;
    ions.push_back(partner);
    return ion.id;
  }

  void finish(PlantedIon& ion) const {
    ion.centroids = ion_centroids(ion.composition, ion.charge, options_.resolution);
    ion.isotope_mz = isotope_mz(ion.composition, ion.charge);
    ion.mono_mass = ion.composition.monoisotopic_mass();
    ion.mz_lightest = mz_of(ion.mono_mass, ion.charge);
    ion.snr = ion.apex_intensity / noise();
    const double ratio = ion.apex_intensity / options_.detection_limit;
    const double n = ratio > 1 ? std::max(2.0, std::sqrt(2 * det_log(ratio))) : 2.0;
    ion.rt_first_s = ion.rt_apex_s - n * ion.sigma_lead_s;
    ion.rt_last_s = ion.rt_apex_s + n * ion.sigma_trail_s;
  }

  // A tagged species and, co-eluting with it, an untagged peptide of its
  // charge hidden_ratio times taller whose isotope grid either holds the
  // tag's first peak at one of its first three peaks or falls between the
  // tag's peaks.
  void plant_hidden(bool coincident) {
    plant_halogenated(IonKind::Tagged, false, kHiddenSnrLow);
    const int tag_id = static_cast<int>(ions.size());
    const PlantedIon tag = ions.back();
    const int z = tag.charge;
    const double spacing = 1.00287 / z;
    const double shift =
        coincident ? spacing * static_cast<double>(random_.below(3)) : spacing * random_.uniform(0.2, 0.8);
    // The envelope's first peak below the tag's by the shift.
    const double target_mass = (tag.mz_lightest - shift) * z - z * kProton;
    PlantedIon env;
    env.kind = IonKind::Peptide;
    env.composition = peptide(random_, target_mass);
    env.charge = z;
    steer_to_mass(env.composition, target_mass);
    if (!mz_fits(env.composition.monoisotopic_mass(), z)) return;
    env.rt_apex_s = tag.rt_apex_s + random_.uniform(-0.3, 0.3) * tag.sigma_lead_s;
    env.sigma_lead_s = tag.sigma_lead_s * random_.uniform(0.8, 1.25);
    env.sigma_trail_s = env.sigma_lead_s * (1 + random_.uniform(0, 0.6));
    env.apex_intensity = tag.apex_intensity * random_.log_uniform(options_.hidden_ratio_low, options_.hidden_ratio_high);
    ions[static_cast<size_t>(tag_id) - 1].hidden_how = coincident ? "coincident" : "interleaved";
    if (!options_.hidden_envelopes) return;
    const int env_id = add(env, 0, 1, 4);
    ions[static_cast<size_t>(tag_id) - 1].hidden_by = env_id;
  }

  // Hidden species weaker than this are below what any search finds.
  static constexpr double kHiddenSnrLow = 10;

  void plant_halogenated(IonKind kind, bool may_partner = true, double snr_low = 0) {
    static const double kChargeWeight[] = {0, 0.08, 0.28, 0.30, 0.22, 0.12};
    const Composition tag = tag_composition(kind);
    const double tag_mass = tag.monoisotopic_mass();
    for (;;) {
      double total = 0;
      for (int z = options_.tagged_charge_low; z <= options_.tagged_charge_high; ++z) total += kChargeWeight[z];
      double u = random_.uniform(0, total);
      int z = options_.tagged_charge_low;
      for (; z < options_.tagged_charge_high; ++z) {
        u -= kChargeWeight[z];
        if (u < 0) break;
      }
      const double lo = std::max(options_.tagged_mass_low, z * (options_.mz_low - kProton) + 5);
      const double hi = std::min(options_.tagged_mass_high, z * (options_.mz_high - kProton) - 15);
      if (hi <= lo) continue;
      const double mass = random_.log_uniform(lo, hi);
      PlantedIon ion;
      ion.kind = kind;
      ion.composition = peptide(random_, mass - tag_mass);
      ion.composition += tag;
      ion.charge = z;
      const double actual = ion.composition.monoisotopic_mass();
      if (actual < options_.tagged_mass_low || actual > options_.tagged_mass_high || !mz_fits(actual, z)) continue;
      elution(ion, false);
      ion.apex_intensity = random_.log_uniform(std::max(options_.snr_low, snr_low), options_.snr_high) * noise();
      add(ion, may_partner ? options_.tagged_partner_fraction : 0, options_.tagged_charge_low,
          options_.tagged_charge_high);
      return;
    }
  }

  void plant_untagged() {
    for (;;) {
      const bool small = random_.chance(options_.metabolite_fraction);
      const bool background = random_.chance(options_.background_fraction);
      PlantedIon ion;
      int charge_high = 4;
      int amides = 0;
      if (small) {
        ion.kind = background ? IonKind::Background : IonKind::Metabolite;
        const double mass = std::clamp(450 * det_exp(0.5 * random_.normal()), 150.0, 1500.0);
        ion.composition = small_molecule(random_, mass);
        ion.charge = random_.chance(0.85) ? 1 : 2;
        charge_high = 2;
      } else {
        ion.kind = background ? IonKind::Background : IonKind::Peptide;
        const double mass =
            std::clamp(options_.peptide_mass_median * det_exp(0.45 * random_.normal()), 500.0, 6000.0);
        ion.composition = peptide(random_, mass, &amides);
        // Larger peptides carry more basic sites: about one more charge per
        // kDa, so that most tryptic peptides come as 2+ and 3+.
        const double m = ion.composition.monoisotopic_mass();
        ion.charge = std::clamp(static_cast<int>(std::lround(0.6 + m / 1000 + 0.5 * random_.normal())), 1, 4);
      }
      const double m = ion.composition.monoisotopic_mass();
      if (m > 6000 || !mz_fits(m, ion.charge)) continue;
      elution(ion, background);
      ion.apex_intensity = random_.log_uniform(options_.untagged_low, options_.untagged_high) * noise();
      const int id = add(ion, options_.untagged_partner_fraction, 1, charge_high);
      if (options_.relatives && !background) plant_relative(id, amides);
      return;
    }
  }

  // Chemical relatives co-elute with envelopes 1 or 2 Da away more often
  // than chance: a peptide's deamidated forms (+0.984 Da per asparagine or
  // glutamine, eluting a little later) and small molecules one double bond
  // apart (+H2, 2.016 Da, eluting near).
  void plant_relative(int id, int amides) {
    const PlantedIon base = ions[static_cast<size_t>(id) - 1];
    PlantedIon r;
    r.kind = base.kind;
    r.composition = base.composition;
    r.charge = base.charge;
    r.related = id;
    double shift = 0, ratio = 0;
    if (base.kind == IonKind::Peptide) {
      const double u = random_.uniform();
      const int deamidations = amides >= 2 && u < 0.03 ? 2 : amides >= 1 && u < 0.13 ? 1 : 0;
      if (deamidations == 0) return;
      r.composition[Element::N] -= deamidations;
      r.composition[Element::H] -= deamidations;
      r.composition[Element::O] += deamidations;
      shift = random_.uniform(5, 40);
      ratio = random_.log_uniform(0.05, 0.5);
    } else {
      if (!random_.chance(0.25)) return;
      r.composition[Element::H] += 2;
      shift = random_.uniform(10, 90) * (random_.chance(0.5) ? 1 : -1);
      ratio = random_.log_uniform(0.2, 2);
    }
    if (!mz_fits(r.composition.monoisotopic_mass(), r.charge)) return;
    r.sigma_lead_s = base.sigma_lead_s;
    r.sigma_trail_s = base.sigma_trail_s;
    r.rt_apex_s = std::clamp(base.rt_apex_s + shift, 0.0, duration_);
    r.apex_intensity = base.apex_intensity * ratio;
    r.id = static_cast<int>(ions.size()) + 1;
    finish(r);
    ions.push_back(r);
  }

  const CrowdedRunOptions& options_;
  Random random_, species_random_;
  double duration_;
};

// A profile of the sticks [first, last) on a grid of sigma / 4, cut into
// one part per local maximum.
void merge_cluster(const std::vector<Peak>& sticks, size_t first, size_t last, const Resolution& resolution,
                   std::vector<Peak>& out) {
  double weight = 0, centre = 0;
  for (size_t i = first; i < last; ++i) {
    weight += sticks[i].intensity;
    centre += sticks[i].intensity * sticks[i].mz;
  }
  if (!(weight > 0)) return;
  const double sigma = resolution.fwhm(centre / weight) / 2.35482;
  const double step = sigma / 4;
  const double lo = sticks[first].mz - 8 * sigma;
  const size_t n = static_cast<size_t>((sticks[last - 1].mz + 8 * sigma - lo) / step) + 2;
  std::vector<double> f(n, 0.0);
  size_t begin = first;
  for (size_t k = 0; k < n; ++k) {
    const double x = lo + step * static_cast<double>(k);
    while (begin < last && sticks[begin].mz < x - 8 * sigma) ++begin;
    double sum = 0;
    for (size_t i = begin; i < last && sticks[i].mz <= x + 8 * sigma; ++i) {
      const double d = (x - sticks[i].mz) / sigma;
      sum += sticks[i].intensity * det_exp(-0.5 * d * d);
    }
    f[k] = sum;
  }
  // Local maxima; a rise smaller than 1e-7 of the value is the cut-off of a
  // far tail (8 sigma), not a peak.
  std::vector<size_t> maxima;
  for (size_t k = 1; k + 1 < n; ++k)
    if (f[k] - f[k - 1] > 1e-7 * f[k] && f[k] >= f[k + 1]) maxima.push_back(k);
  const double area = step / (sigma * 2.50662827463100050242);  // a unit Gaussian's height to its sum
  size_t from = 0;
  for (size_t j = 0; j < maxima.size(); ++j) {
    size_t to = n;
    if (j + 1 < maxima.size()) {
      to = maxima[j];
      for (size_t k = maxima[j]; k < maxima[j + 1]; ++k)
        if (f[k] < f[to]) to = k;
    }
    double sum = 0, moment = 0;
    for (size_t k = from; k < to; ++k) {
      sum += f[k];
      moment += f[k] * (lo + step * static_cast<double>(k));
    }
    if (sum > 0) out.push_back({moment / sum, sum * area});
    from = to;
  }
}

}  // namespace

double Resolution::power(double mz) const {
  return analyser == Analyser::Orbitrap ? at_400 * std::sqrt(400 / mz) : at_400;
}

std::vector<Peak> ion_centroids(const Composition& composition, int charge, const Resolution& resolution) {
  const std::vector<AggregatePeak> aggregate = aggregate_pattern(composition, 32);
  double top = 0;
  for (const AggregatePeak& a : aggregate) top = std::max(top, a.abundance);
  int last = 0;
  for (int k = 0; k < static_cast<int>(aggregate.size()); ++k)
    if (aggregate[static_cast<size_t>(k)].abundance >= 1e-4 * top) last = k;
  const double mono = composition.monoisotopic_mass();
  std::vector<FinePeak> fine = fine_structure(composition, last, top * 1e-5);
  const size_t offsets = static_cast<size_t>(last) + 1;
  std::vector<double> kept(offsets, 0.0), moment(offsets, 0.0);
  for (const FinePeak& f : fine) {
    const size_t k = static_cast<size_t>(std::lround(f.mass - mono));
    if (k >= offsets) continue;
    kept[k] += f.abundance;
    moment[k] += f.abundance * f.mass;
  }
  for (size_t k = 0; k < offsets; ++k) {
    const double missing = aggregate[k].abundance - kept[k];
    if (missing > 1e-12 * top) fine.push_back({(aggregate[k].abundance * aggregate[k].mass - moment[k]) / missing, missing});
  }
  std::vector<Peak> sticks;
  for (const FinePeak& f : fine) sticks.push_back({mz_of(f.mass, charge), f.abundance});
  const std::vector<Peak> merged = merge_at_resolution(std::move(sticks), resolution);
  double largest = 0;
  for (const Peak& c : merged) largest = std::max(largest, c.intensity);
  std::vector<Peak> out;
  for (const Peak& c : merged)
    if (c.intensity >= 1e-4 * largest) out.push_back({c.mz, c.intensity / largest});
  return out;
}

std::vector<Peak> merge_at_resolution(std::vector<Peak> sticks, const Resolution& resolution) {
  std::sort(sticks.begin(), sticks.end(), [](const Peak& a, const Peak& b) {
    return a.mz < b.mz || (a.mz == b.mz && a.intensity < b.intensity);
  });
  std::vector<Peak> out;
  out.reserve(sticks.size());
  size_t i = 0;
  while (i < sticks.size()) {
    // Sticks within 4 sigma of the next one share a profile; farther apart
    // their tails shift each other by less than 1e-3 of the width.
    size_t j = i + 1;
    while (j < sticks.size() && sticks[j].mz - sticks[j - 1].mz < 4 * resolution.fwhm(sticks[j].mz) / 2.35482) ++j;
    if (j == i + 1) {
      out.push_back(sticks[i]);
    } else {
      merge_cluster(sticks, i, j, resolution, out);
    }
    i = j;
  }
  return out;
}

CrowdedRunOptions sparse_run_options(uint64_t seed) {
  CrowdedRunOptions o;
  o.seed = seed;
  o.minutes = 32;
  o.scan_interval_s = 1.6;
  o.untagged = 240;
  o.metabolite_fraction = 0;
  o.background_fraction = 0;
  o.untagged_partner_fraction = 0;
  o.relatives = false;
  o.untagged_low = 6.5;
  o.untagged_high = 130;
  o.tagged = 30;
  o.lookalikes = 0;
  o.tagged_partner_fraction = 0;
  o.tagged_charge_low = 2;
  o.tagged_mass_high = 4000;
  o.detection_limit = 1000;
  o.noise_peaks = 2000;
  o.fwhm_low_s = 17;
  return o;
}

const char* ion_kind_name(IonKind kind) {
  switch (kind) {
    case IonKind::Tagged: return "tagged";
    case IonKind::Chloride: return "chloride";
    case IonKind::Dichloride: return "dichloride";
    case IonKind::Monobromide: return "monobromide";
    case IonKind::Peptide: return "peptide";
    case IonKind::Metabolite: return "metabolite";
    case IonKind::Background: return "background";
  }
  return "";
}

Composition tag_composition(IonKind kind) {
  Composition c;
  c[Element::C] = 7;
  c[Element::O] = 1;
  switch (kind) {
    case IonKind::Tagged: c[Element::H] = 2; c[Element::Br] = 2; break;
    case IonKind::Chloride: c[Element::H] = 3; c[Element::Cl] = 1; break;
    case IonKind::Dichloride: c[Element::H] = 2; c[Element::Cl] = 2; break;
    case IonKind::Monobromide: c[Element::H] = 3; c[Element::Br] = 1; break;
    default: return Composition{};
  }
  return c;
}

std::string formula(const Composition& composition) {
  static const std::pair<Element, const char*> kOrder[] = {
      {Element::C, "C"}, {Element::H, "H"}, {Element::N, "N"},   {Element::O, "O"},
      {Element::S, "S"}, {Element::P, "P"}, {Element::Cl, "Cl"}, {Element::Br, "Br"}};
  std::string out;
  for (const auto& [element, symbol] : kOrder)
    if (composition[element] == 1) out += symbol;
    else if (composition[element] > 1) out += symbol + std::to_string(composition[element]);
  return out;
}

CrowdedRun make_crowded_run(const CrowdedRunOptions& options) {
  const CrowdedRunOptions& o = options;
  const double duration = o.minutes * 60;
  Planter planter(o, duration);
  planter.plant_all();
  planter.vary_for_study();
  CrowdedRun result;
  result.ions = std::move(planter.ions);
  result.noise_mean = o.noise_mean;
  const std::vector<PlantedIon>& ions = result.ions;
  const double limit = o.detection_limit;

  // An ion takes part in a scan while its largest centroid could reach a
  // fifth of the detection limit.
  struct Window {
    double begin, end;
    size_t ion;
  };
  std::vector<Window> windows;
  for (size_t i = 0; i < ions.size(); ++i) {
    const double ratio = ions[i].apex_intensity / (0.2 * limit);
    if (ratio <= 1) continue;
    const double n = std::sqrt(2 * det_log(ratio));
    windows.push_back({ions[i].rt_apex_s - n * ions[i].sigma_lead_s, ions[i].rt_apex_s + n * ions[i].sigma_trail_s, i});
  }
  std::sort(windows.begin(), windows.end(),
            [](const Window& a, const Window& b) { return a.begin < b.begin || (a.begin == b.begin && a.ion < b.ion); });

  MsRun& run = result.run;
  run.parentFiles.push_back({"file:///data/crowded.raw", "RAWData", "0000000000000000000000000000000000000000"});
  run.instrument["msManufacturer"] = "generated";
  run.instrument["msModel"] = o.resolution.analyser == Analyser::Orbitrap ? "orbital trap" : "time of flight";
  run.instrument["msIonisation"] = "electrospray";
  run.instrument["msMassAnalyzer"] = o.resolution.analyser == Analyser::Orbitrap ? "orbitrap" : "TOF";
  run.instrument["msDetector"] = o.resolution.analyser == Analyser::Orbitrap ? "inductive detector" : "microchannel plate";

  Random random(o.seed * 0x9E3779B97F4A7C15ull + 7);
  constexpr double kDriftTime = 300;  // seconds over which the calibration drift keeps its value
  double drift = o.calibration_drift_ppm * random.normal();
  double time = 1.0;
  size_t next_window = 0;
  std::vector<size_t> active;
  std::vector<Peak> sticks;
  uint32_t num = 0;
  while (time <= duration) {
    const double offset_ppm = drift + o.calibration_jitter_ppm * random.normal();
    const double spray = det_exp(o.spray_noise * random.normal() - 0.5 * o.spray_noise * o.spray_noise);
    while (next_window < windows.size() && windows[next_window].begin <= time) active.push_back(next_window++);
    active.erase(std::remove_if(active.begin(), active.end(), [&](size_t w) { return windows[w].end < time; }),
                 active.end());
    sticks.clear();
    for (size_t w : active) {
      const PlantedIon& ion = ions[windows[w].ion];
      const double x = time - ion.rt_apex_s;
      const double sigma = x < 0 ? ion.sigma_lead_s : ion.sigma_trail_s;
      const double amplitude = ion.apex_intensity * det_exp(-0.5 * (x / sigma) * (x / sigma)) * spray *
                               det_exp(0.05 * random.normal());
      for (const Peak& c : ion.centroids) {
        const double intensity = amplitude * c.intensity;
        if (intensity < 0.2 * limit) continue;
        const double sd = std::max(o.ppm_floor, o.ppm_at_limit * std::sqrt(limit / intensity));
        sticks.push_back({c.mz * (1 + (offset_ppm + sd * random.normal()) * 1e-6), intensity});
      }
    }
    std::vector<Peak> merged = merge_at_resolution(sticks, o.resolution);
    for (Peak& p : merged) {
      const double sd = std::sqrt(o.intensity_noise_floor * o.intensity_noise_floor +
                                  o.intensity_noise_at_limit * o.intensity_noise_at_limit * limit / p.intensity);
      p.intensity *= det_exp(sd * random.normal() - 0.5 * sd * sd);
    }
    // Noise peaks, except where the centroider would have seen one peak
    // with a centroid already there.
    std::vector<Peak> peaks;
    for (int k = 0; k < o.noise_peaks; ++k) {
      const double mz = random.uniform(o.mz_low, o.mz_high);
      const double intensity = limit + (o.noise_mean - limit) * random.exponential();
      const double width = o.resolution.fwhm(mz);
      const auto at = std::lower_bound(merged.begin(), merged.end(), mz - width,
                                       [](const Peak& p, double v) { return p.mz < v; });
      if (at != merged.end() && at->mz <= mz + width) continue;
      peaks.push_back({mz, intensity});
    }
    for (const Peak& p : merged) peaks.push_back(p);
    Scan scan;
    ScanHeader& h = scan.header;
    h.num = ++num;
    h.msLevel = 1;
    h.polarity = "+";
    h.scanType = "Full";
    h.retentionTime = time;
    for (const Peak& p : peaks)
      if (p.intensity >= limit && p.mz >= o.mz_low && p.mz <= o.mz_high)
        scan.peaks.push_back({as_float(p.mz), as_float(p.intensity)});
    fill_from_peaks(scan);
    run.scans.push_back(std::move(scan));

    const double step = o.scan_interval_s * (1 + random.uniform(-0.05, 0.05));
    const double keep = det_exp(-step / kDriftTime);
    drift = keep * drift + std::sqrt(1 - keep * keep) * o.calibration_drift_ppm * random.normal();
    time += step;
  }
  fill_run_totals(run);
  return result;
}

void write_truth(const std::string& path, const CrowdedRun& run) {
  std::string text =
      "id\tkind\tpartner\tformula\tmono_mass\tcharge\tmz_lightest\tisotope_mz\trt_apex_s\trt_first_s\trt_last_s\t"
      "fwhm_s\tapex_intensity\tsnr\trelated\thidden_by\thidden_how\toffset_shares\n";
  for (const PlantedIon& ion : run.ions) {
    std::string isotopes;
    for (double mz : ion.isotope_mz) isotopes += (isotopes.empty() ? "" : ",") + format_text("%.6f", mz);
    // The centroids' intensity at each nominal offset 0..6 over the
    // largest centroid's: what an ion chromatogram of that offset holds.
    double shares[7] = {};
    for (const Peak& c : ion.centroids) {
      const long k = std::lround((c.mz - ion.mz_lightest) * ion.charge);
      if (k >= 0 && k < 7) shares[k] += c.intensity;
    }
    std::string share_text;
    for (double v : shares) share_text += (share_text.empty() ? "" : ",") + format_text("%.4f", v);
    text += format_text("%d\t%s\t%s\t%s\t%.6f\t%d\t%.6f\t%s\t%.2f\t%.2f\t%.2f\t%.2f\t%.1f\t%.4g\t%s\t%s\t%s\t%s\n", ion.id,
                        ion_kind_name(ion.kind), ion.partner > 0 ? std::to_string(ion.partner) : std::string(),
                        formula(ion.composition), ion.mono_mass, ion.charge, ion.mz_lightest, isotopes,
                        ion.rt_apex_s, ion.rt_first_s, ion.rt_last_s,
                        (ion.sigma_lead_s + ion.sigma_trail_s) * 1.17741, ion.apex_intensity, ion.snr,
                        ion.related > 0 ? std::to_string(ion.related) : std::string(),
                        ion.hidden_by > 0 ? std::to_string(ion.hidden_by) : std::string(), ion.hidden_how, share_text);
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) VEXILOR_FATAL("failed to write file named [%s]", path);
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written) VEXILOR_FATAL("failed to write file named [%s]", path);
}

}  // namespace vexilor
