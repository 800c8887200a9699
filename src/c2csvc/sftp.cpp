#include "c2csvc/internal.h"

namespace vux::c2csvc {

std::unique_ptr<sftpServer> newSFTPServer(std::shared_ptr<const backendAuth>, std::shared_ptr<loginLimiter>,
                                          std::shared_ptr<connCap>, Config) {
  throw Error("SFTP is not available in this build");
}

}  // namespace vux::c2csvc
