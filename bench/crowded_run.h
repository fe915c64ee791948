#pragma once
// Runs as crowded and imperfect as real ones, with their truth: thousands
// of untagged peptide-like and metabolite-like ions drawn as whole-atom
// elemental compositions, dibromide-tagged species and halogenated
// look-alikes, each ion's exact fine structure merged into centroids at the
// analyser's resolution, a centroid m/z error that grows towards the
// detection limit, a drifting calibration offset per scan, multiplicative
// intensity noise, random noise peaks and a detection limit. Overlapping
// envelopes blend as they do on an instrument, so that two untagged
// envelopes of one charge 2 Da apart happen as often as chance makes them.
//
// Deterministic: the generator has its own random numbers and its own exp
// and log, so the same options give the same run on every platform.

#include <cstdint>
#include <string>
#include <vector>

#include "chemistry/elements.h"
#include "run/run.h"

namespace vexilor {

// How the resolving power varies with m/z: an orbital trap's falls as
// 1/sqrt(m/z), a time-of-flight analyser's stays flat.
enum class Analyser { Orbitrap, TimeOfFlight };

struct Resolution {
  double at_400 = 60000;  // resolving power m/z / FWHM at m/z 400
  Analyser analyser = Analyser::Orbitrap;

  double power(double mz) const;
  // Full width at half maximum of a peak at mz.
  double fwhm(double mz) const { return mz / power(mz); }
};

struct CrowdedRunOptions {
  uint64_t seed = 1;
  double minutes = 30;
  double scan_interval_s = 1.0;  // between MS1 scans, each jittered by up to 5 %
  double mz_low = 300, mz_high = 2000;  // the scan range

  // Untagged ions; their second charge states and chemical relatives
  // (deamidated peptides, small molecules one double bond apart) come on top.
  int untagged = 15000;
  double metabolite_fraction = 0.2;  // of the untagged: small molecules, not peptides
  double background_fraction = 0.03;  // of the untagged: eluting over minutes
  double untagged_partner_fraction = 0.3;  // with a second charge state, z+-1
  bool relatives = true;  // plant chemical relatives of untagged ions
  // Apex intensity of an untagged ion's largest centroid, log-uniform
  // between these multiples of the mean noise-peak intensity.
  double untagged_low = 0.5, untagged_high = 2000;
  double peptide_mass_median = 1600;  // Da; log-normal, sigma 0.45, 500 to 6000

  int tagged = 40;
  int lookalikes = 40;  // chloride, dichloride and monobromide carriers, in turn
  double tagged_partner_fraction = 0.25;
  int tagged_charge_low = 1, tagged_charge_high = 5;
  double tagged_mass_low = 800, tagged_mass_high = 6000;
  // Signal-to-noise of tagged and look-alike ions, log-uniform.
  double snr_low = 0.5, snr_high = 500;

  // Tagged species planted under a taller co-eluting untagged envelope of
  // their charge, that many times taller (log-uniform): in turn coincident
  // (the tag's first peak on one of the envelope's first three isotope
  // peaks, so that the envelope's peaks fall on the tag's) and interleaved
  // (the tag's peaks 0.2 to 0.8 of an isotope spacing from the envelope's).
  // The tagged species of charge 1 to 5 and signal-to-noise snr_low..high.
  int hidden = 0;
  double hidden_ratio_low = 2, hidden_ratio_high = 20;
  // The same run with the hidden species' envelopes left out (the same
  // random draws, so the same tagged species): what a search finds of them
  // where nothing hides them.
  bool hidden_envelopes = true;

  Resolution resolution;
  // One standard deviation of a centroid's m/z error, ppm: ppm_at_limit
  // at the detection limit, falling as 1/sqrt(intensity) to ppm_floor.
  double ppm_at_limit = 8, ppm_floor = 0.5;
  // Per-scan calibration offset, ppm: a slow drift (this standard
  // deviation, correlated over five minutes) plus jitter from scan to scan.
  double calibration_drift_ppm = 3, calibration_jitter_ppm = 0.7;
  // Multiplicative intensity noise of a centroid: relative standard
  // deviation sqrt(floor^2 + at_limit^2 * limit / intensity).
  double intensity_noise_floor = 0.04, intensity_noise_at_limit = 0.3;
  double spray_noise = 0.08;  // of all ions of a scan together (log-normal sigma)

  double detection_limit = 5000;
  int noise_peaks = 1500;     // per MS1 scan
  double noise_mean = 15500;  // mean noise-peak intensity: the limit plus an exponential
  // Elution full width at half maximum, log-uniform, seconds; the trailing
  // side up to 60 % wider (tailing).
  double fwhm_low_s = 10, fwhm_high_s = 60;

