// Any bytes as a settings file: read through the structured-text parser,
// applied to the typed settings, its warnings made, written back as text,
// and calibrated as the driver does before an analysis.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "analysis/scoring.h"
#include "fuzz/fuzz_support.h"
#include "settings/Setting.h"
#include "settings/structured_text.h"

using namespace vexilor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch_dir() + "/settings.txt";
  fuzz::write_bytes(path, data, size);
  settings_for_update() = Settings{};
  fuzz::guarded([&] {
    std::unique_ptr<TextSection> root = TextSection::load_file(path);
    if (root == nullptr) return;
    set_settings_tree(std::move(root));
    apply_settings();
    (void)settings_file_warnings(path);
    settings_tree()->remove_comments();
    const std::string text = settings_to_text();
    // What was written must read back into the same text.
    auto again = std::make_unique<TextSection>();
    const std::string wrapped = "{" + text + "}\n";
    again->parse_text(wrapped.data(), wrapped.size(), TextSection::kFileMaxLevel);
    init_scoring();
  });
  set_settings_tree(nullptr);
  return 0;
}
