// SPDX-License-Identifier: BSD-3-Clause
// The remote-event client's decisions, in-process: each unit fed plain
// values, and the client itself driven through a fake of its one broker
// seam (an in-memory broker that keeps retained messages and hands each
// message to the matching subscriptions when the test lets it).
#include "BacklogGate.h"
#include "BrokerConnection.h"
#include "BrokerLayout.h"
#include "BrokerLink.h"
#include "EventStamp.h"
#include "HighWaterMark.h"
#include "ImportPlan.h"
#include "InFlightMessages.h"
#include "Outbox.h"
#include "InboundJudge.h"
#include "LinkSync.h"
#include "ProcessIdentity.h"
#include "REventClientWiring.h"
#include "RemoteTopics.h"
#include <velmora/CommandArgs.h>
#include <velmora/EventManager.h>
#include <velmora/REventClient.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
namespace RemoteTopics = velmora::RemoteTopics;
using Lines = std::vector<std::string>;

namespace {

// How often `text` holds `part`.
size_t occurrences(const std::string &text, const std::string &part) {
  size_t count = 0;
  // The search goes on one character after the start of a match, not after its end, so overlapping
  // matches count too: "aa" is in "aaa" twice.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

// ---------------------------------------------------------------------------
// Which event is new, lost, late or a duplicate

TEST(InboundJudge, EachEventOfEachSourceAndRun) {
  using Kind = InboundJudge::Kind;
  // A row is one call of judge and the whole verdict expected from it. Loss numbers of 0 and 0
  // mean that nothing was lost, which cannot be mistaken for a range, as no event is numbered 0.
  struct Step {
    std::string why, host, type, source, run;
    uint64_t sequence;
    bool deliver;
    Kind kind;
    uint64_t firstLost, lastLost;
    bool newRun;
  };
  // The rows run in this order against one judge, so each depends on those before it. After r1 has
  // reached 9 the run r0 takes over, yet r1 keeps its own count: its 10 is the next and is late,
  // its 13 leaves out 11 and 12, and its second 10 is a duplicate. Moving or adding a row changes
  // what the later ones must give.
  const std::vector<Step> steps = {
      {"first seen: nothing before it is ours", "b", "T", "p", "r1", 5, true, Kind::New, 0, 0, false},
      {"the next", "b", "T", "p", "r1", 6, true, Kind::New, 0, 0, false},
      {"a resend", "b", "T", "p", "r1", 6, false, Kind::Duplicate, 0, 0, false},
      {"behind a later one", "b", "T", "p", "r1", 4, false, Kind::Duplicate, 0, 0, false},
      {"7 and 8 lost", "b", "T", "p", "r1", 9, true, Kind::Lost, 7, 8, false},
      {"another type, numbered apart", "b", "U", "p", "r1", 1, true, Kind::New, 0, 0, false},
      {"another process of the host", "b", "T", "q", "r7", 100, true, Kind::New, 0, 0, false},
      {"the same name on another host", "c", "T", "p", "r1", 50, true, Kind::New, 0, 0, false},
      // Runs are tokens: a run whose clock reads earlier is no older.
      {"started again, its clock set back", "b", "T", "p", "r0", 1, true, Kind::New, 0, 0, true},
      {"the run before, late and new", "b", "T", "p", "r1", 10, true, Kind::Late, 0, 0, false},
      {"the run before, late with a gap", "b", "T", "p", "r1", 13, true, Kind::Late, 11, 12, false},
      {"the run before, a resend", "b", "T", "p", "r1", 10, false, Kind::Duplicate, 0, 0, false},
      {"the current run goes on", "b", "T", "p", "r0", 2, true, Kind::New, 0, 0, false},
      {"started again, its first three lost", "b", "T", "p", "r2", 4, true, Kind::Lost, 1, 3, true},
      {"no event is numbered 0", "b", "T", "p", "r2", 0, false, Kind::Duplicate, 0, 0, false},
  };
  InboundJudge judge;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.why);
    // The judge is told host and type apart from the stamp's source, run and sequence. The rows
    // change one of these at a time to show that host, type and source together choose the count
    // an event is held against.
    const InboundJudge::Verdict v = judge.judge(s.host, s.type, {s.source, s.run, s.sequence});
    EXPECT_EQ(v.deliver, s.deliver);
    EXPECT_EQ(v.kind, s.kind);
    EXPECT_EQ(v.firstLost, s.firstLost);
    EXPECT_EQ(v.lastLost, s.lastLost);
    // The count follows from the range with both ends included: 7 to 8 gives 8 - 7 + 1 = 2. Rows
    // without a range must give 0, where the formula alone would say 1.
    EXPECT_EQ(v.lost, s.firstLost == 0 ? 0 : s.lastLost - s.firstLost + 1);
    EXPECT_EQ(v.newRun, s.newRun);
  }
}

// Memory per source must stay bounded, and the price is that a forgotten source cannot be told
// from a new one. Both limits are set small here, so that a handful of events reaches them.
TEST(InboundJudge, BoundedInSourcesAndRuns) {
  // The source heard from longest ago is forgotten first, and starts afresh
  // when it is heard from again.
  InboundJudge small(2);
  small.judge("b", "T", {"p", "r", 1});
  small.judge("b", "T", {"q", "r", 1});
  // Hearing p again makes q the one silent longest. When s comes as the third source of two
  // allowed, q is therefore the one that goes, though p was seen first.
  small.judge("b", "T", {"p", "r", 2});
  small.judge("b", "T", {"s", "r", 1});
  EXPECT_EQ(small.sources(), 2u);
  // p stood at 2, so 5 leaves out 3 and 4. Had q still been known at 1, its 9 would have left out
  // seven numbers; 0 shows that it started afresh.
  EXPECT_EQ(small.judge("b", "T", {"p", "r", 5}).lost, 2u);  // p was kept
  EXPECT_EQ(small.judge("b", "T", {"q", "r", 9}).lost, 0u);  // q was forgotten
  // Two runs kept of each source: the third one back is a stranger again.
  InboundJudge twoRuns(16, 2);
  twoRuns.judge("b", "T", {"p", "r1", 1});
  twoRuns.judge("b", "T", {"p", "r2", 1});
  // While r1 is one of the two runs kept, its event 1 is known to have come. This resend does not
  // keep r1 in memory: once r3 comes, r1 has gone and the same event is taken for the start of a
  // new run.
  EXPECT_FALSE(twoRuns.judge("b", "T", {"p", "r1", 1}).deliver);
  twoRuns.judge("b", "T", {"p", "r3", 1});
  EXPECT_TRUE(twoRuns.judge("b", "T", {"p", "r1", 1}).newRun);
}

