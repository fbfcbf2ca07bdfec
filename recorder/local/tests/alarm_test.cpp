// Alarm output counting and buzzer patterns.
#include <gtest/gtest.h>

#include "local/alarm.h"
#include "protocol/module_msg.h"

namespace kiv::local {
namespace {

using proto::OP_START;
using proto::OP_STOP;

// One call to alarm_output_step() and the answer it must give.
struct Step {
  uint32_t kind;
  uint16_t op;
  OutputStep want;
};

// Runs each case's steps in order on one AlarmOutputs, so every expectation depends on the steps
// before it. Kind 7 is the manual switch: it turns the output on only while alarms are still
// counted.
TEST(AlarmOutputs, CountingTable) {
  struct Case {
    const char* name;
    int enabled;
    std::vector<Step> steps;
  };
  // In the two-kind case the stop of kind 0 answers None because kind 3 still counts; only the
  // last stop answers Off.
  const Case cases[] = {
      {"one alarm on and off", 1, {{0, OP_START, OutputStep::On}, {0, OP_STOP, OutputStep::Off}}},
      {"two kinds: off after both",
       1,
       {{0, OP_START, OutputStep::On},
        {3, OP_START, OutputStep::None},
        {0, OP_STOP, OutputStep::None},
        {3, OP_STOP, OutputStep::Off}}},
      {"a stop without a start does nothing", 1, {{2, OP_STOP, OutputStep::None}, {2, OP_START, OutputStep::On}}},
      {"manual off while alarms count, manual on again",
       1,
       {{1, OP_START, OutputStep::On}, {7, OP_STOP, OutputStep::Off}, {7, OP_START, OutputStep::On}}},
      {"manual on with nothing counting stays off", 1, {{7, OP_START, OutputStep::None}}},
      {"a disabled output never goes on", 0, {{0, OP_START, OutputStep::None}, {0, OP_STOP, OutputStep::None}}},
      {"the same kind twice needs two stops",
       1,
       {{2, OP_START, OutputStep::On},
        {2, OP_START, OutputStep::None},
        {2, OP_STOP, OutputStep::None},
        {2, OP_STOP, OutputStep::Off}}},
  };
  for (const Case& c : cases) {
    AlarmOutputs s;
    // Each case starts from fresh counts, with output 1 as the one under test.
    s.enabled[1] = c.enabled;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(alarm_output_step(s, c.steps[i].kind, 1, c.steps[i].op), c.steps[i].want) << c.name << " step " << i;
    EXPECT_EQ(s.active[0], 0) << c.name << ": the other output is untouched";
  }
}

TEST(AlarmBuzzer, PatternCounts) {
  // Indexed by pattern number; 0 and 6, the two ends of the tested range, must both give 0.
  const int want[] = {0, 4, 10, 18, 35, 160, 0};
  for (int p = 0; p <= 6; ++p) EXPECT_EQ(alarm_buzzer_count(p), want[p]) << p;
}

}  // namespace
}  // namespace kiv::local
