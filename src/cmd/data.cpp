// data ingest / query / list / prune over the local dataset store.
#include "cmd/data.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <memory>

#include "base/files.h"
#include "base/signals.h"
#include "base/text.h"
#include "dataset/dataset.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// Builds the commands that fill, query, list and prune local datasets. Each builder declares flags
// on a new command and attaches a handler that reads them back by name, so both strings must stay
// equal. A handler checks its input first, then opens the store, runs one store operation, closes
// the store and prints the outcome. Nothing is shared between commands except the data on disk,
// which the data-dir flag locates.
constexpr const char* kDataDirHelp = "Data directory (default: $VUX_AGENT_DIR or ~/.vux/agent)";

// What prune prints. No field is marked to be omitted when empty, so a run that deletes nothing
// still shows deleted_rows as 0.
struct PruneResult {
  std::string Dataset;
  int64_t DeletedRows = 0;
  int64_t KeepDays = 0;
};
VUX_JSON_RECORD(PruneResult, json::Field("dataset", &PruneResult::Dataset),
                json::Field("deleted_rows", &PruneResult::DeletedRows),
                json::Field("keep_days", &PruneResult::KeepDays));

// The looked-up flag is dereferenced without a check, so these two helpers may only be given names
// that the command's builder declared.
std::string flagString(cli::Command& cmd, std::string_view name) { return cmd.LookupFlag(name)->String(); }
bool flagBool(cli::Command& cmd, std::string_view name) { return cmd.LookupFlag(name)->Bool(); }

// Reads standard input in large blocks straight from the descriptor.
size_t readStdin(char* p, size_t n) {
  // A signal can interrupt a blocked read without any loss of data, so EINTR just retries. Other
  // errors throw. A return of 0 is the end of input, and a count below n is normal for a pipe.
  while (true) {
    ssize_t r = ::read(STDIN_FILENO, p, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) throw Error(base::ErrnoText(errno));
  }
}

// Needs a command that declares data-dir, as the four builders here do. When the flag is not
// given, its empty default is passed on to the store. The caller owns the returned store.
std::unique_ptr<dataset::Store> openStore(cli::Command& cmd) {
  return dataset::Store::Open(flagString(cmd, "data-dir"));
}

}  // namespace

