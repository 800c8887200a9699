// One artifact service process per test suite, shared by its tests.
#pragma once

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/artifact_service.h"

namespace vux::artifactsvc {

template <class Suite>
class SharedService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc = new testsupport::ArtifactService(); }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }

 public:
  // base with every key of extra set over it.
  static json::Value with(json::Value base, const json::Value& extra) {
    if (extra.is_object()) base.update(extra);
    return base;
  }

 protected:
  static inline testsupport::ArtifactService* svc = nullptr;
};

}  // namespace vux::artifactsvc
