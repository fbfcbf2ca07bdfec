/*
 * Checks how start-up decodes its command line and how it runs a table of module steps. The
 * argument test compares the decoded fields and the console text for several word lists. The
 * module tests run small tables whose step functions log themselves in g_ran, so that the order
 * and the stopping point can be compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "main/startup.h"

using namespace kiv;
using namespace kiv::core;

namespace {
// The words come by value because argv needs writable char pointers, valid as long as the strings
// live. One capture spans both calls, so the text of print_args and decode_args arrives together.
StartArgs decode(std::vector<std::string> words, std::string* printed) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  ConsoleCapture cap;
  print_args(int(argv.size()), argv.data());
  StartArgs a = decode_args(int(argv.size()), argv.data());
  *printed = cap.text();
  return a;
}
}  // namespace

TEST(StartArgs, CommandLineTable) {
  struct Case {
    std::vector<std::string> argv;
    int type, batch, vga, hc165;
    const char* line;
  } cases[] = {
      // No chip named: the bus is probed; no NVP1104 answers here, so TW2864.
      {{"kiv"}, 1, 2, 1, 1, "error: there is no para come in @3 but countiue to run as vga"},
      {{"kiv", "tw2865", "0", "cv"}, 2, 1, 0, 1, "is @cv cv"},
      {{"kiv", "nvp1114", "3", "vga", "N"}, 0, 3, 1, 0, "1114A->1104"},
      {{"kiv", "x", "2", "lcd", "Y"}, -1, 2, 1, 1, "is @NULL error lcd than is set  vga"},
      {{"kiv", "2867"}, 4, 2, 1, 1, "tv decoder type[2867]"},
  };
  for (auto& c : cases) {
    std::string out;
    StartArgs a = decode(c.argv, &out);
    EXPECT_EQ(a.decoder_type, c.type) << out;
    EXPECT_EQ(a.hw_batch, c.batch) << out;
    EXPECT_EQ(a.out_vga, c.vga) << out;
    EXPECT_EQ(a.alarmin_use_hc165, c.hc165) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find("arg[0][kiv] "), std::string::npos);
  }
}

namespace {
std::vector<std::string> g_ran;
int step_ok() { return g_ran.push_back("ok"), 0; }
int step_fails() { return g_ran.push_back("fails"), -1; }
int step_later() { return g_ran.push_back("later"), 0; }
// A result above zero is no failure: the row with this step is checked, yet the run goes on to
// step_later and returns 0.
int step_positive() { return g_ran.push_back("positive"), 3; }
}  // namespace

TEST(StartModules, TheFirstFailingCheckedStepEndsStartUp) {
  clk::configure(clk::now(), 1000.0);  // the failure pause passes quickly
  const ModuleStep unchecked_failure[] = {
      {"a", step_ok, "a fail!", 3},
      {"b", step_fails, nullptr, kStepUnchecked},
      {"c", step_positive, "c fail!", 4},
      {"d", step_later, "d fail!", 5},
  };
  // The run gives -1, not the 7 of the failing row, and step_later stays out of g_ran.
  const ModuleStep checked_failure[] = {
      {"a", step_ok, "a fail!", 3},
      {"b", step_fails, "create b module fail!", 7},
      {"c", step_later, "c fail!", 4},
  };
  struct Case {
    std::span<const ModuleStep> steps;
    int result;
    std::vector<std::string> ran;
    const char* printed;
  } cases[] = {
      {unchecked_failure, 0, {"ok", "fails", "positive", "later"}, nullptr},
      {checked_failure, -1, {"ok", "fails"}, "create b module fail!\n"},
  };
  for (const Case& c : cases) {
    g_ran.clear();
    ConsoleCapture cap;
    EXPECT_EQ(startup_run_modules(c.steps), c.result);
    EXPECT_EQ(g_ran, c.ran);
    EXPECT_EQ(cap.text(), c.printed ? c.printed : "");
  }
  clk::configure(clk::now(), 1.0);
}

TEST(StartModules, AModulePlayedFromOutsideIsLeftOut) {
  // Row b would return -1 if it ran, so a result of 0 shows it was skipped. Row c has number 17,
  // which must not match the listed 7.
  const ModuleStep steps[] = {
      {"a", step_ok, "a fail!", 3, 1},
      {"b", step_fails, "create b module fail!", 7, 7},
      {"c", step_later, "c fail!", 4, 17},
  };
  setenv("KIV_PLAYED_MODULES", "8, 7", 1);
  g_ran.clear();
  ConsoleCapture cap;
  EXPECT_EQ(startup_run_modules(steps), 0);
  EXPECT_EQ(g_ran, (std::vector<std::string>{"ok", "later"}));
  EXPECT_EQ(cap.text(), "b: module 7 is played from outside\n");
  EXPECT_TRUE(startup_module_played(8));
  EXPECT_FALSE(startup_module_played(17));
  // Module 7 was skipped above; a false answer after this shows that the list is not remembered
  // between calls.
  unsetenv("KIV_PLAYED_MODULES");
  EXPECT_FALSE(startup_module_played(7));
}
