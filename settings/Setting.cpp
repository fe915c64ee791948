#include "settings/Setting.h"

namespace vexilor {

namespace {

Settings& storage() {
  static Settings values;
  return values;
}

}  // namespace

const Settings& settings() { return storage(); }

Settings& settings_for_update() { return storage(); }

}  // namespace vexilor
