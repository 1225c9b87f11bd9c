// Points the program (and so plindor.ini) into a temporary directory for one test.
#pragma once

#include <gtest/gtest.h>

#include "config/plinmisc.h"
#include "config/windosex.h"
#include "platform/temp_dir.h"

namespace v6tunnel::testing {

class ProgramInTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    InitWinDosEx();
    InitPlinMisc();
    saved_ = ProgramPath();
    ASSERT_FALSE(dir_.path().empty());
    config_testing::UseProgramPath(ShortString(dir_ / "client"));
  }
  void TearDown() override { config_testing::UseProgramPath(saved_); }

  // Writes plindor.ini beside the program.
  void WriteConfig(std::string_view text) { dir_.Write("plindor.ini", text); }

  TempDir dir_;
  ShortString saved_;
};

}  // namespace v6tunnel::testing
