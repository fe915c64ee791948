#pragma once
// A test fixture for code that reads the process-wide settings: every test
// starts from the built-in settings and leaves them as it found them.

#include <gtest/gtest.h>

#include "settings/Setting.h"

namespace vexilor::test_support {

class BuiltInSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    build_default_settings();
  }
  void TearDown() override { settings_for_update() = saved_; }

 private:
  Settings saved_;
};

}  // namespace vexilor::test_support
