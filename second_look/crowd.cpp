#include "second_look/crowd.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <mutex>

#include "chemistry/elements.h"
#include "chemistry/isotope_pattern.h"
#include "second_look/coincident.h"
#include "second_look/peak_lists.h"

namespace vexilor {
namespace {

// The grid positions an envelope explains: those of its averagine shape
// holding at least this share of its tallest peak, at most kMostExplained.
constexpr double kShareExplained = 0.01;
constexpr int kMostExplained = 24;
// The tag's pattern fitted to a candidate's sums: its first this many entries.
constexpr int kShapeFitted = 10;
// The explaining envelopes' shapes by mass to kExplainedMassStep Da: their
// heights only bound what a peak may be, and charges up to 8 put masses up
// to 8 times the run's m/z range in the cache.
constexpr double kExplainedMassStep = 10;
// An envelope's M+1 (and its M+2 where averagine puts it at this share of
// M0 or more) within kShapeFactor times either way of what averagine gives.
constexpr double kShapeCheckedShare = 0.3;
constexpr double kShapeFactor = 2;
// Envelopes above this many buckets (100 kDa) explain nothing.
constexpr long kMostBuckets = 10000;

// An averagine envelope's peaks relative to its first, by mass (to
// kExplainedMassStep Da), up to the last it explains. Every ion of every
// bundle asks at every charge, on every worker: each bucket is computed
// once for the process (a value depends on its bucket alone) and read
// without a lock afterwards.
const std::vector<double>& explained_shares(double neutral_mass) {
  // Never destroyed: a worker may still read them while the process ends
  // on another thread's fatal error.
  struct Table {
    std::array<std::once_flag, kMostBuckets + 1> made;
    std::array<std::vector<double>, kMostBuckets + 1> shares;
  };
  static Table* const table = new Table;
  static const std::vector<double>* const none = new std::vector<double>;
  std::array<std::once_flag, kMostBuckets + 1>& made = table->made;
  std::array<std::vector<double>, kMostBuckets + 1>& shares = table->shares;
  const long bucket = std::max(std::lround(neutral_mass / kExplainedMassStep), 1L);
  if (!(bucket <= kMostBuckets)) return *none;
  const size_t at = static_cast<size_t>(bucket);
  std::call_once(made[at], [&] {
    const std::vector<AggregatePeak> pattern =
        aggregate_pattern(averagine(static_cast<double>(bucket) * kExplainedMassStep), kMostExplained);
    double top = 0;
    for (const AggregatePeak& p : pattern) top = std::max(top, p.abundance);
    const double first = pattern.empty() ? 0 : pattern.front().abundance;
    size_t reach = 0;
    for (size_t k = 0; k < pattern.size(); ++k) {
      if (pattern[k].abundance >= kShareExplained * top) reach = k + 1;
    }
    for (size_t k = 0; k < reach && first > 0; ++k) shares[at].push_back(pattern[k].abundance / first);
  });
  return shares[at];
}

double neutral_mass(const EnvelopePlace& e) { return (e.mz - kProton) * e.charge; }

// Whether mz lies within the tolerance of the candidate's grid.
bool on_grid(double mz, const CrowdCandidate& c, double tolerance) {
  const double offset = (mz - c.mz) * c.charge;
  return std::fabs(offset - std::round(offset)) <= c.charge * tolerance;
}

// The envelopes whose grid may reach [low, high]: those whose first peak
// lies between low less the widest reach and high.
template <typename Visit>
void envelopes_reaching(const std::vector<EnvelopePlace>& envelopes, double low, double high, Visit visit) {
  const double widest = (kMostExplained + 1) * kEnvelopeSpacing / kCrowdChargeLow;
  auto it = std::lower_bound(envelopes.begin(), envelopes.end(), low - widest,
                             [](const EnvelopePlace& e, double v) { return e.mz < v; });
  for (; it != envelopes.end() && it->mz <= high; ++it) visit(*it);
}

// The envelope's first peak on the candidate's grid, from 4 spacings below
// its first peak up: the tag's own peaks seen at another charge, or an
// envelope its grid shares, which the coincident fit looks at.
bool shares_grid(const EnvelopePlace& e, const CrowdCandidate& c, double tolerance) {
  return e.mz >= c.mz - 4.0 / c.charge - tolerance && on_grid(e.mz, c, tolerance);
}

}  // namespace

std::vector<size_t> ions_by_mz(std::vector<size_t> ions) {
  std::sort(ions.begin(), ions.end());  // indices into an m/z-ascending list
  return ions;
}

std::vector<EnvelopePlace> crowd_envelopes(const std::vector<Peak>& peaks, const std::vector<size_t>& ions,
                                           double tolerance, int first, int last) {
  std::vector<EnvelopePlace> envelopes;
  constexpr int kCharges = kCrowdChargeHigh - kCrowdChargeLow + 1;
  std::vector<RisingLookup> leader(kCharges, RisingLookup(peaks)), partner(kCharges, RisingLookup(peaks)),
      second(kCharges, RisingLookup(peaks));
  for (size_t i : ions) {
    const Peak& p = peaks[i];
    // The highest charge first: an envelope's peaks at 1/z include those
    // a lower charge's grid would take for its own.
    for (int z = kCrowdChargeHigh; z >= kCrowdChargeLow; --z) {
      const size_t c = static_cast<size_t>(z - kCrowdChargeLow);
      const double spacing = kEnvelopeSpacing / z;
      const std::vector<double>& shares = explained_shares((p.mz - kProton) * z);
      if (shares.size() < 2) continue;
      // The partner first: most ions have none at most charges.
      const double m1 = partner[c].tallest(p.mz + spacing, tolerance) / p.intensity;
      if (m1 < shares[1] / kShapeFactor || m1 > shares[1] * kShapeFactor) continue;
      if (leader[c].tallest(p.mz - spacing, tolerance) >= kLeaderShare * p.intensity) continue;
      if (shares.size() > 2 && shares[2] >= kShapeCheckedShare) {
        const double m2 = second[c].tallest(p.mz + 2 * spacing, tolerance) / p.intensity;
        if (m2 < shares[2] / kShapeFactor || m2 > shares[2] * kShapeFactor) continue;
      }
      envelopes.push_back({first, last, z, p.mz, p.intensity});
      break;
    }
  }
  return envelopes;
}

std::vector<CrowdCandidate> crowd_candidates(const std::vector<Peak>& peaks, const std::vector<size_t>& ions,
                                             const std::vector<TagModel>& tags, int z_low, int z_high,
                                             double tolerance) {
  struct Scored {
    CrowdCandidate c;
    double amplitude;
  };
  std::vector<Scored> scored;
  // Each tag's strongest entry and its ratio to the first: the tallest
  // peak there spares most ions the fit.
  struct Strongest {
    int entry;
    double ratio;
  };
  std::vector<uint64_t> prints;
  std::vector<Strongest> strongest;
  for (const TagModel& tag : tags) {
    prints.push_back(tag_fingerprint(tag));
    const std::vector<double>& d = tag.abundance;
    const size_t j = d.empty() ? 0 : static_cast<size_t>(std::max_element(d.begin(), d.end()) - d.begin());
    strongest.push_back({static_cast<int>(j), !d.empty() && d[0] > 0 ? d[j] / d[0] : HUGE_VAL});
  }
  // The ions come in m/z order, so that each lookup rises: one per charge
  // and tag for the strongest entry, one per charge and grid position for
  // the sums.
  const size_t charges = static_cast<size_t>(std::max(z_high - z_low + 1, 0));
  std::vector<RisingLookup> at_strongest(charges * tags.size(), RisingLookup(peaks));
  std::vector<RisingLookup> at_position(charges * (kShapeFitted + 2), RisingLookup(peaks));
  struct Pattern {
    bool known = false;
    long bucket = 0;
    std::vector<ExpectedPeak> pattern;
  };
  std::vector<Pattern> patterns(charges * tags.size());
  for (size_t i : ions) {
    const Peak& p = peaks[i];
    for (int z = z_low; z <= z_high; ++z) {
      const size_t c = static_cast<size_t>(z - z_low);
      const double spacing = kEnvelopeSpacing / z;
      // The tag's shape in the bundle's summed intensities, fitted with one
      // amplitude: grid positions -2 and -1 expected empty. Each position
      // summed once for all tags.
      double best_error = HUGE_VAL, best_amplitude = 0;
      double y[kShapeFitted + 2] = {};
      int summed = -2;
      for (size_t t = 0; t < tags.size(); ++t) {
        if (at_strongest[c * tags.size() + t].tallest(p.mz + strongest[t].entry * spacing, tolerance) <
            kTagShapeShare * strongest[t].ratio * p.intensity)
          continue;
        // The ions rise in m/z, so each charge's and tag's bucket only
        // rises: the pattern is looked up again only when it moves on.
        const long bucket = std::lround((p.mz - kProton) * z / kShapeMassStep);
        Pattern& last = patterns[c * tags.size() + t];
        if (!last.known || last.bucket != bucket) {
          // A copy: the cache may be emptied by a later lookup.
          last.known = true;
          last.bucket = bucket;
          last.pattern = cached_tag_pattern(tags[t], prints[t], bucket, kShapeFitted);
        }
        const std::vector<ExpectedPeak>& e = last.pattern;
        if (e.empty() || !(e[0].abundance > 0)) continue;
        const int n = std::min(static_cast<int>(e.size()), kShapeFitted);
        for (; summed < n; ++summed)
          y[summed + 2] = at_position[c * (kShapeFitted + 2) + static_cast<size_t>(summed + 2)].summed(
              p.mz + summed * spacing, tolerance);
        double ye = 0, ee = 0;
        for (int k = 0; k < n; ++k) {
          ye += y[k + 2] * e[static_cast<size_t>(k)].abundance;
          ee += e[static_cast<size_t>(k)].abundance * e[static_cast<size_t>(k)].abundance;
        }
        if (!(ye > 0)) continue;
        const double a = ye / ee;
        double rss = y[0] * y[0] + y[1] * y[1];
        for (int k = 0; k < n; ++k) {
          const double d = y[k + 2] - a * e[static_cast<size_t>(k)].abundance;
          rss += d * d;
        }
        const double error = rss / (a * a * ee);
        if (error < best_error) {
          best_error = error;
          best_amplitude = a;
        }
      }
      if (best_error <= kCandidateShapeError) scored.push_back({{p.mz, p.intensity, z}, best_amplitude});
    }
  }
  // The strongest first (list order among equals).
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.amplitude > b.amplitude; });
  std::vector<CrowdCandidate> out;
  for (const Scored& c : scored) out.push_back(c.c);
  return out;
}

