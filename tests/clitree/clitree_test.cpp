/*
 * Exercises the command-line library inside the test process, on a small tree of commands built by
 * the Tree fixture. A test passes a list of words to Execute through the fixture; the library
 * finds the command, parses its flags, checks the arguments and runs hooks and action, which write
 * their names into a shared trace. The tests then compare that trace, the arguments received, the
 * flag values, the error text and the captured output. Flag values and the trace stay in the tree
 * after a run, so each case builds a new one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

using vux::cli::Command;
using vux::cli::Flag;

namespace {

// root (persistent --pretty, --token/-t; pre and post hooks)
//   run <args>  (every flag type)
//   serve       (own persistent pre-run hook, persistent --env-file)
//     agent
//   group
//     leaf (ExactArgs(1), required --name)
//   stub        (a group without subcommands)
//   secret (hidden)
struct Tree {
  // Root owns the whole tree. The three raw pointers below refer to commands inside it and are
  // valid only as long as it lives.
  std::unique_ptr<Command> root;
  Command* run = nullptr;
  Command* agent = nullptr;
  Command* leaf = nullptr;
  // Hooks and actions append to this in the order they run; the part after the colon is the
  // command being run, not the one that owns the hook.
  std::vector<std::string> trace;
  // The positional arguments as the action of run or leaf received them, with flags and their
  // values already taken out.
  std::vector<std::string> gotArgs;
  std::ostringstream out;

  // The hooks capture this and root keeps a pointer to out, so a Tree has to stay at the address
  // where it was built.
  Tree() {
    root = std::make_unique<Command>("vux", "the tool");
    root->version = "1.2.3";
    root->SetOut(&out);
    root->PersistentFlags().Bool("pretty", "", false, "tables");
    root->PersistentFlags().String("token", "t", "", "token");
    root->persistentPreRun = [this](Command& c, const std::vector<std::string>&) {
      trace.push_back("root-pre:" + c.Name());
    };
    root->persistentPostRun = [this](Command& c, const std::vector<std::string>&) {
      trace.push_back("root-post:" + c.Name());
    };

    // The first word is the command's name; the rest shows up only in the usage line. Most flags
    // get a default that is not zero, so a test can tell an untouched flag from one set to zero.
    auto r = std::make_unique<Command>("run <file>", "run things");
    r->Flags().String("str", "s", "def", "a string");
    r->Flags().Bool("bool", "b", false, "a bool");
    r->Flags().Int("num", "n", 7, "an int");
    r->Flags().Int64("big", "", 0, "an int64");
    r->Flags().Float64("ratio", "", 0.5, "a float");
    r->Flags().Duration("wait", "w", std::chrono::seconds(90), "a duration");
    r->Flags().StringSlice("tag", "", {"x"}, "tags");
    r->Flags().Bool("hidden-flag", "", false, "secret").hidden = true;
    r->run = [this](Command&, const std::vector<std::string>& a) {
      trace.push_back("run");
      gotArgs = a;
    };
    // Ownership moves into root, but AddCommand returns a reference to the command now in the
    // tree, and that is what the pointer keeps.
    run = &root->AddCommand(std::move(r));

    auto serve = std::make_unique<Command>("serve", "serve things");
    serve->PersistentFlags().String("env-file", "", "", "env file");
    // Serve has its own pre-run hook but no post-run hook. That difference lets a test see that
    // the two are looked up separately.
    serve->persistentPreRun = [this](Command& c, const std::vector<std::string>&) {
      trace.push_back("serve-pre:" + c.Name());
    };
    auto a = std::make_unique<Command>("agent", "the agent");
    a->run = [this](Command&, const std::vector<std::string>&) { trace.push_back("agent"); };
    // Agent has to be added before serve is moved into root, because the local pointer is empty
    // after the move.
    agent = &serve->AddCommand(std::move(a));
    root->AddCommand(std::move(serve));

    auto g = std::make_unique<Command>("group", "a group");
    auto l = std::make_unique<Command>("leaf <id>", "a leaf");
    l->args = vux::cli::ExactArgs(1);
    l->Flags().String("name", "", "", "the name");
    // The flag is marked by name, so it has to be defined first.
    l->MarkFlagRequired("name");
    l->run = [this](Command&, const std::vector<std::string>& a) {
      trace.push_back("leaf");
      gotArgs = a;
    };
    leaf = &g->AddCommand(std::move(l));
    root->AddCommand(std::move(g));

    // A group whose subcommands are not there yet.
    root->AddCommand(std::make_unique<Command>("stub", "a group to come"));

    auto s = std::make_unique<Command>("secret", "hidden one");
    // Hidden but runnable: it has to stay out of the help text and the completions while remaining
    // part of the tree.
    s->hidden = true;
    s->run = [this](Command&, const std::vector<std::string>&) { trace.push_back("secret"); };
    root->AddCommand(std::move(s));
  }

  // Runs the command line and turns the outcome into text: the message of the exception, or an
  // empty string on success. Expecting "" therefore means the run has to succeed.
  std::string Error(const std::vector<std::string>& args) {
    try {
      root->Execute(args);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

// Each row lists the state of the flags after the run, untouched ones included, so a value that
// lands in the wrong flag shows up as well.
TEST(clitree_CommandTree, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string str;
    bool boolean;
    int64_t num;
    std::string wait;
    std::string tags;
    std::vector<std::string> positional;
  };
  // In a group of short flags, a bool takes no value and parsing goes on: "-bn3" sets b, then
  // gives the rest, 3, to n. For the same reason "--bool false" sets the flag to true and leaves
  // "false" as an argument; only "--bool=false" turns it off. The first --tag replaces the default
  // [x] and later ones add to it, so "a,b" and then "c" give [a,b,c]. A lone "-" is an argument,
  // and so is everything after "--".
  std::vector<Case> cases = {
      {{"run"}, "def", false, 7, "1m30s", "[x]", {}},
      {{"run", "--str=a", "f1"}, "a", false, 7, "1m30s", "[x]", {"f1"}},
      {{"run", "--str", "a b", "f1"}, "a b", false, 7, "1m30s", "[x]", {"f1"}},
      {{"run", "-s", "v", "-b"}, "v", true, 7, "1m30s", "[x]", {}},
      {{"run", "-sv"}, "v", false, 7, "1m30s", "[x]", {}},
      {{"run", "-s=v"}, "v", false, 7, "1m30s", "[x]", {}},
      {{"run", "-bn", "3"}, "def", true, 3, "1m30s", "[x]", {}},
      {{"run", "-bn3"}, "def", true, 3, "1m30s", "[x]", {}},
      {{"run", "--bool=false"}, "def", false, 7, "1m30s", "[x]", {}},
      {{"run", "--bool", "false"}, "def", true, 7, "1m30s", "[x]", {"false"}},
      {{"run", "--num=0x10"}, "def", false, 16, "1m30s", "[x]", {}},
      {{"run", "--num", "-4"}, "def", false, -4, "1m30s", "[x]", {}},
      {{"run", "--num", "99999999999"}, "def", false, 99999999999, "1m30s", "[x]", {}},
      {{"run", "--num", "-9223372036854775808"}, "def", false, INT64_MIN, "1m30s", "[x]", {}},
      {{"run", "--wait", "1h30m"}, "def", false, 7, "1h30m0s", "[x]", {}},
      {{"run", "--wait=.5s"}, "def", false, 7, "500ms", "[x]", {}},
      {{"run", "--tag", "a,b", "--tag", "c"}, "def", false, 7, "1m30s", "[a,b,c]", {}},
      {{"run", "--tag="}, "def", false, 7, "1m30s", "[]", {}},
      {{"run", "f1", "--str", "x", "f2"}, "x", false, 7, "1m30s", "[x]", {"f1", "f2"}},
      {{"run", "--", "--str", "-b"}, "def", false, 7, "1m30s", "[x]", {"--str", "-b"}},
      {{"run", "-", "f"}, "def", false, 7, "1m30s", "[x]", {"-", "f"}},
  };
  for (const auto& c : cases) {
    // A new tree for each row, since flag values from one parse would otherwise show up in the
    // next.
    Tree t;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_EQ(t.Error(c.args), "");
    EXPECT_EQ(t.run->LookupFlag("str")->String(), c.str);
    EXPECT_EQ(t.run->LookupFlag("bool")->Bool(), c.boolean);
    EXPECT_EQ(t.run->LookupFlag("num")->Int(), c.num);
    EXPECT_EQ(t.run->LookupFlag("wait")->ValueString(), c.wait);
    EXPECT_EQ(t.run->LookupFlag("tag")->ValueString(), c.tags);
    EXPECT_EQ(t.gotArgs, c.positional);
  }
}

// The two list types differ in how they read one value: a string slice splits "a,b" into two
// entries, while a string array keeps it as one, quotes included. Both collect repeated flags.
TEST(clitree_CommandTree, ArrayFlagKeepsEachOccurrenceWhole) {
  Command root("vux", "root");
  auto r = std::make_unique<Command>("run", "run things");
  r->Flags().StringArray("each", "", {}, "whole values");
  r->Flags().StringSlice("tag", "", {}, "tags");
  r->run = [](Command&, const std::vector<std::string>&) {};
  Command& run = root.AddCommand(std::move(r));
  root.Execute({"run", "--each", "a,b", "--each=\"q\",c", "--tag", "a,b"});
  EXPECT_EQ(run.LookupFlag("each")->StringSlice(), (std::vector<std::string>{"a,b", "\"q\",c"}));
  EXPECT_EQ(run.LookupFlag("tag")->StringSlice(), (std::vector<std::string>{"a", "b"}));
  // TypeName needs no namespace here because the compiler finds it through the type of its
  // argument.
  EXPECT_EQ(TypeName(run.LookupFlag("each")->type), "stringArray");
}

TEST(clitree_CommandTree, DashDashPositionAndTypedValues) {
  Tree t;
  ASSERT_EQ(t.Error({"run", "a", "--big", "9000000000", "--ratio", "1e-3", "--", "b"}), "");
  // Counts the positional arguments before the "--". Only "a" stands there, as the flags and their
  // values do not count, so the result is 1 although the action receives both "a" and "b".
  EXPECT_EQ(t.run->ArgsLenAtDash(), 1);
  EXPECT_EQ(t.run->LookupFlag("big")->Int(), 9000000000LL);
  EXPECT_DOUBLE_EQ(t.run->LookupFlag("ratio")->Float64(), 0.001);
  EXPECT_EQ(t.gotArgs, (std::vector<std::string>{"a", "b"}));
}

// Changed tells whether a flag was given, not whether its value differs. "--bool=false" repeats
// the default and still counts. A root flag can be asked about through run as well.
TEST(clitree_CommandTree, ChangedCountsExplicitZeroValues) {
  Tree t;
  ASSERT_EQ(t.Error({"run", "--num=0", "--str=", "--bool=false"}), "");
  EXPECT_TRUE(t.run->Changed("num"));
  EXPECT_TRUE(t.run->Changed("str"));
  EXPECT_TRUE(t.run->Changed("bool"));
  EXPECT_FALSE(t.run->Changed("wait"));
  EXPECT_FALSE(t.run->Changed("pretty"));
  EXPECT_EQ(t.run->LookupFlag("num")->Int(), 0);
}

// To find the command, the parser has to know which flags take a value: in "--token abc run" the
// word abc belongs to the flag, while in "--pretty run" the next word is already the command.
TEST(clitree_CommandTree, PersistentFlagsAnywhereAfterThePath) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--token", "abc", "run", "f"},
                                        std::vector<std::string>{"run", "--token", "abc", "f"},
                                        std::vector<std::string>{"run", "f", "-t", "abc"},
                                        std::vector<std::string>{"--pretty", "run", "--token=abc", "f"}}) {
    Tree t;
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_EQ(t.Error(args), "");
    // Looked up from run although the flag is defined on root: the lookup covers inherited flags
    // too.
    EXPECT_EQ(t.run->LookupFlag("token")->String(), "abc");
    EXPECT_EQ(t.gotArgs, std::vector<std::string>{"f"});
    EXPECT_EQ(t.trace, (std::vector<std::string>{"root-pre:run", "run", "root-post:run"}));
  }
}

// For each kind of hook only the closest command that has one counts. Serve's pre-run hook
// replaces root's, but serve has no post-run hook, so root's still runs.
TEST(clitree_CommandTree, OnlyTheNearestPersistentHooksRun) {
  Tree t;
  ASSERT_EQ(t.Error({"serve", "agent", "--env-file", "x.env"}), "");
  EXPECT_EQ(t.trace, (std::vector<std::string>{"serve-pre:agent", "agent", "root-post:agent"}));
  EXPECT_EQ(t.agent->LookupFlag("env-file")->String(), "x.env");

  // Neither group nor leaf has hooks, so both come from root.
  Tree u;
  ASSERT_EQ(u.Error({"group", "leaf", "id1", "--name", "n"}), "");
  EXPECT_EQ(u.trace, (std::vector<std::string>{"root-pre:leaf", "leaf", "root-post:leaf"}));
}

TEST(clitree_CommandTree, FailuresStopBeforeTheCommandAndSkipPostRun) {
  Tree t;
  // Replaces the action with one that throws and leaves no mark in the trace. The pre-run hook has
  // run by then, and the post-run hook must not follow.
  t.run->run = [&](Command&, const std::vector<std::string>&) { throw vux::Error("boom"); };
  EXPECT_EQ(t.Error({"run"}), "boom");
  EXPECT_EQ(t.trace, std::vector<std::string>{"root-pre:run"});

  Tree u;
  // The required --name is missing here too, but the argument count is checked first and is the
  // error reported.
  EXPECT_EQ(u.Error({"group", "leaf"}), "accepts 1 arg(s), received 0");
  EXPECT_TRUE(u.trace.empty()) << "argument errors come before the hooks";
}

TEST(clitree_CommandTree, ParserErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A suggestion is added only when a known name is close, so "rnu" gets one and "bogus" does not.
  // "--nope=1" is reported without its value, and in "-bx" the message names just "-x", because b
  // has already been used up. Root alone has a version, so under run --version is an unknown flag.
  std::vector<Case> cases = {
      {{"bogus"}, "unknown command \"bogus\" for \"vux\""},
      {{"rnu"}, "unknown command \"rnu\" for \"vux\"\n\nDid you mean this?\n\trun\n"},
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "--nope=1"}, "unknown flag: --nope"},
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "-bx"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "--str"}, "flag needs an argument: --str"},
      {{"run", "-s"}, "flag needs an argument: 's' in -s"},
      {{"run", "--num", "abc"},
       "invalid argument \"abc\" for \"-n, --num\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"run", "--bool=maybe"},
       "invalid argument \"maybe\" for \"-b, --bool\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"run", "--wait", "soon"}, "invalid argument \"soon\" for \"-w, --wait\" flag: time: invalid duration \"soon\""},
      {{"run", "---x"}, "bad flag syntax: ---x"},
      {{"run", "--version"}, "unknown flag: --version"},
      {{"group", "leaf", "a", "b", "--name=n"}, "accepts 1 arg(s), received 2"},
      {{"group", "leaf", "a"}, "required flag(s) \"name\" not set"},
      // An unknown word under a group is an error as at the root, wherever
      // the flags stand; so is any word under a group without subcommands.
      {{"group", "laef"}, "unknown command \"laef\" for \"vux group\"\n\nDid you mean this?\n\tleaf\n"},
      {{"group", "--pretty", "zzz", "more"}, "unknown command \"zzz\" for \"vux group\""},
      {{"serve", "agnet"}, "unknown command \"agnet\" for \"vux serve\"\n\nDid you mean this?\n\tagent\n"},
      {{"stub", "anything"}, "unknown command \"anything\" for \"vux stub\""},
  };
  for (const auto& c : cases) {
    Tree t;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(t.Error(c.args), c.want);
    EXPECT_EQ(t.out.str(), "") << "the parser prints nothing on failure";
  }
}

// Numbers that are well formed but not finite get an error type of their own, apart from plain
// syntax errors. 1e309 is beyond the largest double, about 1.8e308, and 0x1p1024 is the first
// power of two that no longer fits.
TEST(clitree_CommandTree, FloatFlagsTakeFiniteNumbersOnly) {
  for (const char* v : {"nan", "NaN", "inf", "-Inf", "+infinity", "1e309", "-1e309", "0x1p1024"}) {
    Tree t;
    SCOPED_TRACE(v);
    // Execute is called directly here because the fixture's Error keeps only the text, and the
    // exception's type matters.
    try {
      t.root->Execute({"run", "--ratio", v});
      ADD_FAILURE() << "accepted";
    } catch (const vux::cli::FlagValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "invalid argument \"" + std::string(v) + "\" for \"--ratio\" flag: must be a finite number");
    }
    EXPECT_EQ(t.trace, std::vector<std::string>{}) << "nothing ran";
  }
  // Values at the edges that have to be accepted: the largest finite double, negative zero,
  // 1e-400, which is too small and becomes 0, and the hexadecimal 0x1p-2, which is 0.25.
  for (const auto& [v, want] : std::vector<std::pair<const char*, double>>{
           {"1.7976931348623157e308", 1.7976931348623157e308}, {"-0", -0.0}, {"1e-400", 0}, {"0x1p-2", 0.25}}) {
    Tree t;
    ASSERT_EQ(t.Error({"run", "--ratio", v}), "") << v;
    EXPECT_EQ(t.run->LookupFlag("ratio")->Float64(), want) << v;
  }
  // A malformed number stays an ordinary parser error.
  Tree t;
  // FlagValueError is caught first, so only an error of another kind reaches the comparison of the
  // text.
  try {
    t.root->Execute({"run", "--ratio", "1.2.3"});
    ADD_FAILURE() << "accepted";
  } catch (const vux::cli::FlagValueError&) {
    ADD_FAILURE() << "a syntax error is no value error";
  } catch (const vux::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "invalid argument \"1.2.3\" for \"--ratio\" flag: strconv.ParseFloat: parsing \"1.2.3\": invalid syntax");
  }
}

// Values outside the range of a 32-bit int stop at its nearest end and do not wrap. 4294967301 is
// 2^32 + 5, so a plain cast would give 5.
TEST(clitree_CommandTree, ClampToIntStopsAtTheIntRange) {
  EXPECT_EQ(vux::cli::ClampToInt(5), 5);
  EXPECT_EQ(vux::cli::ClampToInt(-5), -5);
  EXPECT_EQ(vux::cli::ClampToInt(2147483647), 2147483647);
  EXPECT_EQ(vux::cli::ClampToInt(4294967301), 2147483647) << "no wrap to 5";
  EXPECT_EQ(vux::cli::ClampToInt(INT64_MAX), 2147483647);
  // -2^32 would wrap to 0. The lowest int is written as a subtraction because 2147483648 does not
  // fit in an int before the minus sign is applied.
  EXPECT_EQ(vux::cli::ClampToInt(-4294967296), -2147483647 - 1);
  EXPECT_EQ(vux::cli::ClampToInt(INT64_MIN), -2147483647 - 1);
}

TEST(clitree_CommandTree, ArgumentValidators) {
  struct Case {
    vux::cli::ArgsFn fn;
    int n;
    std::string want;
  };
  // NoArgs words its error as an unknown command and names the first extra argument, while the
  // others state the count they want and the count received. The range includes both ends.
  std::vector<Case> cases = {
      {vux::cli::NoArgs(), 0, ""},
      {vux::cli::NoArgs(), 1, "unknown command \"a0\" for \"vux run\""},
      {vux::cli::ExactArgs(2), 2, ""},
      {vux::cli::ExactArgs(2), 3, "accepts 2 arg(s), received 3"},
      {vux::cli::MinimumNArgs(2), 1, "requires at least 2 arg(s), only received 1"},
      {vux::cli::MinimumNArgs(2), 5, ""},
      {vux::cli::MaximumNArgs(1), 2, "accepts at most 1 arg(s), received 2"},
      {vux::cli::RangeArgs(1, 2), 0, "accepts between 1 and 2 arg(s), received 0"},
      {vux::cli::RangeArgs(1, 2), 2, ""},
  };
  for (const auto& c : cases) {
    Tree t;
    // Puts the validator under test on run, then passes n made-up arguments; with n = 1 the line
    // is "run a0".
    t.run->args = c.fn;
    std::vector<std::string> args{"run"};
    for (int i = 0; i < c.n; i++) args.push_back("a" + std::to_string(i));
    EXPECT_EQ(t.Error(args), c.want) << c.n;
  }
}

TEST(clitree_CommandTree, HelpAndVersionGoToStandardOutput) {
  {
    Tree t;
    // Root has no action of its own, so an empty command line prints its help and counts as
    // success.
    ASSERT_EQ(t.Error({}), "");
    std::string help = t.out.str();
    EXPECT_NE(help.find("Usage:\n  vux [command]"), std::string::npos) << help;
    // The help lists commands by name and not in the order they were added. It also includes
    // completion and help, which the fixture does not add itself.
    EXPECT_NE(help.find("Available Commands:\n  completion  Generate the autocompletion script for the specified shell\n"
                        "  group       a group\n  help        Help about any command\n  run         run things\n"),
              std::string::npos)
        << help;
    EXPECT_EQ(help.find("secret"), std::string::npos) << "hidden commands stay out of help";
    // The flag's type name stands after its long name. Token's default is empty, so no default is
    // shown, unlike the run flags below.
    EXPECT_NE(help.find("  -t, --token string   token\n"), std::string::npos) << help;
    EXPECT_TRUE(t.trace.empty()) << "help runs no hooks";
  }
  {
    Tree t;
    // The action must not run: the help is printed and the trace stays empty.
    ASSERT_EQ(t.Error({"run", "--help"}), "");
    std::string help = t.out.str();
    EXPECT_NE(help.find("Usage:\n  vux run <file> [flags]"), std::string::npos) << help;
    EXPECT_NE(help.find("  -n, --num int         an int (default 7)\n"), std::string::npos) << help;
    EXPECT_NE(help.find("  -s, --str string      a string (default \"def\")\n"), std::string::npos) << help;
    EXPECT_NE(help.find("      --tag strings     tags (default [x])\n"), std::string::npos) << help;
    EXPECT_NE(help.find("Global Flags:\n"), std::string::npos) << help;
    EXPECT_EQ(help.find("hidden-flag"), std::string::npos) << help;
    EXPECT_TRUE(t.trace.empty());
  }
  {
    Tree t;
    // Help for leaf needs neither its argument nor the required --name, both of which a real run
    // would insist on.
    ASSERT_EQ(t.Error({"help", "group", "leaf"}), "");
    EXPECT_EQ(t.out.str().rfind("a leaf\n\nUsage:\n  vux group leaf <id> [flags]", 0), 0u) << t.out.str();
  }
  {
    Tree t;
    ASSERT_EQ(t.Error({"-v"}), "");
    EXPECT_EQ(t.out.str(), "vux version 1.2.3\n");
  }
  {
    Tree t;
    ASSERT_EQ(t.Error({"group"}), "") << "a group without an action prints its help";
    EXPECT_NE(t.out.str().find("Available Commands:\n  leaf"), std::string::npos) << t.out.str();
  }
  // The first element spells out its type so that the plain braces after it can be read as the
  // same kind of pair.
  for (auto [group, help] : {std::pair{"group", "a group"}, {"serve", "serve things"}, {"stub", "a group to come"}}) {
    Tree t;
    ASSERT_EQ(t.Error({group, "--pretty"}), "") << group << ": flags alone still give the help";
    EXPECT_EQ(t.out.str().rfind(help, 0), 0u) << t.out.str();
    EXPECT_TRUE(t.trace.empty());
  }
}

TEST(clitree_CommandTree, TreeIsWalkable) {
  Tree t;
  // Nothing is executed in this test, so the built-in help and completion commands are added by
  // hand. That is why they come last: Commands returns the order of adding, unlike the sorted help
  // text.
  t.root->InitDefaultHelpCmd();
  t.root->InitDefaultCompletionCmd();
  std::vector<std::string> names;
  for (Command* c : t.root->Commands()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"run", "serve", "group", "stub", "secret", "help", "completion"}));
  Command* comp = t.root->FindChild("completion");
  // An assert, because the next lines use the pointer.
  ASSERT_NE(comp, nullptr);
  std::vector<std::string> shells;
  for (Command* c : comp->Commands()) shells.push_back(c->Name());
  EXPECT_EQ(shells, (std::vector<std::string>{"bash", "fish", "powershell", "zsh"}));

  // Agent inherits from each level above it: env-file from serve, pretty and token from root.
  std::vector<std::string> inherited;
  for (Flag* f : t.agent->InheritedFlags()) inherited.push_back(f->name);
  EXPECT_EQ(inherited, (std::vector<std::string>{"env-file", "pretty", "token"}));
  // The local flags leave out those inherited from root, keep the order in which they were defined
  // and include the hidden one.
  std::vector<std::string> local;
  for (Flag* f : t.run->LocalFlags()) local.push_back(f->name + ":" + std::string(vux::cli::TypeName(f->type)));
  EXPECT_EQ(local, (std::vector<std::string>{"str:string", "bool:bool", "num:int", "big:int64", "ratio:float64",
                                             "wait:duration", "tag:stringSlice", "hidden-flag:bool"}));
  // The default is kept as text in the flag type's own form, so 90 seconds read "1m30s".
  EXPECT_EQ(t.run->LookupFlag("wait")->defValue, "1m30s");
  EXPECT_EQ(t.run->LookupFlag("ratio")->defValue, "0.5");
  EXPECT_TRUE(t.run->LookupFlag("hidden-flag")->hidden);
  EXPECT_EQ(t.leaf->CommandPath(), "vux group leaf");
}

// Run gets a flag with the same name as root's persistent one. The closer definition takes the
// value, and root's stays at its empty default.
TEST(clitree_CommandTree, LocalFlagShadowsInheritedOne) {
  Tree t;
  t.run->Flags().String("token", "", "", "own token");
  ASSERT_EQ(t.Error({"run", "--token", "mine"}), "");
  EXPECT_EQ(t.run->Flags().Lookup("token")->String(), "mine");
  EXPECT_EQ(t.root->PersistentFlags().Lookup("token")->String(), "");
}

// The last word is the one being completed. Each candidate is printed with a tab and its
// description, followed by the ":4" line. For "s" only serve is offered: secret is hidden, and
// stub has neither an action nor subcommands.
TEST(clitree_CommandTree, CompletionRequestListsCandidates) {
  Tree t;
  ASSERT_EQ(t.Error({"__complete", "s"}), "");
  EXPECT_EQ(t.out.str(), "serve\tserve things\n:4\n");

  Tree u;
  // This variant leaves out the tab and the description. A word that starts with dashes is
  // completed from the command's flags.
  ASSERT_EQ(u.Error({"__completeNoDesc", "run", "--st"}), "");
  EXPECT_EQ(u.out.str(), "--str\n:4\n");

  Tree v;
  // An empty last word means nothing has been typed yet, so the group's subcommands are listed.
  ASSERT_EQ(v.Error({"__complete", "group", ""}), "");
  EXPECT_EQ(v.out.str(), "leaf\ta leaf\n:4\n");
}

}  // namespace
