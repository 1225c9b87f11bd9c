// A text database in a fresh program directory: ProgramPath points into a temporary
// directory, and access.inf there is written and read back by the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "auth/authtext.h"
#include "auth/temp_dir_fixture.h"
#include "config/windosex.h"

namespace v6tunnel::testing {

class AuthTextTest : public ::testing::Test {
 protected:
  void SetUp() override { windosex_testing::SetProgramPath(ShortString(tmp / "v6tunnel")); }
  void TearDown() override { authtext_testing::SetFaultHook(nullptr); }

  void Db(const std::string& content) { WriteFile(tmp / "access.inf", content); }
  std::string DbText() const { return ReadFile(tmp / "access.inf"); }
  std::string File(const std::string& name) const { return ReadFile(tmp / name); }
  bool Has(const std::string& name) const { return Exists(tmp / name); }

  TempDir tmp;
  TAuthText auth;
  bool decided = false;
};

}  // namespace v6tunnel::testing
