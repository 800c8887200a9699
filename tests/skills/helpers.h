// Shared fixture of the skills suites: a temporary workspace that is the
// working directory for the test, environment changes undone afterwards,
// and small readers of results.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/osenv.h"
#include "skills/skills.h"
#include "support/env_guard.h"
#include "support/errors.h"

namespace vux::skills::testing {

using testsupport::EnvGuard;

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = base::Getwd();
    ASSERT_EQ(::chdir(ws.path().c_str()), 0);
    env.Set("VUX_SKILLS_DIR", ws.Join(".skills"));
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_.c_str()), 0); }

  // Writes a file below the workspace (relative paths) or anywhere.
  void write(const std::string& path, const std::string& data, mode_t mode = 0644) {
    base::WriteFile(path, data, mode);
  }

  // The message of what f throws, "" when it returns.
  static std::string errorOf(const std::function<void()>& f) { return testsupport::ErrorOf(f); }

  base::TempDir ws{"vux-skills-ws-*"};
  base::TempDir outside{"vux-skills-out-*"};
  EnvGuard env;

 private:
  std::string old_;
};

inline json::Value args(std::string_view text) { return json::Parse(text); }

// JSON objects compared as the caller serialises them (keys in order).
#define EXPECT_JSON(a, b) EXPECT_EQ(::vux::json::Marshal(a), ::vux::json::Marshal(b))

inline const LocalSkill& find(const std::vector<LocalSkill>& all, std::string_view name) {
  for (const LocalSkill& s : all) {
    if (s.Name == name) return s;
  }
  throw std::runtime_error("no skill " + std::string(name));
}

// Runs a built-in skill's handler without a platform client.
inline Result call(std::string_view name, const json::Value& a) {
  std::vector<LocalSkill> all = GetLocalSkills();
  return find(all, name).Handler(Context::Background(), nullptr, a);
}

}  // namespace vux::skills::testing
