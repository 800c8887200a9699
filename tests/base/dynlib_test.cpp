// Libraries opened on first use: the clear error when one is missing, and
// lookups in one that is present.
#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace vux::base {
namespace {

std::string errorOf(DynLib& lib, const char* symbol) {
  try {
    lib.Symbol(symbol);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(base_DynLib, MissingLibraryFailsEveryLookupWithTheSameClearError) {
  DynLib lib("libvux-absent-test.so.0", "Test engine");
  const std::string want =
      "Test engine unavailable: libvux-absent-test.so.0: cannot open shared object file: No such file "
      "or directory";
  EXPECT_EQ(errorOf(lib, "anything"), want);
  // Later calls do not retry quietly or change the text.
  EXPECT_EQ(errorOf(lib, "other"), want);
  EXPECT_THROW(lib.Load(), Error);
}

TEST(base_DynLib, FindsSymbolsAndNamesTheMissingOne) {
  DynLib lib("libm.so.6", "Maths library");
  EXPECT_NO_THROW(lib.Load());
  auto* cosine = lib.Function<double(double)>("cos");
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_DOUBLE_EQ(lib.Function<double(double)>("sqrt")(2.25), 1.5);
  std::string err = errorOf(lib, "vux_no_such_symbol");
  EXPECT_EQ(err.rfind("Maths library unavailable: ", 0), 0u) << err;
  EXPECT_NE(err.find("undefined symbol: vux_no_such_symbol"), std::string::npos) << err;
  // A missing symbol does not spoil the library for the others.
  EXPECT_EQ(lib.Function<double(double)>("cos")(0.0), 1.0);
}

TEST(base_DynLib, ConcurrentFirstUseIsSafe) {
  DynLib lib("libm.so.6", "Maths library");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (lib.Function<double(double)>("cos")(0.0) == 1.0) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace vux::base
