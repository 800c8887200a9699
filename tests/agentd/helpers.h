// Shared fixture of the server agent suites: a real dataset store and a real
// skills directory in a temporary folder, and the fake platform reached
// through the real client.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "agentd/agentd.h"
#include "base/files.h"
#include "base/json.h"
#include "support/fake_characters.h"
#include "support/fake_platform.h"
#include "support/process_watch.h"

namespace vux::agentd::testing {

using json::Value;
using testsupport::FakeCharacters;
using testsupport::FakePlatform;
using testsupport::FakePoll;
using testsupport::Eventually;
using testsupport::ProcessAlive;

// A skill manifest file in the skills directory.
inline void WriteSkill(const std::string& dir, const std::string& name, const std::string& body) {
  base::WriteFile(dir + "/" + name + ".json", body, 0644);
}

// A shell-form skill with one declared text argument.
inline std::string ShellSkill(const std::string& name, const std::string& script, const std::string& arg = "arg") {
  Value m{{"name", name},
          {"description", "runs " + name},
          {"input_schema", Value{{"type", "object"}, {"properties", Value{{arg, Value{{"type", "string"}}}}}}},
          {"shell", script}};
  return json::Marshal(m);
}

inline client::AgentCommand Command(const std::string& id, const std::string& capability, Value input = Value::object(),
                                    std::string expiresAt = "") {
  client::AgentCommand c;
  c.ID = id;
  c.Capability = capability;
  for (auto it = input.begin(); it != input.end(); ++it) c.Input[it.key()] = it.value();
  c.ExpiresAt = std::move(expiresAt);
  return c;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VUX_SKILLS_DIR", skillsDir().c_str(), 1);
    base::MkdirAll(skillsDir(), 0700);
    store = dataset::Store::Open(dataDir());
  }
  void TearDown() override {
    if (store) store->Close();
  }

  std::string dataDir() const { return tmp.Join("agent"); }
  std::string skillsDir() const { return tmp.Join("skills"); }

  void Ingest(const std::string& name, const std::string& lines) {
    dataset::Schema s;
    s.Fields = {{"ip", "string"}, {"status", "number"}, {"ts", "timestamp"}};
    s.TimeField = "ts";
    std::istringstream in(lines);
    store->Ingest(name, s, in, {});
  }

  std::vector<skills::CustomSkill> Manifests() { return skills::LoadCustomSkills(skillsDir()).Skills; }

  base::TempDir tmp{"vux-agentd-*"};
  std::unique_ptr<dataset::Store> store;
};

}  // namespace vux::agentd::testing
