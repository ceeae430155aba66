// autocourse under robotsim, in virtual time: course 3 to its end with the floor's timing, and a
// battery that runs down in the middle of the course.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/sim_session.h"

namespace {

using testing::ElementsAre;

// The frames the program sent after its last battery query was answered with 0,0.
std::vector<std::string> requests_after_empty_battery(const std::vector<trace_entry>& trace) {
    const auto empty = std::find_if(trace.rbegin(), trace.rend(), [](const trace_entry& e) {
        return e.meaning == "battery? -> 0.00, 0.00";
    });
    return requests_of(std::vector<trace_entry>(empty.base(), trace.end()));
}

TEST(autocourse, runs_course_3_to_its_end_and_stops_once_the_battery_is_empty) {
    const sim_run run = run_sim({"--virtual-time"}, AUTOCOURSE);
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.out << run.process.err;
    ASSERT_GE(run.out.size(), 6u);
    EXPECT_THAT(std::vector<std::string>(run.out.begin(), run.out.begin() + 3),
                ElementsAre("GPIO opened", "Arduino opened", "recv:3"));
    EXPECT_THAT(std::vector<std::string>(run.out.end() - 3, run.out.end()),
                ElementsAre("End", "0.000000,0.000000", "Arduino closed"));
    for (auto line = run.out.begin() + 3; line < run.out.end() - 3; ++line) {
        EXPECT_EQ(*line, "8.400000,8.400000") << "only full battery lines before the end";
    }
    EXPECT_THAT(requests_after_empty_battery(run.trace), ElementsAre("stop", "line 0", "marker 0"));

    const svg_xml svg(run.svg);
    ASSERT_TRUE(svg.ok());
    EXPECT_EQ(svg.legend("motions:"), "motions: 29");
    EXPECT_EQ(svg.count("//s:line[@class='ink']"), 0u) << "course 3 draws no line";
    EXPECT_EQ(svg.count("//s:circle[@class='mark']"), 4u);
    // By hand: 60 cm, then four laps of 60 cm along h and 40 cm along h + 88, h = 0, 88, 176, 264;
    // each mark where its lap ends, to the wheels' step (88 deg is 87.99: the third mark at
    // y 67.15 rather than 67.13).
    EXPECT_EQ(svg.legend("end:"), "end: x 52.9 cm, y 1.9 cm, heading 352.0 deg");
    const std::vector<std::string> marks = svg.texts("//s:circle[@class='mark']/s:title");
    ASSERT_EQ(marks.size(), 4u);
    const char* places[] = {"x 121.4 cm, y 40.0 cm", "x 83.6 cm, y 102.7 cm",
                            "x 19.6 cm, y 67.2 cm", "x 52.9 cm, y 1.9 cm"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(marks[i].rfind(std::string("marker 90 at ") + places[i], 0), 0u) << marks[i];
    }
}

TEST(autocourse, a_battery_empty_in_the_middle_cancels_the_course) {
    // The battery watch asks every 2 s or so: full at the first or first two queries, empty
    // from the one after 5 s on, long before course 3 is done.
    const sim_run run = run_sim({"--virtual-time", "--drain", "5"}, AUTOCOURSE);
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.out << run.process.err;
    ASSERT_GE(run.out.size(), 6u) << run.process.out;
    EXPECT_THAT(std::vector<std::string>(run.out.begin(), run.out.begin() + 4),
                ElementsAre("GPIO opened", "Arduino opened", "recv:3", "8.400000,8.400000"));
    EXPECT_THAT(std::vector<std::string>(run.out.end() - 2, run.out.end()),
                ElementsAre("0.000000,0.000000", "Arduino closed"));
    for (auto line = run.out.begin() + 3; line < run.out.end() - 2; ++line) {
        EXPECT_EQ(*line, "8.400000,8.400000") << "no End: the course was cut short";
    }
    // The worker ends at its next sleep: until then it may still make the one request that
    // comes before it (a motion's, ahead of its first poll, or a marker's, ahead of the pause).
    const std::vector<std::string> after = requests_after_empty_battery(run.trace);
    ASSERT_GE(after.size(), 3u);
    EXPECT_LE(after.size(), 4u) << testing::PrintToString(after);
    EXPECT_THAT(std::vector<std::string>(after.end() - 3, after.end()),
                ElementsAre("stop", "line 0", "marker 0"));
    ASSERT_FALSE(run.trace.empty());
    EXPECT_LT(run.trace.back().t, 10) << "ends with the battery, not with the course";
    const svg_xml svg(run.svg);
    ASSERT_TRUE(svg.ok());
    EXPECT_LT(svg.count("//s:circle[@class='mark']"), 4u);
}

}  // namespace