// Builds ingest, whose handler picks one of three routes: following a file, reading a file once
// from its checkpoint, or reading standard input. All three fill the same statistics, so closing
// and printing are shared at the end.
std::unique_ptr<cli::Command> newDataIngestCmd() {
  auto c = std::make_unique<cli::Command>(
      "ingest", "Ingest log/data lines into a typed dataset (stdin, or checkpointed --file)");
  c->longHelp =
      "Each line is validated and coerced against the schema, and rows are appended in batched\n"
      "transactions. Unknown keys are ignored; missing fields become NULL. Bad rows are counted and\n"
      "skipped unless --strict.\n"
      "\n"
      "Two sources:\n"
      "  stdin (default)   a one-shot pipe; no position tracking.\n"
      "  --file <path>     incremental: a byte-offset checkpoint per (dataset, file) is stored with the\n"
      "                    data and committed atomically with it, so repeated runs ingest only new lines\n"
      "                    and can be scheduled periodically. Rotation and truncation are detected.\n"
      "                    --follow keeps tailing the file (run it as a service).\n"
      "\n"
      "Formats: jsonl (default; one JSON object per line) or combined (web-server access logs, parsed\n"
      "into ip, method, path, status, bytes and ts without a converter).";
  c->example =
      "  # periodic (cron / timer): ingest what is new since the last run\n"
      "  vux data ingest --dataset requests --schema requests.schema.json \\\n"
      "      --file /var/log/web/access.log --format combined\n"
      "\n"
      "  # continuous: follow the log as a service\n"
      "  vux data ingest --dataset requests --schema requests.schema.json \\\n"
      "      --file /var/log/web/access.log --format combined --follow\n"
      "\n"
      "  # custom formats: pipe JSON lines from your own converter\n"
      "  my-exporter | vux data ingest --dataset metrics --schema metrics.schema.json";
  cli::FlagSet& f = c->Flags();
  f.String("dataset", "", "", "Dataset name (e.g. requests)");
  f.String("schema", "", "", "Path to the schema JSON file");
  f.String("data-dir", "", "", kDataDirHelp);
  f.String("file", "", "", "Ingest from this file with a resume checkpoint (instead of stdin)");
  f.String("format", "", "jsonl", "Line format: jsonl, or combined (the access logs of common web servers)");
  f.Bool("follow", "", false, "Keep tailing --file as it grows, surviving rotation (run as a service)");
  f.Bool("strict", "", false, "Abort on the first invalid row instead of skipping it");
  f.Bool("replace", "", false, "Drop and recreate the dataset if the schema changed");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    std::string name = flagString(cmd, "dataset");
    std::string schemaPath = flagString(cmd, "schema");
    std::string file = flagString(cmd, "file");
    bool follow = flagBool(cmd, "follow");
    // Flag combinations are checked before any file is touched. Both names are needed even for a
    // dataset that already exists.
    if (name.empty() || schemaPath.empty()) {
      output::Errorf(3, "validation", "pass --dataset and --schema", "dataset name and schema file are required");
    }
    if (follow && file.empty()) {
      output::Errorf(3, "validation", "--follow needs --file (stdin has no position to resume from)",
                     "--follow requires --file");
    }
    // The schema is loaded before the store is opened, so an unreadable schema file fails without
    // the store being involved.
    dataset::Schema schema = dataset::LoadSchemaFile(schemaPath);
    auto store = openStore(cmd);
    dataset::IngestOptions opts;
    opts.Strict = flagBool(cmd, "strict");
    opts.Replace = flagBool(cmd, "replace");
    opts.Format = flagString(cmd, "format");
    dataset::IngestStats stats;
    if (!file.empty() && follow) {
      // Stopping the service commits what is pending and prints the counts.
      dataset::TailOptions t;
      t.Path = file;
      t.Follow = true;
      t.Options = opts;
      // The root context is what lets a stop request reach the tailing loop, so that IngestFile
      // can return its statistics and the lines below can close the store and print them.
      stats = store->IngestFile(base::RootContext(), name, schema, t);
    } else {
      // Without --follow an interrupt ends the process as it would without
      // a handler; committed batches (and their checkpoint) stay.
      uint64_t id = base::OnSignal([](int sig) { ::_exit(128 + sig); });
      // The guard removes the callback when this block is left, by an exception as well. Closing
      // the store and printing then run without the immediate exit in place.
      struct Unregister {
        uint64_t id;
        ~Unregister() { base::RemoveSignalCallback(id); }
      } unregister{id};
      if (!file.empty()) {
        dataset::TailOptions t;
        t.Path = file;
        t.Options = opts;
        // A background context is enough here, because an interrupt is handled by the callback
        // above and not by cancellation.
        stats = store->IngestFile(Context::Background(), name, schema, t);
      } else {
        // Standard input is pulled through readStdin block by block, so the input need not fit in
        // memory at once or end before the work starts.
        stats = store->Ingest(name, schema, readStdin, opts);
      }
    }
    store->Close();
    output::Print(stats);
  };
  return c;
}

// Builds query, whose handler copies the flags into one Query value. Operation, field and time
// range go to the store unchecked. A dataset name is not demanded here, since list_datasets works
// without one.
std::unique_ptr<cli::Command> newDataQueryCmd() {
  auto c = std::make_unique<cli::Command>("query", "Run a structured query against a local dataset");
  c->longHelp =
      "Runs the same query engine the server agent exposes to AI characters —\n"
      "useful for debugging what a character would see.";
  c->example =
      "  vux data query --dataset requests --op count_distinct --field ip --since -24h\n"
      "  vux data query --dataset requests --op group_by --field path --filter 'status:gte:500'\n"
      "  vux data query --op list_datasets";
  cli::FlagSet& f = c->Flags();
  f.String("dataset", "", "", "Dataset name");
  f.String("op", "", "count", "Operation: list_datasets, count, count_distinct, group_by, stats (min/max/avg), latest");
  f.String("field", "", "", "Field for count_distinct / group_by / stats");
  f.String("since", "", "", "Time-range start (RFC3339 or relative like -24h)");
  f.String("until", "", "", "Time-range end (RFC3339 or relative)");
  f.Int("limit", "", 0, "Max group_by buckets (default 20, max 100)");
  f.StringArray("filter", "", {}, "Row filter field:op:value (repeatable; ops: eq,ne,gt,gte,lt,lte,contains)");
  f.String("data-dir", "", "", kDataDirHelp);
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    dataset::Query q;
    q.Dataset = flagString(cmd, "dataset");
    q.Op = flagString(cmd, "op");
    q.Field = flagString(cmd, "field");
    q.Since = flagString(cmd, "since");
    q.Until = flagString(cmd, "until");
    // Zero stands for "not given", and the help text names the default that then applies.
    q.Limit = cmd.LookupFlag("limit")->Int();
    const std::vector<std::string>& filters = cmd.LookupFlag("filter")->StringSlice();
    for (const std::string& text : filters) {
      // Looks for the first two colons. The second search runs only if the first succeeded,
      // because npos + 1 would wrap to 0 and start over at the beginning. For "status:gte:500" a
      // is 6 and b is 10.
      size_t a = text.find(':');
      size_t b = a == std::string::npos ? std::string::npos : text.find(':', a + 1);
      if (b == std::string::npos) {
        output::Errorf(3, "validation", "format is field:op:value, e.g. status:gte:500", "invalid --filter {}",
                       base::Quote(text));
      }
      // With those positions the parts are "status", the 3 characters from 7 ("gte") and "500".
      // Later colons stay in the value, so "path:contains:a:b" looks for "a:b". Both colons must
      // have been found by this point, or the offsets would be meaningless.
      q.Filters.push_back({text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1)});
    }
    // The store is opened after all filters have parsed, so a malformed one ends the command
    // without opening it.
    auto store = openStore(cmd);
    dataset::Result r = store->Run(q);
    store->Close();
    output::Print(r);
  };
  return c;
}