TEST(InboundJudge, MarksTellTheTailOnceAndARunThatEndedMeanwhile) {
  // A row is either a mark or an event, told by isMark. The two earlier fields have a meaning for
  // a mark alone, and deliver for an event alone, so a mark row leaves it false.
  struct Step {
    std::string why;
    bool isMark;
    std::string run;
    uint64_t sequence;
    std::string earlierRun;
    uint64_t earlierSequence;
    std::vector<std::pair<uint64_t, uint64_t>> lost;  // ranges told, or the event's gap
    bool deliver;
  };
  // The judge's position moves with marks as well as with events. The event 50 leaves out 42 to
  // 49, the mark of 500 then tells 51 to 500, and from there 77 counts as already told and is
  // dropped. When r2's mark names r1 with 520, the rest of r1, 501 to 520, comes before r2's own 1
  // to 30.
  const std::vector<Step> steps = {
      // It may count events posted before this receiver subscribed.
      {"a mark of a source never heard says nothing", true, "r1", 40, "", 0, {}, false},
      {"the first event", false, "r1", 41, "", 0, {}, true},
      {"events 42 to 50 delivered", false, "r1", 50, "", 0, {{42, 49}}, true},
      {"the mark says 500: the tail is lost", true, "r1", 500, "", 0, {{51, 500}}, false},
      {"and told once", true, "r1", 500, "", 0, {}, false},
      {"an event told lost, late: dropped", false, "r1", 77, "", 0, {}, false},
      {"a run that ended while away, and the tail before it", true, "r2", 30, "r1", 520, {{501, 520}, {1, 30}}, false},
      {"a run never seen after none known says nothing", true, "rx", 3, "", 0, {}, false},
      {"nor after one never seen", true, "ry", 3, "rz", 9, {}, false},
      {"the run after it starts at 1", false, "r3", 1, "", 0, {}, true},
      {"a mark behind what was delivered says nothing", true, "r3", 1, "r2", 30, {}, false},
  };
  InboundJudge judge;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.why);
    std::vector<std::pair<uint64_t, uint64_t>> lost;
    bool deliver = false;
    if (s.isMark) {
      // One mark can tell two losses, the tail of the run before and the start of the present one,
      // so compare gives a list. Its order is checked too, the older run first.
      for (const auto &loss : judge.compare("b", "T", "p", {s.run, s.sequence, s.earlierRun, s.earlierSequence}))
        lost.push_back({loss.first, loss.last});
    } else {
      const auto v = judge.judge("b", "T", {"p", s.run, s.sequence});
      deliver = v.deliver;
      if (v.lost > 0) lost.push_back({v.firstLost, v.lastLost});
    }
    EXPECT_EQ(lost, s.lost);
    EXPECT_EQ(deliver, s.deliver);
  }
}

// Forgetting goes by host and type, for the sources under them. U of the same host and source
// keeps its position 3, so its 9 still leaves out 4 to 8, which are five events, while T begins
// anew.
TEST(InboundJudge, ARemovedLinkForgetsItsSources) {
  InboundJudge judge;
  judge.judge("b", "T", {"p", "r", 3});
  judge.judge("b", "U", {"p", "r", 3});
  judge.forget("b", "T");
  // Five posted while the link was gone were never ours.
  EXPECT_EQ(judge.judge("b", "T", {"p", "r", 9}).lost, 0u);
  EXPECT_EQ(judge.judge("b", "U", {"p", "r", 9}).lost, 5u);
}

// ---------------------------------------------------------------------------
// The stamp and the mark on the wire

TEST(EventStamp, ReadAsWrittenAndNeverTheClientId) {
  struct Case {
    BrokerLink::Properties properties;
    EventStamps::Reading reading;
  };
  // A stamp is a number, a run and a source with one space between them. The malformed rows break
  // one part each: the number 0, no number, a source missing or empty, a source of 65 characters,
  // and a number too large for 64 bits. A message without the property is Absent, which is told
  // apart from a stamp that cannot be read.
  const std::vector<Case> cases = {
      {{{"velmora-seq", "7 0123abcd src"}}, EventStamps::Reading::Numbered},
      {{{"other", "x"}}, EventStamps::Reading::Absent},
      {{}, EventStamps::Reading::Absent},
      {{{"velmora-seq", "0 run src"}}, EventStamps::Reading::Malformed},
      {{{"velmora-seq", "x run src"}}, EventStamps::Reading::Malformed},
      {{{"velmora-seq", "7 run"}}, EventStamps::Reading::Malformed},
      {{{"velmora-seq", "7 run "}}, EventStamps::Reading::Malformed},
      {{{"velmora-seq", "7 run " + std::string(65, 's')}}, EventStamps::Reading::Malformed},
      {{{"velmora-seq", "99999999999999999999999 run src"}}, EventStamps::Reading::Malformed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.properties.empty() ? "none" : c.properties[0].second);
    // What read leaves in the stamp is checked for the numbered row alone; the other rows promise
    // nothing about its fields.
    EventStamp stamp;
    EXPECT_EQ(EventStamps::read(c.properties, stamp), c.reading);
    if (c.reading == EventStamps::Reading::Numbered) {
      EXPECT_EQ(stamp.sequence, 7u);
      EXPECT_EQ(stamp.run, "0123abcd");
      EXPECT_EQ(stamp.source, "src");
    }
  }
  // Whoever knows a client id can take its session: the stamp names the
  // source by a name the id cannot be read back from, stable across runs.
  const std::string id = "eventcat-root-hostA-0123456789abcdef";
  // The number in front makes this text a property value as it would be sent, so the searches
  // below cover all that a receiver could read in it.
  const std::string stamp = "1" + EventStamps::runAndSource(EventStamps::newRun(), EventStamps::sourceName(id));
  EXPECT_EQ(stamp.find(id), std::string::npos);
  EXPECT_EQ(stamp.find("eventcat"), std::string::npos);
  // The name has to be the same for the same id, or a receiver would take a restarted process for
  // another source and miss the gap between its runs. It has to differ for another id, or two
  // processes would share one count.
  EXPECT_EQ(EventStamps::sourceName(id), EventStamps::sourceName(id));
  EXPECT_NE(EventStamps::sourceName(id), EventStamps::sourceName(id + "x"));
  // Two starts of one program must not share a run, as the numbers of the second begin again at 1
  // and would pass for duplicates of the first.
  EXPECT_NE(EventStamps::newRun(), EventStamps::newRun());
}

TEST(HighWaterMark, PayloadAndWhenAPosterSendsIt) {
  struct Case {
    std::string payload;
    bool valid;
  };
  // A payload is a run and its highest number, followed or not by the same pair for the run
  // before. A half pair or a fifth word is refused, and so is a run that names itself as the one
  // before it.
  for (const Case &c : std::vector<Case>{{"r1 5", true},
                                         {"r2 7 r1 5", true},
                                         {"r1", false},
                                         {"r1 x", false},
                                         {"r1 5 r1 4", false},
                                         {"r2 7 r1", false},
                                         {"r2 7 r1 5 extra", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.payload);
    HighWaterMark mark;
    EXPECT_EQ(HighWaterMark::parse(c.payload, mark), c.valid);
    if (c.valid) {
      // Writing a parsed mark must give the very text that was read, with the earlier run left out
      // where there was none.
      EXPECT_EQ(mark.payload(), c.payload);
    }
  }

  using Clock = MarkSchedule::Clock;
  // The schedule takes the time as an argument, so the second between two marks passes here by
  // adding to t0 and nothing has to wait.
  const auto t0 = Clock::now();
  MarkSchedule schedule("r2", std::chrono::seconds(1));
  EXPECT_TRUE(schedule.due(t0).empty());  // nothing posted
  schedule.posted("T", 1);
  // Asking what is due also counts as sending it: the schedule notes the time and the number given
  // out. That is why the result is kept in a variable and not asked for again, as a second call at
  // t0 would be empty.
  auto due = schedule.due(t0);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due["T"].payload(), "r2 1");
  schedule.posted("T", 2);
  // The number 2 is new but the last mark went out at t0, so it is held back at 999 ms and given
  // at 1000 ms.
  EXPECT_TRUE(schedule.due(t0 + std::chrono::milliseconds(999)).empty());  // once a second at most
  EXPECT_EQ(schedule.due(t0 + std::chrono::seconds(1))["T"].payload(), "r2 2");
  EXPECT_TRUE(schedule.due(t0 + std::chrono::seconds(5)).empty());  // nothing new
  // The mark the broker kept from the run before is named from now on,
  // unless it is this run's own come back.
  schedule.kept("T", {"r1", 80, "", 0});
  // The second kept mark is of r2, this schedule's own run. If it took the place of r1 as the
  // earlier run, the mark would name r2 twice, a form that parse refuses, and the tail of r1 would
  // be lost from it.
  schedule.kept("T", {"r2", 1, "", 0});
  // Unlike due, all gives the mark although nothing is new since 2 went out and although t0 lies
  // before that sending.
  EXPECT_EQ(schedule.all(t0)["T"].payload(), "r2 2 r1 80");
}