  // One run of a study: with species_seed above 0 the tagged and look-alike
  // ions come from that seed alone, so runs of one species_seed hold the
  // same molecules (the same ids) among their own untagged ions and noise
  // (seed). Then each run moves their apex times from t to
  // t + rt_shift_s + rt_warp_s * sin(pi * t / duration) (a shift and a
  // nonlinear part along the gradient, monotone while |rt_warp_s| * pi is
  // below the duration), scales each molecule's intensity by a log-normal
  // factor of sigma abundance_sigma, and by dropout_scale with chance
  // dropout (a species below detection in that run).
  uint64_t species_seed = 0;
  double rt_shift_s = 0, rt_warp_s = 0;
  double abundance_sigma = 0.2;
  double dropout = 0, dropout_scale = 0.1;
};

// The shape of the runs of the sparse trust measurement (32 minutes of
// MS1 scans 1.6 s apart, about 240 untagged envelopes, 30 tagged species of
// charge 2 to 5 and 800 to 4000 Da, 2000 noise peaks per scan of mean
// intensity 15500), made by this generator.
CrowdedRunOptions sparse_run_options(uint64_t seed);

enum class IonKind { Tagged, Chloride, Dichloride, Monobromide, Peptide, Metabolite, Background };

// "tagged", "chloride", ... as the truth file writes them.
const char* ion_kind_name(IonKind kind);

// What the tag adds to its carrier: a dibromobenzoyl group in place of one
// hydrogen, net C7H2Br2O; the look-alikes' chloro-, dichloro- and
// bromobenzoyl groups add C7H3ClO, C7H2Cl2O and C7H3BrO.
Composition tag_composition(IonKind kind);

struct PlantedIon {
  int id = 0;  // 1, 2, ... in the truth file's order
  IonKind kind = IonKind::Peptide;
  Composition composition;
  double mono_mass = 0;  // neutral, of the lightest isotopes
  int charge = 1;
  double mz_lightest = 0;  // (mono_mass + charge * proton) / charge
  // m/z of the aggregate centroids of nominal offsets 0..6 (exact chemistry).
  std::vector<double> isotope_mz;
  // The ion alone merged at the resolution: exact m/z, intensity relative
  // to the largest centroid (1).
  std::vector<Peak> centroids;
  double rt_apex_s = 0;
  double sigma_lead_s = 0, sigma_trail_s = 0;
  // Elution: where the largest centroid is expected above the detection
  // limit, never narrower than the apex +- 2 sigma.
  double rt_first_s = 0, rt_last_s = 0;
  double apex_intensity = 0;  // of the largest centroid at the apex, without noise
  double snr = 0;             // apex_intensity over the mean noise-peak intensity
  int partner = 0;            // id of the same molecule at the other charge, 0 when none
  // id of the ion this one is a chemical relative of (a deamidated form,
  // one double bond fewer), 0 when none.
  int related = 0;
  // For a tagged ion planted under an envelope: the envelope's id, and
  // "coincident" or "interleaved"; 0 and empty otherwise.
  int hidden_by = 0;
  const char* hidden_how = "";
};

struct CrowdedRun {
  MsRun run;  // MS1 scans only; m/z and intensities rounded to 32-bit floats as the file stores them
  std::vector<PlantedIon> ions;
  double noise_mean = 0;
};

CrowdedRun make_crowded_run(const CrowdedRunOptions& options);

// Sticks (m/z, intensity) as the analyser's centroider gives them: the sum
// of Gaussians of width resolution.fwhm(m/z) cut at each local maximum's
// flanking minima, each part's centroid its intensity-weighted mean m/z and
// its intensity the sticks' share in it. Sticks farther apart than about
// the peak width stay as they are; the result is sorted by m/z.
std::vector<Peak> merge_at_resolution(std::vector<Peak> sticks, const Resolution& resolution);

// One ion of the composition alone, as the analyser at this resolution
// centroids it: its exact fine structure (variants below 1e-5 of the
// largest nominal offset's abundance added back per offset at their mean
// mass, so that every offset keeps its exact total and centroid), from the
// lightest isotopes to the last nominal offset reaching 1e-4 of the
// largest, merged by merge_at_resolution; intensities relative to the
// largest centroid (1), centroids below 1e-4 of it left out.
std::vector<Peak> ion_centroids(const Composition& composition, int charge, const Resolution& resolution);

// "C100H158N27O31S2Br2": the composition as a formula, elements in a fixed order.
std::string formula(const Composition& composition);

// The truth as a tab-separated table, one row per planted ion, with a
// header line; ends the process through the fatal-error reporter when the
// file cannot be written.
void write_truth(const std::string& path, const CrowdedRun& run);

}  // namespace vexilor