// Builds list, which needs no flag. The datasets are copied into a vector before the store is
// closed, so printing does not depend on an open store.
std::unique_ptr<cli::Command> newDataListCmd() {
  auto c = std::make_unique<cli::Command>("list", "List local datasets with row counts and time coverage");
  c->Flags().String("data-dir", "", "", kDataDirHelp);
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    auto store = openStore(cmd);
    std::vector<dataset::DatasetInfo> list = store->ListDatasets();
    store->Close();
    std::optional<std::vector<dataset::DatasetInfo>> out;  // none prints null
    if (!list.empty()) out = std::move(list);
    output::Print(out);
  };
  return c;
}

// Builds prune. The result doubles as a holder for the parsed flags, so the output repeats the
// dataset and the period that were asked for next to the number of deleted rows.
std::unique_ptr<cli::Command> newDataPruneCmd() {
  auto c = std::make_unique<cli::Command>("prune",
                                          "Delete dataset rows older than N days (by the dataset's time field)");
  cli::FlagSet& f = c->Flags();
  f.String("dataset", "", "", "Dataset name");
  f.Int("keep-days", "", 30, "Keep rows newer than this many days");
  f.String("data-dir", "", "", kDataDirHelp);
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    PruneResult r;
    r.Dataset = flagString(cmd, "dataset");
    r.KeepDays = cmd.LookupFlag("keep-days")->Int();
    if (r.Dataset.empty()) output::Errorf(3, "validation", "pass --dataset", "dataset name is required");
    auto store = openStore(cmd);
    // The flag holds 64 bits while the store takes an int. Clamping pins an oversized period to
    // the limit, where a plain cast could wrap it to a short or negative one and delete rows meant
    // to be kept.
    r.DeletedRows = store->Prune(r.Dataset, cli::ClampToInt(r.KeepDays));
    store->Close();
    output::Print(r);
  };
  return c;
}

// Replaces the group's long help and hands ownership of the new subcommands to it. Call it once
// per group, as a second call would add the same four again.
void addDataCommands(cli::Command& data) {
  data.longHelp =
      "Datasets are typed tables in a local SQLite store (~/.vux/agent/data.db; override with\n"
      "$VUX_AGENT_DIR). Pipe JSON lines into `ingest` with a schema file, then query them locally with\n"
      "`query` — or let your AI characters query them live through a running `vux serve agent`.\n"
      "\n"
      "Schema file example:\n"
      "  {\"fields\": {\"ip\": \"string\", \"status\": \"number\", \"ts\": \"timestamp\"}, \"time_field\": \"ts\"}\n"
      "\n"
      "Types: string, number, timestamp (RFC3339, or unix seconds/milliseconds/microseconds/nanoseconds —\n"
      "the unit is inferred from the magnitude).";
  data.AddCommands(newDataIngestCmd(), newDataQueryCmd(), newDataListCmd(), newDataPruneCmd());
}

}  // namespace vux::cmd
