// The robot's pose from the motions it was given: two whole courses whose end poses are known by
// hand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/motion.h"
#include "tests/robotsim/controller_fixture.h"

namespace {

struct request {
    int code;
    int arg1;
    int arg2;
};

// Sends each request once the motion before it has ended, as a program that waits does.
void drive(controller_fixture& f, const std::vector<request>& course) {
    double t = 0;
    for (const request& r : course) {
        f.send(r.code, r.arg1, r.arg2, t);
        t = f.sim.next_deadline().value_or(t) + 0.1;
    }
    f.sim.tick(t);
}

TEST(courses, the_square_at_90_deg_a_turn_comes_back_to_its_start) {
    // benchcheck's square course: it does not wait but sleeps 4 s after each 100 cm side at
    // 30 cm/s (3.3 s), then sets the marker and sleeps 3.5 s, then turns 90 deg at 90 deg/s
    // and sleeps 1.5 s.
    controller_fixture f;
    double t = 1;
    for (int side = 0; side < 4; ++side) {
        f.straight(30, 100, t);
        f.marker(95, t + 4);
        f.turn(90, 90, t + 7.5);
        t += 9;
    }
    f.sim.tick(t);
    const pose end = f.sim.path().where();
    // To the step: 90 deg is 369 steps of a wheel, 89.94 deg.
    EXPECT_LT(std::hypot(end.x, end.y), 1.0);
    EXPECT_NEAR(std::fmod(end.heading + 180, 360) - 180, 0, 0.3);
    EXPECT_EQ(f.sim.path().marks().size(), 4u);
    EXPECT_NEAR(f.sim.path().travelled(), 400, 0.05);
}

TEST(courses, course_3_ends_where_its_motions_lead_by_hand) {
    // The lead-in of 60 cm, then four laps: 40 + 20 cm on, 88 deg left, -20 + 60 cm, the marker,
    // -10 + 10 cm. A lap is 60 cm along its heading h and 40 cm along h + 88, and the mark is set
    // 40 cm along h + 88, where the lap ends. From (60, 0), with h = 0, 88, 176, 264:
    //   x = 60 + sum(60 cos h + 40 cos(h + 88)) = 52.89, y = sum(60 sin h + 40 sin(h + 88)) = 1.90,
    //   heading 4 x 88 = 352.
    const std::vector<request> lap = {
        {request_straight, 30, 40},  {request_straight, 20, 20}, {request_turn, 20, 88},
        {request_straight, 20, -20}, {request_straight, 20, 60}, {request_marker, 90, 0},
        {request_straight, 20, -10}, {request_straight, 20, 10},
    };
    std::vector<request> course = {{request_straight, 30, 60}};
    for (int i = 0; i < 4; ++i) {
        course.insert(course.end(), lap.begin(), lap.end());
    }
    controller_fixture f;
    drive(f, course);
    // To the step: 88 deg is 361 steps of a wheel, 87.99 deg; a cm is 39.18 steps.
    const robot_path& path = f.sim.path();
    EXPECT_NEAR(path.where().x, 52.89, 0.05);
    EXPECT_NEAR(path.where().y, 1.90, 0.05);
    EXPECT_NEAR(path.where().heading, 352, 0.05);
    const double marks[4][2] = {{121.40, 39.98}, {83.59, 102.73}, {19.55, 67.13}, {52.89, 1.90}};
    ASSERT_EQ(path.marks().size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(path.marks()[i].at.x, marks[i][0], 0.05) << "mark " << i;
        EXPECT_NEAR(path.marks()[i].at.y, marks[i][1], 0.05) << "mark " << i;
    }
    EXPECT_EQ(f.sim.motions(), 29);
    EXPECT_EQ(path.ink_stretches(), 0);
}

}  // namespace