// ---------------------------------------------------------------------------
// Whether to read on

TEST(BacklogGate, BoundInEventsAndBytesFromTheFirstByte) {
  using Load = BacklogGate::Load;
  using Change = BacklogGate::Change;
  // The two loads are the events the application has not taken yet and those held early, before
  // the links are known. Each is a count of events and then of bytes, and the gate adds the two
  // loads before it compares.
  struct Step {
    std::string why;
    Load application, early;
    bool linksKnown;
    bool hold;
    Change change;
    bool elsewhere;
  };
  // With bounds of 10 events and 1000 bytes, 5 + 4 events and 900 bytes pass, while 6 + 5 = 11
  // events stop the reading. It resumes at half the bounds: 6 events are too many and 5 are
  // enough. Likewise 1001 bytes stop it with just 2 events, 600 keep it stopped and 500 let it go.
  // The distance between the two limits keeps reading from switching at each event.
  const std::vector<Step> steps = {
      {"within both", {5, 500}, {4, 400}, false, false, Change::None, false},
      {"held events count before the links are known", {6, 0}, {5, 0}, false, true, Change::Stopped, true},
      {"still over half", {0, 0}, {6, 0}, false, true, Change::None, true},
      {"handed on after the links came another way", {5, 0}, {0, 0}, true, false, Change::Resumed, false},
      {"bytes alone, held ones", {1, 0}, {1, 1001}, false, true, Change::Stopped, true},
      {"bytes must be down to half too", {5, 600}, {0, 0}, true, true, Change::None, false},
      {"both down to half", {5, 500}, {0, 0}, true, false, Change::Resumed, false},
  };
  BacklogGate gate(10, 1000);
  for (const Step &s : steps) {
    SCOPED_TRACE(s.why);
    const BacklogGate::Decision d = gate.decide(s.application, s.early, s.linksKnown);
    EXPECT_EQ(d.hold, s.hold);
    EXPECT_EQ(d.change, s.change);
    // The links have to come another way only when reading is held before they are known: the
    // broker's answer would arrive behind the very messages that are not being read. The first row
    // lacks the links too, but still reads, so it needs nothing.
    EXPECT_EQ(d.linksNeededElsewhere, s.elsewhere);
  }
}

// ---------------------------------------------------------------------------
// Who a process is at the broker, and which brokers it reads

