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
  int8_t tag_index = 0;
  // The closest alternative explanation, whose pattern `alternative` holds:
  // its kind, its tag (for AlternativeKind::Tag; the chosen tag itself
  // when the alternative is the pattern misaligned), its sulfur count and
  // the isotope offset of its first peak.
  AlternativeKind alternative_kind = AlternativeKind::None;
  int8_t alternative_tag = 0;  // a tag index, as tag_index
  int8_t alternative_sulfur = 0;
  int8_t alternative_shift = 0;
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
  double observed[20] = {};     // isotope offsets -4..15: element k + 4 is offset k
  double expected[16] = {};     // offsets 0..15
  double alternative[20] = {};  // offsets -4..15

  static constexpr int kObservedLow = -4;
  double& observed_at(int offset) { return observed[offset + 4]; }
  double observed_at(int offset) const { return observed[offset + 4]; }
};

}  // namespace vexilor
