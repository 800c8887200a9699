// Every script of the corpus is in canonical form: it parses, prints back
// byte for byte, and printing is a fixed point of parse and print.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vuro/script.h"

namespace vux::vuro {
namespace {

namespace fs = std::filesystem;

fs::path corpusDir() { return fs::path(VURO_CORPUS_DIR); }

TEST(Corpus, CanonicalScriptsRoundTrip) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(corpusDir())) {
    if (entry.path().extension() != ".vuro") continue;
    files++;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::string name = entry.path().filename().string();
    try {
      Doc d = ParseText(text, name);
      std::string printed = PrintDoc(d);
      EXPECT_EQ(printed, text) << name;
      Doc again = ParseText(printed, name);
      EXPECT_EQ(again, d) << name;
      EXPECT_EQ(PrintDoc(again), printed) << name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
    }
  }
  EXPECT_GE(files, 2);
}

}  // namespace
}  // namespace vux::vuro