TEST(ProcessIdentity, NamedByRoleNeverByStartOrder) {
  // A role is the host, the program, the user and the event types listened to. A poster is the
  // same program with no types, and must still get a name of its own.
  const ProcessRole listenT1{"hostA", "eventcat", "root", {"T1"}};
  const ProcessRole listenT2{"hostA", "eventcat", "root", {"T2"}};
  const ProcessRole poster{"hostA", "eventcat", "root", {}};
  struct Case {
    std::string why;
    ProcessRole a, b;
    bool same;
  };
  // The order and the repetition of types do not count, while names that differ in one character
  // must stay apart, even when that character has to be replaced to fit an id. The last type is
  // written as two literals because a hex escape takes in the hex digits after it, and the 1 would
  // become part of it.
  const std::vector<Case> cases = {
      {"the same role again, after a restart", listenT1, listenT1, true},
      {"types in another order", {"hostA", "app", "u", {"X", "Y"}}, {"hostA", "app", "u", {"Y", "X", "Y"}}, true},
      {"listening to other types", listenT1, listenT2, false},
      {"a poster and a listener", poster, listenT1, false},
      {"another user", listenT1, {"hostA", "eventcat", "alice", {"T1"}}, false},
      {"another host", listenT1, {"hostB", "eventcat", "root", {"T1"}}, false},
      {"names that read alike", {"host.a", "p", "u", {}}, {"host-a", "p", "u", {}}, false},
      {"a type that reads as two",
       {"h", "p", "u", {"a", "b"}},
       {"h",
        "p",
        "u",
        {"a\xfe"
         "1:b"}},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(roleName(c.a) == roleName(c.b), c.same);
    EXPECT_TRUE(CommandArgs::isValidReventId(roleName(c.a))) << roleName(c.a);
  }
  // A valid id has to come out of the worst input as well: 300 slashes as host, a line break as
  // program, an empty user and a type of 2000 characters.
  EXPECT_TRUE(CommandArgs::isValidReventId(roleName({std::string(300, '/'), "\n", "", {std::string(2000, 'x')}})));
  // This is the name for one run alone, made from the role and a fresh run. It must differ from
  // the role's own name and still be an id the broker options accept.
  const std::string moved = runOnlyName(roleName(listenT1), EventStamps::newRun());
  EXPECT_NE(moved, roleName(listenT1));
  EXPECT_TRUE(CommandArgs::isValidReventId(moved));
}

TEST(BrokerLayout, OneBrokerHoweverItIsNamed) {
  const AddressResolver resolve = [](const std::string &host) -> std::vector<std::string> {
    if (host == "localhost") return {"::1", "127.0.0.1"};
    if (host == "127.0.0.1") return {"127.0.0.1"};
    if (host == "hostb") return {"127.0.0.2"};
    return {};
  };
  // The two address lists are not equal, they merely overlap, and the key must be the same all the
  // same; otherwise one broker would be read over two connections. The port is part of the key, as
  // two brokers can run on one machine.
  EXPECT_EQ(brokerKey("localhost", 1883, resolve), brokerKey("127.0.0.1", 1883, resolve));
  EXPECT_NE(brokerKey("127.0.0.1", 1883, resolve), brokerKey("127.0.0.1", 1884, resolve));
  EXPECT_NE(brokerKey("hostb", 1883, resolve), brokerKey("127.0.0.1", 1883, resolve));
  // With no address to go by, the name itself serves as the key, and upper and lower case make no
  // difference in it.
  EXPECT_EQ(brokerKey("Unknown.Example", 1883, resolve), brokerKey("unknown.example", 1883, resolve));

  const std::string site = "hostb, hostc";
  struct Case {
    std::string host, user, ca;
    // A pointer, so that having no site list (null) can be told from having a list that does not
    // name the host.
    const std::string *siteHosts;
    bool given;
  };
  // Without a user there is no login to give away, so the first row is allowed. With one, the host
  // needs either a CA file to prove itself by or a place in the site's list: hostc is on it and
  // hostd is not.
  for (const Case &c : std::vector<Case>{{"hostb", "", "", nullptr, true},
                                         {"hostb", "u", "", nullptr, false},
                                         {"hostb", "u", "/ca.pem", nullptr, true},
                                         {"hostc", "u", "", &site, true},
                                         {"hostd", "u", "", &site, false}}) {
    SCOPED_TRACE(c.host + " " + c.user + " " + c.ca);
    EXPECT_EQ(mayGiveLoginTo(c.host, c.user, c.ca, c.siteHosts), c.given);
  }
}

TEST(ImportPlan, WhatIsFollowedAndOnWhichConnection) {
  // A link is an event type and the host it comes from. Of these six, the one from hostA, our own
  // host here, and the one for V drop out, which leaves three hosts and four pairs.
  const std::set<Link> links = {{"T", "hostA"}, {"T", "127.0.0.1"}, {"T", "localhost"},
                                {"T", "hostb"}, {"U", "hostb"},     {"V", "hostc"}};
  const ImportPlan plan = ImportPlan::make(links, {"T", "U"}, "hostA", 64, 1024);
  // Our own events never come back; V is not listened to.
  EXPECT_EQ(plan.typesByHost, (std::map<std::string, std::set<std::string>>{
                                  {"127.0.0.1", {"T"}}, {"hostb", {"T", "U"}}, {"localhost", {"T"}}}));
  EXPECT_FALSE(plan.tooMany);
  // This key function puts hostb on broker B and the two names of the local machine on broker A.
  // Both names stay in the plan of A, since events are published under either, but one of them is
  // enough to connect by.
  const auto brokers = plan.byBroker([](const std::string &host) { return host == "hostb" ? "B" : "A"; });
  ASSERT_EQ(brokers.size(), 2u);
  EXPECT_EQ(brokers.at("A").hosts, (std::set<std::string>{"127.0.0.1", "localhost"}));
  EXPECT_EQ(brokers.at("A").connectHost, "127.0.0.1");
  // Each of the two types of hostb needs two subscriptions, one to its events and one to the marks
  // of its sources, which makes four.
  const auto topics = plan.subscriptionsFor({"hostb"});
  EXPECT_EQ(topics.size(), 4u);
  // With retainAsPublished a broker passes the retain flag on as the sender set it. Without it the
  // flag is cleared on live messages and set just on those sent from the store, and marks need
  // that difference.
  EXPECT_TRUE(topics.at(RemoteTopics::eventTopic("hostb", "U")).retainAsPublished);
  // A stored mark must be told from a live one.
  EXPECT_FALSE(topics.at(RemoteTopics::markFilter("hostb", "U")).retainAsPublished);

  // The first limit is now 1 in place of 64. The plan keeps one host of the three and says that it
  // left some out, rather than following none.
  const ImportPlan limited = ImportPlan::make(links, {"T", "U"}, "hostA", 1, 1024);
  EXPECT_TRUE(limited.tooMany);
  EXPECT_EQ(limited.typesByHost.size(), 1u);
}

TEST(RemoteTopics, EveryNameIsOneLevelAndComesBackUnchanged) {
  struct Case {
    std::string text;
    std::string level;
  };
  // Encoding goes byte by byte, so the two bytes of an accented e become two escapes. The percent
  // sign is escaped too, or the name "%41" would come back as "A". The row with a NUL gives its
  // length, 3 + 1 + 4 = 8, because a plain C string would end at the NUL.
  const std::vector<Case> cases = {
      {"typeB", "typeB"},
      {"a/b", "a%2Fb"},
      {"#", "%23"},
      {"+", "%2B"},
      {"%41", "%2541"},
      {std::string("nul\0byte", 8), "nul%00byte"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf%C3%A9%20%E2%9C%93"},
      {"", ""},
      {"-._~", "-._~"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(RemoteTopics::encodeLevel(c.text), c.level);
    std::string back;
    ASSERT_TRUE(RemoteTopics::decodeLevel(c.level, back));
    EXPECT_EQ(back, c.text);
  }
  // Only what the encoder writes is read back: one spelling per name.
  for (const std::string bad : {"a/b", "%", "%2", "%zz", "%2f", "%41", "+", "#", " "}) {
    std::string text;
    // "%2f" is refused for its lower-case digit and "%41" because the encoder writes A as it is.
    // If they were accepted, one name could stand under several topics and two listeners would not
    // meet.
    EXPECT_FALSE(RemoteTopics::decodeLevel(bad, text)) << bad;
  }
  // A slash left in the host would add a level and a bare # would be a wildcard, so a subscription
  // to this one type would take in others.
  EXPECT_EQ(RemoteTopics::eventTopic("host/A", "#"), "velmora/v1/event/host%2FA/%23");
  EXPECT_EQ(RemoteTopics::linkTopic("A", "a/b", "B+"), "velmora/v1/link/A/a%2Fb/B%2B");
  std::string eventType, source;
  ASSERT_TRUE(RemoteTopics::parseLinkTopic("velmora/v1/link/A/a%2Fb/B%2B", "A", eventType, source));
  EXPECT_EQ(eventType, "a/b");
  EXPECT_EQ(source, "B+");
  // The unescaped slash gives one level too many, and it cannot be known which name it belongs to.
  // In the next line host AB must not pass for host A, so the level is compared whole and not by
  // its beginning.
  EXPECT_FALSE(RemoteTopics::parseLinkTopic("velmora/v1/link/A/a/b/B", "A", eventType, source));
  EXPECT_FALSE(RemoteTopics::parseLinkTopic("velmora/v1/link/AB/t/B", "A", eventType, source));
}

TEST(RemoteTopics, MarksSitUnderTheirEventsOneLevelPerName) {
  const std::string topic = RemoteTopics::markTopic("host/a", "T+#", "src");
  EXPECT_EQ(topic, "velmora/v1/event/host%2Fa/T%2B%23/mark/src");
  std::string host, type, source;
  ASSERT_TRUE(RemoteTopics::parseMarkTopic(topic, host, type, source));
  EXPECT_EQ(host + "|" + type + "|" + source, "host/a|T+#|src");
  // A mark topic begins with the whole topic of its event, so the event parser has to refuse the
  // extra levels. Otherwise a mark's payload would be handed to the application as an event.
  EXPECT_FALSE(RemoteTopics::parseEventTopic(topic, host, type));  // no event to a listener of today
  EXPECT_FALSE(RemoteTopics::parseMarkTopic(RemoteTopics::eventTopic("h", "T"), host, type, source));
  EXPECT_FALSE(RemoteTopics::parseMarkTopic(topic + "/x", host, type, source));
  EXPECT_EQ(RemoteTopics::markFilter("h", "T"), "velmora/v1/event/h/T/mark/+");
}

// ---------------------------------------------------------------------------
// Learning the links

TEST(LinkSync, LinksRemovedWhileAwayGoAtTheMarker) {
  LinkSync sync;
  const auto now = LinkSync::Clock::now();
  // begin returns a token that goes out with the marker. When it comes back, the links sent ahead
  // of it have arrived, and just the token of the present sync ends the gathering.
  const std::string first = sync.begin(now);
  EXPECT_FALSE(sync.link({"T", "b"}, true));  // gathered, not in force yet
  sync.link({"U", "b"}, true);
  EXPECT_FALSE(sync.marker("stale").completed);
  LinkSync::Outcome outcome = sync.marker(first);
  EXPECT_TRUE(outcome.completed);
  EXPECT_TRUE(outcome.first);
  EXPECT_EQ(sync.links().size(), 2u);
  // Once a sync is complete, link changes the set in force at once and returns whether it did.
  // Removing V a second time changes nothing and so returns false.
  EXPECT_TRUE(sync.link({"V", "c"}, true));  // live
  EXPECT_TRUE(sync.link({"V", "c"}, false));
  EXPECT_FALSE(sync.link({"V", "c"}, false));
  // A reconnect after U was removed meanwhile.
  const std::string second = sync.begin(now);
  // The broker sends T again and cannot say that U has gone. U is found missing when the marker
  // comes, by comparing what was gathered with the links in force before.
  sync.link({"T", "b"}, true);
  // Time counts from the last begin: two seconds are still in order and four are too long.
  EXPECT_FALSE(sync.overdue(now + std::chrono::seconds(2)));
  EXPECT_TRUE(sync.overdue(now + std::chrono::seconds(4)));
  outcome = sync.marker(second);
  EXPECT_FALSE(outcome.first);
  // V is not named, although it was once in force, because it had been removed live before this
  // sync began.
  EXPECT_EQ(outcome.removed, (std::set<Link>{{"U", "b"}}));
  // Links read another way stand for the first sync only.
  LinkSync other;
  EXPECT_TRUE(other.adopt({{"T", "b"}}).first);
  // Were the second, empty reading taken as a sync, it would count T as removed. After the first
  // sync only the marker may decide what has gone.
  EXPECT_FALSE(other.adopt({}).completed);
}

// ---------------------------------------------------------------------------
// The connection's own rules

TEST(BrokerConnection, ARefusedMarkerIsNoLostEventAndResendsKeepTheirOrder) {
  using Acknowledged = InFlightMessages::Acknowledged;
  InFlightMessages inFlight;
  // Message ids have 16 bits and go on from 65535 to 1, as MQTT does not allow 0. Sorting by id
  // would therefore send d, e and f ahead of a, b and c.
  const std::vector<std::pair<int, std::string>> sent = {{65533, "a"}, {65534, "b"}, {65535, "c"},
                                                         {1, "d"},     {2, "e"},     {3, "f"}};
  for (const auto &message : sent) inFlight.add(message.first, {"t", message.second, false, {}});
  // A connection's own marker is sent again after every connect, not
  // taken back, and is no event to wait for or to count as lost.
  inFlight.add(4, {"sync", "marker", false, {}, true});
  // Seven messages are under way but six count, as the marker's last field sets it apart.
  EXPECT_EQ(inFlight.counted(), sent.size());
  EXPECT_EQ(inFlight.acknowledge(4), Acknowledged::Control);
  EXPECT_EQ(inFlight.acknowledge(65534), Acknowledged::Counted);
  EXPECT_EQ(inFlight.acknowledge(2), Acknowledged::Counted);
  // The first acknowledgement took the message out, so a repeated one finds nothing and must not
  // lower the count again.
  EXPECT_EQ(inFlight.acknowledge(2), Acknowledged::Unknown);
  Lines again;
  for (const auto &message : inFlight.takeInSendingOrder()) again.push_back(message.payload);
  EXPECT_EQ(again, (Lines{"a", "c", "d", "f"}));
  // Taking the messages also empties the list, so that sending them again can add each under a new
  // id without finding the old one.
  EXPECT_EQ(inFlight.size(), 0u);
}

TEST(BrokerConnection, AConnectAttemptEndsOnceItIsOverdue) {
  struct Case {
    bool tcpUp;
    int waitedMs;
    std::string lastError, overdue;
  };
  // The attempt has 40 ms for the TCP connection and 60 ms more for the broker's acceptance.
  // Without TCP it is overdue at 41 ms, with TCP at 101 ms, and exactly 40 or 100 is still in
  // time. An earlier error replaces the text just when TCP is up, since without a connection this
  // attempt has heard no refusal.
  const std::vector<Case> cases = {
      {false, 0, "", ""},
      {false, 40, "", ""},
      {false, 41, "", "no answer from the broker in time"},
      {true, 41, "", ""},
      {true, 100, "", ""},
      {true, 101, "", "the broker did not accept the connection in time"},
      {true, 101, "not authorised", "not authorised"},
      {false, 101, "not authorised", "no answer from the broker in time"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.tcpUp) + " " + std::to_string(c.waitedMs) + " " + c.lastError);
    EXPECT_EQ(
        BrokerConnection::attemptOverdue(c.tcpUp, std::chrono::milliseconds(c.waitedMs), std::chrono::milliseconds(40),
                                         std::chrono::milliseconds(60), c.lastError),
        c.overdue);
  }
}

TEST(Outbox, BoundInEventsAndBytesAndAMarkNeverPushesAnEventOut) {
  Outbox outbox(3, 100);
  auto event = [](const std::string &payload) { return BrokerLink::Message{"t", payload, false, {}}; };
  // The last field makes this a message of the connection's own. It takes up 1 + 3 = 4 bytes,
  // topic and payload, but is not counted as an event.
  BrokerLink::Message mark{"m", "r 3", true, {}, true};
  struct Step {
    std::string why;
    BrokerLink::Message message;
    size_t dropped, events;
  };
  // The bounds are 3 events and 100 bytes. With d there are four events, so a goes. The long one
  // brings 95 bytes to the 10 held: after b goes 103 are left, after c 101, and after the mark 97.
  // The mark's going is not reported, which is why 2 are dropped and not 3.
  const std::vector<Step> steps = {
      {"room", event("a"), 0, 1},
      {"room", event("b"), 0, 2},
      {"room", event("c"), 0, 3},
      {"a mark beyond the bound drops nothing", mark, 0, 3},
      {"an event beyond it drops the oldest", event("d"), 1, 3},
      // b, c, the mark and d hold 10 bytes: b and c go, and the mark before d.
      {"bytes beyond it drop as many as it takes", event(std::string(94, 'x')), 2, 2},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.why);
    EXPECT_EQ(outbox.push(step.message), step.dropped);
    EXPECT_EQ(outbox.events(), step.events);
  }
  // full asks whether that many more bytes would pass the bound: 97 + 3 is exactly 100 and fits,
  // 97 + 4 does not.
  EXPECT_FALSE(outbox.full(3));  // 97 bytes held
  EXPECT_TRUE(outbox.full(4));
  // What went back after a loss is kept whole, ahead of the rest.
  outbox.putBack(event("back 1"));
  // Each message put back goes to the very front, so the caller starts with the newest. Together
  // they bring the outbox to four events and 111 bytes, over both bounds, and still nothing is
  // dropped.
  outbox.putBack(event("back 0"));
  Lines order;
  while (!outbox.empty()) order.push_back(outbox.take().payload.substr(0, 6));
  EXPECT_EQ(order, (Lines{"back 0", "back 1", "d", std::string(6, 'x')}));
  EXPECT_EQ(outbox.bytes(), 0u);
}

TEST(BrokerConnection, AFightOverANameIsToldFromARestart) {
  using Clock = BrokerLink::Clock;
  const auto t = Clock::now();
  struct Case {
    std::string why;
    std::vector<int> closedAtSeconds;
    bool dispute;
  };
  for (const Case &c : std::vector<Case>{
           {"a broker restart", {0}, false},
           {"two restarts", {0, 5}, false},
           {"thrown out again and again", {0, 1, 2}, true},
           {"three closes far apart", {0, 11, 22}, false},
       }) {
    SCOPED_TRACE(c.why);
    std::vector<Clock::time_point> closes;
    bool dispute = false;
    for (int second : c.closedAtSeconds) {
      closes.push_back(t + std::chrono::seconds(second));
      // The question is asked after every close with that close as the present moment, and the
      // last answer is the one compared. Three closes within 2 seconds are a dispute, three spread
      // over 22 seconds are not.
      dispute = BrokerConnection::nameInDispute(closes, closes.back());
    }
    EXPECT_EQ(dispute, c.dispute);
  }
}

TEST(BrokerConnection, ABrokerThatClosesAnMqtt5ConnectIsTriedInMqtt311) {
  struct Case {
    std::string why;
    bool speaking5, answered, refusedVersion, closed, older;
  };
  // The older version is tried when the broker refuses version 5, or closes without having
  // answered at all. An answer before the close shows that it understood, a missing connection
  // says nothing of versions, and from 3.1.1 there is no further step down.
  for (const Case &c : std::vector<Case>{
           {"refused the version", true, true, true, false, true},
           {"closed unanswered", true, false, false, true, true},
           {"closed after an answer", true, true, false, true, false},
           {"no connection at all", true, false, false, false, false},
           {"already 3.1.1", false, false, false, true, false},
       }) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(BrokerConnection::tryOlderVersion(c.speaking5, c.answered, c.refusedVersion, c.closed), c.older);
  }
}

