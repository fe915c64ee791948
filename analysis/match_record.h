#pragma once
// One tag pattern found in MS1 data: filled by the search (position and
// observed intensities), by evaluation (metrics and patterns) and by the
// scorer. A plain value record; a new record has every field 0.

#include <cstdint>

namespace vexilor {

enum class AlternativeKind : int8_t { None = 0, Untagged = 1, Tag = 2 };

struct PatternMatch {
  int32_t first_scan = 0;
  int32_t last_scan = 0;
  int8_t charge = 0;
  int8_t observed_peak_index = 0;
  int8_t expected_peak_index = 0;
  int8_t sulfur_count = 0;
  int32_t tag_index = 0;  // into Settings::tag_names; any number of tags fits
  // The closest alternative explanation, whose pattern `alternative` holds:
  // its kind, its sulfur count, the isotope offset of its first peak and
  // its tag (for AlternativeKind::Tag; the chosen tag itself when the
  // alternative is the pattern misaligned). Ordered so that the record
  // keeps its size.
  AlternativeKind alternative_kind = AlternativeKind::None;
  int8_t alternative_sulfur = 0;
  int8_t alternative_shift = 0;
  int32_t alternative_tag = 0;  // a tag index, as tag_index
  double mz = 0;
  double magnitude = 0;
  double linear_error = 0;
  double msqr_error = 0;
  double weighted_error = 0;
  double max_excess = 0;
  double noise = 0;
  double missing = 0;
  double untagged_ratio = 0;
  double misaligned_ratio = 0;
  double wrong_tag_ratio = 0;
  double mz_deviation = 0;
  double peak_correlation = 0;
  double pattern_correlation = 0;
  double score = 0;
  double observed[20] = {};     // isotope offsets -4..15: element k + kObservedOffset is offset k
  double expected[16] = {};     // offsets 0..15
  double alternative[20] = {};  // offsets -4..15, as observed

  // The element of observed (and alternative) holding offset 0: the four
  // offsets below a pattern's first peak are kept for the terms that look
  // below it (the intensity before it, the fits of patterns placed lower).
  static constexpr int kObservedOffset = 4;
  // The highest charge a record can hold (in its signed byte): the search
  // refuses higher ones, and every caller that asks it for a range of
  // charges keeps to 1..kMaxCharge.
  static constexpr int kMaxCharge = INT8_MAX;
  double& observed_at(int offset) { return observed[offset + kObservedOffset]; }
  double observed_at(int offset) const { return observed[offset + kObservedOffset]; }
};

}  // namespace vexilor
