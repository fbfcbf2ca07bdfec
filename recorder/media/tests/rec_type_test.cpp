// The record manager's decision on a start of a record type, as a table.
#include <gtest/gtest.h>

#include <string>

#include "media/rec_manage.h"
#include "protocol/rec_cmd.h"

using namespace kiv::media;
using namespace kiv::proto;

namespace {

constexpr int kNone = -1;
constexpr int kOld = kRecTypeChangeWindowS;  // a file just past the change window
constexpr int kYoung = kRecTypeChangeWindowS - 1;

struct Case {
  RecMode mode;
  int current;
  int wanted;
  int age_s;
  bool may_event;
  bool may_alarm;
  RecStep step;
};

const char* name(RecStep s) {
  switch (s) {
    case RecStep::Ignore: return "Ignore";
    case RecStep::RearmAlarmHold: return "RearmAlarmHold";
    case RecStep::ChangeType: return "ChangeType";
    case RecStep::ReplaceCurrent: return "ReplaceCurrent";
    case RecStep::StartNew: return "StartNew";
    case RecStep::OpenPrerecord: return "OpenPrerecord";
    case RecStep::Refuse: return "Refuse";
  }
  return "?";
}

}  // namespace

TEST(RecTypeDecide, Table) {
  using enum RecStep;
  const RecMode off = RecMode::Off, sched = RecMode::Schedule, manual = RecMode::Manual;
  const int N = REC_TYPE_NORMAL, E = REC_TYPE_EVENT, A = REC_TYPE_ALARM, C = REC_TYPE_OTHER, P = REC_TYPE_PREREC;
  const Case cases[] = {
      // Off: nothing starts, whatever the rights.
      {off, kNone, N, 0, true, true, Ignore},
      {off, kNone, A, 0, true, true, Ignore},
      // Manual: normal recording only.
      {manual, kNone, N, 0, false, false, StartNew},
      {manual, N, E, kOld, true, true, Ignore},
      {manual, N, A, kOld, true, true, Ignore},
      {manual, N, N, kOld, true, true, Ignore},
      // Rights of the schedule.
      {sched, kNone, E, 0, false, true, Ignore},
      {sched, kNone, A, 0, true, false, Ignore},
      {sched, kNone, E, 0, true, false, StartNew},
      {sched, kNone, A, 0, false, true, StartNew},
      // The type already running: only the alarm runs on.
      {sched, E, E, kOld, true, true, Ignore},
      {sched, A, A, kOld, true, true, RearmAlarmHold},
      // An event or alarm over a normal file: a young file changes its type,
      // an older one is closed for a new file.
      {sched, N, E, kYoung, true, true, ChangeType},
      {sched, N, E, kOld, true, true, ReplaceCurrent},
      {sched, N, A, kYoung, true, true, ChangeType},
      {sched, N, A, kOld, true, true, ReplaceCurrent},
      // Event and alarm between themselves: the event replaces the alarm,
      // the alarm never cuts the event short.
      {sched, A, E, kOld, true, true, ReplaceCurrent},
      {sched, E, A, kOld, true, true, Refuse},
      // Over a carried recording, or over nothing: a new file.
      {sched, C, E, kOld, true, true, StartNew},
      {sched, C, A, kOld, true, true, StartNew},
      // A normal or carried recording never replaces a running one.
      {sched, E, N, kOld, true, true, Refuse},
      {sched, A, N, kOld, true, true, Refuse},
      {sched, N, C, kOld, true, true, Refuse},
      {sched, kNone, C, 0, true, true, StartNew},
      // The prerecord goes beside any recording.
      {sched, N, P, kOld, true, true, OpenPrerecord},
      {sched, kNone, P, 0, false, false, OpenPrerecord},
      {manual, N, P, kOld, false, false, OpenPrerecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(int(c.mode)) + ", current " + std::to_string(c.current) + ", wanted " +
                 std::to_string(c.wanted) + ", age " + std::to_string(c.age_s));
    const RecStep got = rec_type_decide({c.mode, c.current, c.wanted, c.age_s, c.may_event, c.may_alarm});
    EXPECT_STREQ(name(got), name(c.step));
  }
}

TEST(RecTypeDecide, StoredModeBytes) {
  EXPECT_EQ(rec_mode_of(0), RecMode::Off);
  EXPECT_EQ(rec_mode_of(1), RecMode::Schedule);
  EXPECT_EQ(rec_mode_of(2), RecMode::Manual);
  EXPECT_EQ(rec_mode_of(3), RecMode::Off);
  EXPECT_EQ(rec_mode_of(255), RecMode::Off);
}
