// A run's settings pointed at the fake platform, with timings short enough
// for tests, and the fake's workflow endpoints.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "support/fake_platform.h"
#include "support/fake_workflows.h"
#include "workflowrunner/workflowrunner.h"

namespace workflowrunner_test {

namespace wr = vux::workflowrunner;
using vux::json::Value;
using vux::testsupport::FakePlatform;
using vux::testsupport::FakeWorkflows;
using vux::testsupport::Reply;

struct Env {
  FakePlatform p;
  FakeWorkflows wf{p};
  wr::Config cfg;

  explicit Env(std::string runID = "run-1") {
    cfg.RunID = std::move(runID);
    cfg.APIURL = p.URL();
    cfg.Token = FakeWorkflows::kRunToken;
    cfg.CallbackSecret = FakeWorkflows::kSecret;
    cfg.Timeout = std::chrono::seconds(30);
    cfg.T.RetryUnit = std::chrono::milliseconds(1);
    cfg.T.FlushEvery = std::chrono::milliseconds(50);
    cfg.T.DrainDeadline = std::chrono::milliseconds(3000);
    cfg.T.StreamWait = std::chrono::milliseconds(300);
    // The system's interpreter itself when it is there: a wrapper script on
    // PATH (a version manager's shim) starts slowly and adds variables.
    if (vux::base::IsRegular("/usr/bin/python3")) cfg.PythonBin = "/usr/bin/python3";
  }
};

}  // namespace workflowrunner_test
