/*
 * Lists the temporary and resume directories by name, so tests can spot leftover files.
 */
#include "upload/helpers.h"

#include "support/dirnames.h"

namespace uploadtest {

std::vector<std::string> Env::TempNames() const { return vux::testsupport::DirNames(dir.Join("tmp")); }
std::vector<std::string> Env::ResumeFiles() const { return vux::testsupport::DirNames(up::resumeDir); }

}  // namespace uploadtest