// ---------------------------------------------------------------------------
// The client through a fake broker

namespace {

// Filter and topic are walked side by side, one level at a time. A position one past the end means
// that the last level has been used up, while a position at the end is an empty last level, as in
// "a/". That is why the comparisons use > and not >=.
bool topicMatches(const std::string &filter, const std::string &topic) {
  size_t f = 0, t = 0;
  while (f < filter.size()) {
    const size_t fEnd = std::min(filter.find('/', f), filter.size());
    const std::string level = filter.substr(f, fEnd - f);
    // This comes before the check for a used-up topic, so "a/#" also matches "a" itself, as MQTT
    // has it.
    if (level == "#") return true;
    if (t > topic.size()) return false;
    const size_t tEnd = std::min(topic.find('/', t), topic.size());
    if (level != "+" && level != topic.substr(t, tEnd - t)) return false;
    f = fEnd + 1;
    t = tEnd + 1;
  }
  // The filter has ended, and the topic must have ended with it: "a" does not match "a/b".
  return t > topic.size();
}

class FakeLink;

// Keeps retained messages and hands every message to the matching
// subscriptions of the links it knows, when the test pumps it.
struct FakeBroker {
  // Guards the members below except `running`. It is not recursive and later() takes it, so it
  // must be free whenever something is queued.
  std::mutex mutex;
  std::set<FakeLink *> links;
  std::vector<FakeLink *> made;  // every link ever made, in order
  std::map<std::string, std::string> retained;
  std::set<std::string> forbidden;  // filters whose subscription is refused
  std::deque<std::function<void()>> work;
  // Held while a piece of work runs: a link goes away only between two.
  std::recursive_mutex running;

