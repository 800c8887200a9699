// The data command group: ingest, query, list and prune local datasets.
#pragma once

#include <memory>

#include "cli/cli.h"

namespace vux::cmd {

std::unique_ptr<cli::Command> newDataIngestCmd();
std::unique_ptr<cli::Command> newDataQueryCmd();
std::unique_ptr<cli::Command> newDataListCmd();
std::unique_ptr<cli::Command> newDataPruneCmd();

// Gives the data group its long help and its four subcommands (ingest,
// query, list, prune), in that order.
void addDataCommands(cli::Command& data);

}  // namespace vux::cmd
