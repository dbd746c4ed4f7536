// SPDX-License-Identifier: BSD-3-Clause
#include "RunProgram.h"
#include "TestBroker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Runs the linkrelay program against a local test broker and checks its exit status, both output
// streams and the links the broker holds afterwards. The table test sends its cases through one
// broker in order, so the links expected after a case include what earlier cases left. The second
// test aims both commands at a port where nobody listens and expects status 1 with an error naming
// host, port and cause.
const std::string usageText =
    "Usage: ./linkrelay [import|export] [hostname] [eventtype][yes|no] [Other Options]\n"
    "Other Options: \n";

using Retained = std::map<std::string, std::string>;

struct Case {
  std::string name;
  std::vector<std::string> args;  // the broker's port and this host's name are added
  int status;
  std::string stdoutStart;  // what standard output begins with
  // The complete set under velmora/#, not the change made by this case: an empty map means the
  // broker must hold no link at all.
  Retained links;           // the broker's links after the run
  std::string err = "";     // standard error
};

TEST(Linkrelay, CommandLineTable) {
  TestBroker broker({});
  ASSERT_TRUE(broker.start()) << broker.log();
  const std::string unknown = "Unknown command: ";
  // This host is 127.0.0.1, whose broker holds its imports; the cases run in
  // order against the one broker, so each sees what the ones before left.
  const std::string mine = "velmora/v1/link/127.0.0.1/";
  // A flag neither "yes" nor "no" is said: it removes the link all the same.
  const auto removes = [](const std::string &flag) {
    return "linkrelay: warning: the flag \"" + flag + "\" is not \"yes\", so the link is removed\n";
  };
  // Moving or dropping a case changes what later ones must expect. For example, "export to this
  // host's broker" leaves typeB/hostB, "options first" adds t/hostC beside it, and "fifth argument
  // ignored" removes typeB/hostB, so only t/hostC remains. The "flag y" case then finds its link
  // already gone and must still end with status 0 and the warning.
  const std::vector<Case> cases = {
      {"no arguments", {}, 255, usageText, {}},
      {"flag missing", {"import", "hostA", "t"}, 255, usageText, {}},
      {"option between positionals is not counted", {"import", "hostA", "--trace", "0", "t"}, 255, usageText, {}},
      {"unknown command", {"fetch", "hostA", "t", "yes"}, 255, unknown + "fetch\n" + usageText, {}},
      {"capitalised import", {"Import", "hostA", "t", "yes"}, 255, unknown + "Import\n" + usageText, {}},
      {"capitalised export", {"EXPORT", "hostA", "t", "yes"}, 255, unknown + "EXPORT\n" + usageText, {}},
      {"import: event type first, host second",
       {"import", "hostA", "typeB", "yes"},
       0,
       "",
       {{mine + "typeB/hostA", "1"}}},
      {"flag Yes removes it", {"import", "hostA", "typeB", "Yes"}, 0, "", {}, removes("Yes")},
      {"export to this host's broker",
       {"export", "127.0.0.1", "typeB", "yes", "--revent-host", "hostB"},
       0,
       "",
       {{mine + "typeB/hostB", "1"}}},
      {"options first",
       {"--trace", "0", "import", "hostC", "t", "yes"},
       0,
       "",
       {{mine + "typeB/hostB", "1"}, {mine + "t/hostC", "1"}}},
      {"fifth argument ignored",
       {"export", "127.0.0.1", "typeB", "no", "extra", "--revent-host", "hostB"},
       0,
       "",
       {{mine + "t/hostC", "1"}}},
      {"flag with trailing blank", {"import", "hostC", "t", "yes "}, 0, "", {}, removes("yes ")},
      {"flag y", {"import", "hostC", "t", "y"}, 0, "", {}, removes("y")},
      {"flag true", {"export", "127.0.0.1", "t", "true"}, 0, "", {}, removes("true")},
      {"empty flag", {"import", "hostC", "t", ""}, 0, "", {}, removes("")},
      {"unknown command, flag unread", {"fetch", "hostA", "t", "true"}, 255, unknown + "fetch\n" + usageText, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--revent-port", std::to_string(broker.port())};
    bool hostGiven = false;
    // A case that passes its own --revent-host, such as hostB, plays another machine, so the
    // default must not be added as a second value.
    for (const auto &arg : c.args) hostGiven = hostGiven || arg == "--revent-host";
    if (!hostGiven) args.insert(args.end(), {"--revent-host", "127.0.0.1"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun run = runProgram(LINKRELAY_BIN, args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Only the beginning is compared, because the option list follows the usage text. An empty
    // stdoutStart would match any output here, so the else branch below demands silence
    // separately.
    EXPECT_EQ(run.out.substr(0, c.stdoutStart.size()), c.stdoutStart) << run.out;
    if (!c.stdoutStart.empty()) {
      // The framework's option list closes the usage text.
      EXPECT_NE(run.out.find("  --revent-port PORT", c.stdoutStart.size()), std::string::npos);
    } else {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err, c.err);
    // Asked of the broker itself after every case, so a refused command line is also shown to have
    // left the links alone.
    EXPECT_EQ(retainedMessages("127.0.0.1", broker.port(), "velmora/#"), c.links);
  }
}

TEST(Linkrelay, UndeliveredLinkEndsWithStatusOne) {
  const int port = TestBroker::freePort({"127.0.0.1"});  // nobody listens there
  ASSERT_NE(port, 0);
  for (const char *command : {"import", "export"}) {
    SCOPED_TRACE(command);
    ProgramRun run = runProgram(LINKRELAY_BIN, {command, "127.0.0.1", "t", "yes", "--revent-host", "127.0.0.1",
                                                "--revent-port", std::to_string(port)});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("host \"127.0.0.1\""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("port " + std::to_string(port)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("refused"), std::string::npos) << run.err;
  }
}

}  // namespace
