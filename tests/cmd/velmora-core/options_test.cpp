/*
 * Checks the command line parser through its result: run with options, an error with its text, or
 * help. Tables pair argument lists with the exact options or message expected, so a changed
 * default or a reworded message needs its rows changed here. The cases are independent, and the
 * program name is not part of the argument lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/velmora-core/options.h"

namespace velmora::core {
namespace {

// Taking the vector by value lets the tests pass a braced list directly.
ParseOutcome parse(std::vector<std::string> args) { return parseOptions(args); }

TEST(OptionsTest, DefaultsWithoutArguments) {
  auto out = parse({});
  ASSERT_EQ(out.kind, ParseOutcome::Kind::Run);
  EXPECT_EQ(out.options.listen, "127.0.0.1:0");
  // The parser leaves the token empty; the generated one that the usage text mentions is not made
  // at this stage.
  EXPECT_EQ(out.options.token, "");
  EXPECT_EQ(out.options.parentPid, 0);
  EXPECT_FALSE(out.options.version);
}

TEST(OptionsTest, AcceptedSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::string listen, token, home, uiDir, appExe;
    std::int64_t parentPid;
    bool version;
  };
  const Case cases[] = {
      {{"-listen", "127.0.0.1:9"}, "127.0.0.1:9", "", "", "", "", 0, false},
      {{"--listen=[::1]:0"}, "[::1]:0", "", "", "", "", 0, false},
      {{"-token= spaced "}, "127.0.0.1:0", " spaced ", "", "", "", 0, false},
      {{"--home", "/h", "-ui-dir=/u", "-app-exe", "C:\\a b.exe"},
       "127.0.0.1:0",
       "",
       "/h",
       "/u",
       "C:\\a b.exe",
       0,
       false},
      {{"-parent-pid", "4321"}, "127.0.0.1:0", "", "", "", "", 4321, false},
      {{"--parent-pid=0x10"}, "127.0.0.1:0", "", "", "", "", 16, false},
      {{"-parent-pid=-7"}, "127.0.0.1:0", "", "", "", "", -7, false},
      {{"-version"}, "127.0.0.1:0", "", "", "", "", 0, true},
      {{"--version=false"}, "127.0.0.1:0", "", "", "", "", 0, false},
      // A value that looks like an option is still the value.
      {{"-token", "-listen"}, "127.0.0.1:0", "-listen", "", "", "", 0, false},
      // The first non-option ends option parsing; so does "--".
      {{"stray", "-listen", "x"}, "127.0.0.1:0", "", "", "", "", 0, false},
      {{"--", "-bogus"}, "127.0.0.1:0", "", "", "", "", 0, false},
      // The last occurrence wins.
      {{"-home", "/a", "-home", "/b"}, "127.0.0.1:0", "", "/b", "", "", 0, false},
  };
  for (const Case& c : cases) {
    // All rows share the checks below, so the trace shows the arguments of the row that failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto out = parse(c.args);
    ASSERT_EQ(out.kind, ParseOutcome::Kind::Run) << out.problem;
    EXPECT_EQ(out.options.listen, c.listen);
    EXPECT_EQ(out.options.token, c.token);
    EXPECT_EQ(out.options.home, c.home);
    EXPECT_EQ(out.options.uiDir, c.uiDir);
    EXPECT_EQ(out.options.appExe, c.appExe);
    EXPECT_EQ(out.options.parentPid, c.parentPid);
    EXPECT_EQ(out.options.version, c.version);
  }
}

TEST(OptionsTest, ProblemsNameTheOffendingArgument) {
  // Messages name a known option with one dash, even when it was typed as --listen, while bad
  // syntax is quoted as typed. 99999999999999999999 is above the int64 maximum of
  // 9223372036854775807 and is refused, not clamped.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--listen"}, "flag needs an argument: -listen"},
      {{"-parent-pid", "abc"}, "invalid value \"abc\" for flag -parent-pid: parse error"},
      {{"-parent-pid=12x"}, "invalid value \"12x\" for flag -parent-pid: parse error"},
      {{"-parent-pid", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -parent-pid: parse error"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---listen"}, "bad flag syntax: ---listen"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, problem] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto out = parse(args);
    EXPECT_EQ(out.kind, ParseOutcome::Kind::Error);
    EXPECT_EQ(out.problem, problem);
  }
}

TEST(OptionsTest, HelpSwitches) {
  // The help switch comes last here, so it must take effect even after a valid option was read.
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    EXPECT_EQ(parse({"-listen", "127.0.0.1:1", h}).kind, ParseOutcome::Kind::Help) << h;
  }
  const std::string usage = usageText("velmora-core");
  // Looks for the descriptions alone, which leaves their layout and order free to change.
  for (const char* text :
       {"local control API listen address (127.0.0.1 only)",
        "control API authentication token (auto-generated if empty)", "nimbra runtime home directory",
        "optional static UI directory served at /ui/", "parent GUI process ID to monitor for crash cleanup",
        "path to GUI executable for Windows autostart", "print version and exit"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velmora::core