bool hidden_in_crowd(const std::vector<EnvelopePlace>& envelopes, const CrowdCandidate& c, double tolerance) {
  const double high = c.mz + 15.5 / c.charge;
  bool hidden = false;
  envelopes_reaching(envelopes, c.mz, high, [&](const EnvelopePlace& env) {
    if (hidden || env.intensity <= c.intensity || shares_grid(env, c, tolerance)) return;
    const double reach = static_cast<double>(explained_shares(neutral_mass(env)).size()) * kEnvelopeSpacing / env.charge;
    hidden = env.mz + reach >= c.mz;
  });
  return hidden;
}

std::vector<Peak> without_explained(const std::vector<Peak>& peaks, const std::vector<EnvelopePlace>& envelopes,
                                    const CrowdCandidate& candidate, double tolerance) {
  const double low = candidate.mz - kWalkBelowSpacings / candidate.charge - 2 * tolerance;
  const double high = candidate.mz + kWalkAboveSpacings / candidate.charge + 2 * tolerance;
  const auto begin = first_at_or_above(peaks, low);
  auto end = begin;
  while (end != peaks.end() && end->mz <= high) ++end;
  std::vector<char> explained(static_cast<size_t>(end - begin), 0);
  envelopes_reaching(envelopes, low, high, [&](const EnvelopePlace& e) {
    if (shares_grid(e, candidate, tolerance)) return;
    const std::vector<double>& shares = explained_shares(neutral_mass(e));
    const double spacing = kEnvelopeSpacing / e.charge;
    for (size_t k = 0; k < shares.size(); ++k) {
      const double at = e.mz + static_cast<double>(k) * spacing;
      if (at + tolerance < low) continue;
      if (at - tolerance > high) break;
      const double cap = kExplainedMargin * shares[k] * e.intensity;
      for (auto it = first_at_or_above(peaks, std::max(at - tolerance, low)); it != end && it->mz <= at + tolerance;
           ++it) {
        if (it->intensity <= cap && !on_grid(it->mz, candidate, tolerance)) explained[static_cast<size_t>(it - begin)] = 1;
      }
    }
  });
  std::vector<Peak> kept;
  for (auto it = begin; it != end; ++it) {
    if (!explained[static_cast<size_t>(it - begin)]) kept.push_back(*it);
  }
  return kept;
}

}  // namespace vexilor