  // Queued work runs in the thread that pumps, never inside the call that caused it. A client that
  // publishes is therefore not called back while it may hold locks of its own.
  void later(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex);
    work.push_back(std::move(job));
  }
  void publish(const BrokerLink::Message &message);
  // Runs the queued work until `done` or the deadline.
  bool pumpUntil(const std::function<bool()> &done, int timeoutMs = 5000) {
    // `done` is called with neither lock held, so it may take the mutex itself, as pump's does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!work.empty()) {
          job = std::move(work.front());
          work.pop_front();
        }
      }
      if (job) {
        // The job was moved out of the queue and the mutex let go before this, as jobs publish and
        // queue more work themselves. `running` is recursive so that a job may destroy a link in
        // this same thread, whose destructor takes it too.
        std::lock_guard<std::recursive_mutex> busy(running);
        job();
      } else
        std::this_thread::yield();
    }
    return true;
  }
  // Work that queues more work is run to its end. The queue is looked at again only after a job
  // has returned, so empty means finished as well. The result is not looked at: after the default
  // 5 seconds this simply returns.
  void pump() {
    pumpUntil([this] {
      std::lock_guard<std::mutex> lock(mutex);
      return work.empty();
    });
  }
};

// One broker serves all the tests, so retained messages, links and refusals stay from one test to
// the next.
FakeBroker broker;

class FakeLink : public BrokerLink {
public:
  FakeLink(std::string host, Handlers handlers, Options options)
      : host_(std::move(host)), handlers(std::move(handlers)), options(std::move(options)) {
    // `this->` is needed, as plain `options` would be the parameter, which has been moved from by
    // now. A link without an id is named after its address, which no other living link shares.
    id_ = this->options.clientId.empty() ? "fake-" + std::to_string(reinterpret_cast<uintptr_t>(this))
                                         : this->options.clientId;
    std::lock_guard<std::mutex> lock(broker.mutex);
    broker.links.insert(this);
    broker.made.push_back(this);
  }
  ~FakeLink() override {
    // Waiting for the running job first means that no handler of this link is being called when it
    // goes. Deliveries still queued find it missing from `links` and do nothing.
    std::lock_guard<std::recursive_mutex> idle(broker.running);
    std::lock_guard<std::mutex> lock(broker.mutex);
    broker.links.erase(this);
  }

  // The broker accepts the connection: retained messages of the
  // subscriptions, then what the client sends behind them.
  void connect() {
    broker.later([this] {
      Subscriptions topics;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = State::Up;
        topics = topics_;
      }
      // A copy of the subscriptions is walked, as the handlers called here may come back to this
      // link and need its mutex. A refused filter gets no retained messages, only the reason.
      for (const auto &topic : topics) {
        bool refused = false;
        {
          std::lock_guard<std::mutex> lock(broker.mutex);
          refused = broker.forbidden.count(topic.first) != 0;
        }
        if (!refused)
          sendRetained(topic.first);
        else if (handlers.refused)
          handlers.refused(topic.first, "Not authorized");
      }
      if (handlers.connected)
        for (const Message &message : handlers.connected()) broker.publish(message);
    });
  }
  // The store is copied because deliver queues its work and so needs the broker's mutex. The
  // properties are empty, as the store keeps just topic and payload.
  void sendRetained(const std::string &filter) {
    std::map<std::string, std::string> stored;
    {
      std::lock_guard<std::mutex> lock(broker.mutex);
      stored = broker.retained;
    }
    for (const auto &entry : stored)
      if (topicMatches(filter, entry.first)) deliver(entry.first, entry.second, true, {});
  }
  void deliver(const std::string &topic, const std::string &payload, bool retained, Properties properties) {
    // The arguments are captured by value, since the job runs after the caller has returned.
    // Whether the link still exists is asked when the job runs, before a member of it is touched.
    broker.later([this, topic, payload, retained, properties] {
      {
        std::lock_guard<std::mutex> lock(broker.mutex);
        if (broker.links.count(this) == 0) return;
      }
      if (handlers.message) handlers.message(topic, payload, retained, properties);
    });
  }
  bool subscribed(const std::string &topic, bool *retainAsPublished = nullptr) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &entry : topics_)
      if (topicMatches(entry.first, topic)) {
        if (retainAsPublished != nullptr) *retainAsPublished = entry.second.retainAsPublished;
        return true;
      }
    return false;
  }
  bool subscribedExactly(const std::string &filter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return topics_.count(filter) != 0;
  }
  std::vector<Message> published() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
  }

  void start() override {
    if (!autoConnect) return;
    connect();
  }
  // Stopping does nothing here, and the waits and counters below answer at once as if all had been
  // sent and nothing dropped. The client's own waiting thus never holds up a test that is not
  // pumping.
  void requestStop() override {}
  void stop(Clock::time_point) override {}
  void retire(Clock::time_point) override {}
  std::string clientId() const override { return id_; }
  std::string name() const override { return "broker \"" + host_ + "\""; }
  State state() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  bool waitUntilUp(Clock::time_point, std::string &) override { return true; }
  std::string lastError() const override { return {}; }
  void setSubscriptions(const Subscriptions &topics) override {
    std::vector<std::string> added;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The filters that are new have to be found before the old set is replaced. Just these get
      // their retained messages, as a broker would send them; a link not yet up gets nothing now,
      // because connect will go through the whole set.
      for (const auto &topic : topics)
        if (topics_.count(topic.first) == 0) added.push_back(topic.first);
      topics_ = topics;
      if (state_ != State::Up) return;
    }
    for (const std::string &topic : added) sendRetained(topic);
  }
  bool publish(Message message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before it goes to the broker. What the connected handler returns goes to the
      // broker directly and so is not found in this list.
      published_.push_back(message);
    }
    broker.publish(message);
    return true;
  }
  size_t unacknowledged() const override { return 0; }
  bool waitForAcknowledgements(size_t, Clock::time_point) override { return true; }
  size_t takeDropped() override { return 0; }
  size_t droppedInAll() const override { return 0; }
  std::string lastDropReason() const override { return {}; }

  static bool autoConnect;
  std::string host_;
  Handlers handlers;
  Options options;

private:
  std::string id_;
  mutable std::mutex mutex_;
  State state_ = State::Connecting;
  Subscriptions topics_;
  std::vector<Message> published_;
};

// Links made for a one-off read connect at once; the test connects the
// client's own when it wants to.
bool FakeLink::autoConnect = true;

void FakeBroker::publish(const BrokerLink::Message &message) {
  std::vector<FakeLink *> targets;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // An empty retained payload deletes what is stored under the topic, as in MQTT. This is how
    // the tests remove a link.
    if (message.retain) {
      if (message.payload.empty())
        retained.erase(message.topic);
      else
        retained[message.topic] = message.payload;
    }
    // The links are copied so that the mutex is free again when deliver queues its work.
    targets.assign(links.begin(), links.end());
  }
  for (FakeLink *link : targets) {
    bool keepFlag = true;
    // A retained message passed on live keeps its flag just when the matching subscription asked
    // for that. A live mark thus arrives unflagged, and the same mark from the store arrives
    // flagged.
    if (link->subscribed(message.topic, &keepFlag))
      link->deliver(message.topic, message.payload, message.retain && keepFlag, message.properties);
  }
}

// The client's lasting connection is told from those of one-off reads by its option to keep the
// session. Null means that none has been made.
FakeLink *ownLink() {
  std::lock_guard<std::mutex> lock(broker.mutex);
  for (FakeLink *link : broker.made)
    if (link->options.keepSession) return link;
  return nullptr;
}

BrokerLink::Properties stamp(uint64_t number, const std::string &run, const std::string &source = "s1") {
  return {{"velmora-seq", std::to_string(number) + " " + run + " " + source}};
}

std::vector<std::string> heard;  // payloads of "T" handed to the application

// The client of this process, as an application of host "hostA" on a site
// broker, listening to "T", with a backlog of 4 events.
FakeLink *client() {
  // Made once, on first use, and kept for the later tests. The order matters: the link is stored
  // before the client exists, and connecting is switched off while its own link is made, so that a
  // test can feed it messages before the broker has accepted it. It is switched on again for
  // one-off reads, which would otherwise wait for a connection that nobody makes.
  static FakeLink *own = [] {
    broker.retained[RemoteTopics::linkTopic("hostA", "T", "hostB")] = "1";
    FakeLink::autoConnect = false;
    REventClient::instance();
    EventManager::subscribe("T", [](const std::string &, const std::string &payload) { heard.push_back(payload); });
    FakeLink::autoConnect = true;
    return ownLink();
  }();
  return own;
}

// The same, connected and past its first sync, whichever test runs first.
FakeLink *syncedClient() {
  FakeLink *own = client();
  if (own->state() != BrokerLink::State::Up) {
    own->connect();
    broker.pump();
  }
  return own;
}

void deliverEvent(FakeLink *link, const std::string &host, uint64_t number, const std::string &run,
                  const std::string &payload) {
  // This goes to the link directly, past the check of its subscriptions. A test can so send an
  // event that is no longer followed and see that the client itself drops it.
  link->deliver(RemoteTopics::eventTopic(host, "T"), payload, false, stamp(number, run));
  broker.pump();
}

void takeAll() {
  // Payloads reach `heard` through Qt's event loop, which runs only here. The second pass takes
  // what the first one may have posted.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

}  // namespace

TEST(RemoteEventClient, AFullSessionAtStartIsHandedOnAfterTheLinksWithoutWaitingForTheApplication) {
  FakeLink *own = client();
  ASSERT_NE(own, nullptr);
  // Named by its role, and keeping its session through a normal exit.
  EXPECT_EQ(own->clientId(), roleName(thisProcess("hostA", {"T"})));
  EXPECT_FALSE(own->options.endSessionAtStop);
  // What the broker kept for the session comes before anything else:
  // more than the backlog allows.
  for (int i = 1; i <= 6; ++i)
    own->handlers.message(RemoteTopics::eventTopic("hostB", "T"), "kept " + std::to_string(i), false, stamp(i, "r1"));
  // Six events are held against a backlog of 4, and the links are not known, as this link has not
  // been connected yet.
  EXPECT_TRUE(own->handlers.holdBack());  // bound from the first byte
  // The links are read on a connection of their own, and what was held is
  // handed on at once.
  ASSERT_TRUE(broker.pumpUntil([] { return REventClient::counters().delivered == 6; }));
  // All six have been delivered before the application has taken a single one, so handing on did
  // not wait for it. This pass lets it take them, after which reading is free again.
  takeAll();
  EXPECT_EQ(heard, (Lines{"kept 1", "kept 2", "kept 3", "kept 4", "kept 5", "kept 6"}));
  EXPECT_FALSE(own->handlers.holdBack());
  own->connect();
  broker.pump();
  EXPECT_TRUE(own->subscribedExactly(RemoteTopics::eventTopic("hostB", "T")));
}

TEST(RemoteEventClient, ARemovedLinkIsNoLossAndAMarkTellsTheTail) {
  FakeLink *own = syncedClient();
  heard.clear();
  const auto lostBefore = REventClient::counters().eventsLost;
  deliverEvent(own, "hostB", 7, "r1", "seven");
  // Removed and stored again; what was posted meanwhile was never ours.
  broker.publish({RemoteTopics::linkTopic("hostA", "T", "hostB"), "", true, {}});
  broker.pump();
  // The link is gone, so this 8 must neither be heard nor move the source's position. After the
  // link returns, 13 counts as the first event, and 8 to 12 are no loss.
  deliverEvent(own, "hostB", 8, "r1", "not followed");
  broker.publish({RemoteTopics::linkTopic("hostA", "T", "hostB"), "1", true, {}});
  broker.pump();
  deliverEvent(own, "hostB", 13, "r1", "thirteen");
  takeAll();
  EXPECT_EQ(heard, (Lines{"seven", "thirteen"}));
  EXPECT_EQ(REventClient::counters().eventsLost, lostBefore);

  // The source posted up to 20 and nothing more: its mark tells 14 to 20.
  testing::internal::CaptureStderr();
  broker.publish({RemoteTopics::markTopic("hostB", "T", "s1"), "r1 20", true, {}});
  broker.pump();
  // A reconnect: the stored mark comes again at once, and a later one the
  // broker kept is compared only once what was queued before has come.
  own->connect();
  // connect has queued just its own job so far. This mark and event 21 therefore run right after
  // it, and the stored messages and the sync marker it queues come behind them. Compared at once,
  // the mark would tell 21 as lost and the event would then be dropped as late.
  own->deliver(RemoteTopics::markTopic("hostB", "T", "s1"), "r2 3 r1 22", true, {});
  own->deliver(RemoteTopics::eventTopic("hostB", "T"), "queued", false, stamp(21, "r1"));
  broker.pump();
  const std::string said = testing::internal::GetCapturedStderr();
  // The live mark tells 14 to 20, which are 7. The kept one, after 21 has come, tells 22 of r1 and
  // 1 to 3 of r2. The stored "r1 20" that comes again on the reconnect adds nothing.
  EXPECT_EQ(REventClient::counters().eventsLost, lostBefore + 7 + 1 + 3) << said;
  EXPECT_EQ(occurrences(said, "numbers 14 to 20"), 1u) << said;
  EXPECT_EQ(occurrences(said, "numbers 22 to 22"), 1u) << said;  // the tail of r1, which ended
  EXPECT_EQ(occurrences(said, "numbers 1 to 3"), 1u) << said;    // all of r2
}

TEST(RemoteEventClient, RefusalsAndATakenNameAreSaidOnce) {
  FakeLink *own = client();
  const auto before = REventClient::counters().refusals;
  testing::internal::CaptureStderr();
  own->handlers.refused(RemoteTopics::linkFilter("hostA"), "not authorized");
  own->handlers.refused(RemoteTopics::linkFilter("hostA"), "not authorized");
  // The handler returns the name to go on with. The fake link does not take it up, so clientId()
  // still gives the old name and the second call reports the same loss of it again.
  const std::string next = own->handlers.takenOver(own->clientId());
  own->handlers.takenOver(own->clientId());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(REventClient::counters().refusals, before + 1);
  EXPECT_EQ(occurrences(said, "refused the subscription"), 1u) << said;
  EXPECT_NE(said.find("not authorized"), std::string::npos) << said;
  EXPECT_NE(said.find("does the login belong to host \"hostA\""), std::string::npos) << said;
  // The other process keeps the name; this one goes on under its own, and
  // its markers with it.
  EXPECT_EQ(occurrences(said, "another process logged in as"), 1u) << said;
  EXPECT_NE(next, own->clientId());
  EXPECT_FALSE(next.empty());
  EXPECT_TRUE(own->subscribedExactly("velmora/v1/sync/" + next));
}

TEST(RemoteEventClient, ARefusedReadOfLinksFailsWithTheReason) {
  client();
  {
    std::lock_guard<std::mutex> lock(broker.mutex);
    broker.forbidden.insert(RemoteTopics::linkFilter("hostZ"));
  }
  bool listed = true;
  std::vector<std::pair<std::string, std::string>> links;
  testing::internal::CaptureStderr();
  std::atomic<bool> done{false};
  // listLinks blocks until it has an answer, and the answers come from the queue that this thread
  // pumps, so the call needs a thread of its own.
  std::thread reader([&] {
    listed = REventClient::listLinks("hostZ", links, 20000);
    done = true;
  });
  // The refusal ends the read, whatever else the broker sends.
  EXPECT_TRUE(broker.pumpUntil([&] { return done.load(); }, 20000));
  // `listed` and `links` are written by the reader without a lock and may be read only after the
  // join. `listed` began as true, so false must come from the call.
  reader.join();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(listed);
  EXPECT_NE(said.find("cannot list the links of host \"hostZ\""), std::string::npos) << said;
  EXPECT_NE(said.find("refused to let this login read \"velmora/v1/link/hostZ/+/+\" (Not authorized)"),
            std::string::npos)
      << said;
}

TEST(RemoteEventClient, PostedEventsCarryNoClientIdAndMarksFollowThem) {
  FakeLink *own = client();
  EventManager::post("P", "one");
  EventManager::post("P", "two");
  // Two passes directly after each other: the first sends the mark for both events, and the second
  // finds nothing new to send.
  own->handlers.tick();
  own->handlers.tick();
  std::vector<BrokerLink::Message> events, marks;
  for (const auto &message : own->published()) {
    if (message.topic == RemoteTopics::eventTopic("hostA", "P")) events.push_back(message);
    std::string host, type, source;
    if (RemoteTopics::parseMarkTopic(message.topic, host, type, source) && type == "P") marks.push_back(message);
  }
  ASSERT_EQ(events.size(), 2u);
  EventStamp first;
  ASSERT_EQ(EventStamps::read(events[0].properties, first), EventStamps::Reading::Numbered);
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(events[0].properties[0].second.find(own->options.clientId), std::string::npos);
  // The source name comes from the role, not from the name in use at the broker, so receivers go
  // on with the same count if this process has had to take another name.
  EXPECT_EQ(first.source, EventStamps::sourceName(roleName(thisProcess("hostA", {"T"}))));
  // One mark, retained, behind both events, however often the loop passes.
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_TRUE(marks[0].retain);
  // The mark holds the run of the events themselves and the highest number, 2. There is no earlier
  // run in it, as the broker kept no mark for "P".
  EXPECT_EQ(marks[0].payload, first.run + " 2");
}

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  // The backlog, the arguments and the link factory are all set before the first test runs,
  // because the client is made on first use by client() and from then on serves every test.
  setenv("VELMORA_REVENT_BACKLOG", "4", 1);
  std::vector<std::string> words = {"revent_decisions_test", "--revent-host", "hostA", "--revent-broker",
                                    "site.invalid:1883"};
  std::vector<char *> args;
  // The pointers lead into the strings of `words`, which must therefore neither change nor go away
  // while the arguments are in use. A null pointer closes the list, as it does in argv.
  for (std::string &word : words) args.push_back(word.data());
  args.push_back(nullptr);
  int count = static_cast<int>(words.size());
  CommandArgs::init(count, args.data());
  EventManager::init();
  // From here on each connection the client makes is a FakeLink, whatever its port, so no network
  // is needed. The broker's name ends in .invalid, which is reserved and does not resolve.
  useBrokerLinks([](const std::string &host, int, BrokerLink::Handlers handlers, BrokerLink::Options options) {
    return std::make_unique<FakeLink>(host, std::move(handlers), std::move(options));
  });
  return RUN_ALL_TESTS();
}
