// The picture, read back as XML: the stretches, the ink, the marks, the poses and the legend.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "model/svg.h"
#include "tests/robotsim/controller_fixture.h"
#include "tests/robotsim/png_image.h"
#include "tests/support/svg_xml.h"

namespace {

// benchcheck's test course v2 at 25 cm/s: line 20, 50 cm on, line 0.
controller_fixture test_course_v2() {
    controller_fixture f;
    f.line(20, 0);
    f.straight(25, 50, 0);
    f.line(0, 2.2);
    return f;
}

TEST(picture, a_line_run_draws_one_ink_segment_of_its_length) {
    controller_fixture f = test_course_v2();
    const svg_xml svg(render_svg(f.sim.path(), {"benchcheck", f.sim.motions()}));
    ASSERT_TRUE(svg.ok());
    EXPECT_EQ(svg.count("//s:line[@class='ink']"), 1u);
    EXPECT_EQ(svg.count("//s:line[@class='travel']"), 1u);
    EXPECT_EQ(svg.count("//s:circle[@class='mark']"), 0u);
    EXPECT_EQ(svg.legend("robotsim:"), "robotsim: benchcheck");
    EXPECT_EQ(svg.legend("motions:"), "motions: 1");
    EXPECT_EQ(svg.legend("line segments:"), "line segments: 1");
    EXPECT_EQ(svg.legend("distance drawn:"), "distance drawn: 50.0 cm");
    // 2 s and the ramps' 0.15 s at 25 cm/s, from the first step about 3 ms after the request
    // (the drivers' 2 ms to take their current, and the planning), as the firmware has it.
    EXPECT_EQ(svg.texts("//s:line[@class='ink']/s:title").at(0),
              "line 20, 50.0 cm, 0.000 s to 2.157 s");
}

TEST(picture, marks_without_line_and_both_poses) {
    controller_fixture f;
    f.straight(30, 60, 0);
    f.marker(90, 3);
    f.marker(90, 4);  // acted on again: a second dot on the same spot
    f.marker(0, 5);
    f.turn(30, 90, 6);
    f.sim.tick(10);
    const svg_xml svg(render_svg(f.sim.path(), {"autocourse", f.sim.motions()}));
    ASSERT_TRUE(svg.ok());
    EXPECT_EQ(svg.count("//s:line[@class='ink']"), 0u);
    EXPECT_EQ(svg.count("//s:circle[@class='mark']"), 2u);
    EXPECT_EQ(svg.legend("marks:"), "marks: 2");
    EXPECT_EQ(svg.legend("line segments:"), "line segments: 0");
    // 90 deg is 369 steps of each wheel: 89.94 deg.
    EXPECT_EQ(svg.legend("end:"), "end: x 60.0 cm, y 0.0 cm, heading 89.9 deg");
    EXPECT_EQ(svg.count("//s:g[@id='start']/s:polygon"), 1u);
    EXPECT_EQ(svg.count("//s:g[@id='end']/s:polygon"), 1u);
    EXPECT_GE(svg.count("//s:g[@id='grid']/s:line"), 8u);
}

TEST(picture, an_odd_program_name_stays_well_formed) {
    controller_fixture f;
    const svg_xml svg(render_svg(f.sim.path(), {"a<b>&\"c\"", 0}));
    ASSERT_TRUE(svg.ok());
    EXPECT_EQ(svg.legend("robotsim:"), "robotsim: a<b>&\"c\"");
}

// The picture is a map seen from above, y up: after a left turn the course goes on up the page.
TEST(picture, a_left_turn_is_drawn_upwards_from_the_start) {
    controller_fixture f;
    f.straight(25, 50, 0);
    f.turn(45, 90, 2.2);
    f.straight(25, 30, 4.4);
    f.sim.tick(10);
    const svg_xml svg(render_svg(f.sim.path(), {"benchcheck", f.sim.motions()}));
    ASSERT_TRUE(svg.ok());
    ASSERT_EQ(svg.legend("end:").substr(0, 26), "end: x 50.0 cm, y 30.0 cm,");
    const auto coordinate = [&svg](const char* attribute) {
        std::vector<double> values;
        const std::string path = std::string("//s:line[@class='travel']/@") + attribute;
        for (const std::string& text : svg.texts(path.c_str())) {
            values.push_back(std::stod(text));
        }
        return values;
    };
    const std::vector<double> y1 = coordinate("y1"), y2 = coordinate("y2");
    ASSERT_EQ(y1.size(), 2u);
    ASSERT_EQ(y2.size(), 2u);
    EXPECT_NEAR(y1[0], y2[0], 0.1) << "the first stretch runs across the page";
    EXPECT_NEAR(y2[0], y1[1], 0.1) << "the second begins where the first ends";
    EXPECT_LT(y2[1], y1[1] - 100) << "and runs up the page (SVG's y grows downwards)";
}

#ifdef RSVG_CONVERT
struct segment {
    double x1, y1, x2, y2;

    double distance_to(double x, double y) const {
        const double dx = x2 - x1, dy = y2 - y1;
        const double along =
            std::clamp(((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        return std::hypot(x - (x1 + along * dx), y - (y1 + along * dy));
    }
};

std::vector<segment> ink_segments(const svg_xml& svg) {
    const auto numbers = [&svg](const char* attribute) {
        std::vector<double> values;
        const std::string path = std::string("//s:line[@class='ink']/@") + attribute;
        for (const std::string& text : svg.texts(path.c_str())) {
            values.push_back(std::stod(text));
        }
        return values;
    };
    const std::vector<double> x1 = numbers("x1"), y1 = numbers("y1"), x2 = numbers("x2"),
                              y2 = numbers("y2");
    std::vector<segment> segments;
    for (std::size_t i = 0; i < x1.size(); ++i) {
        segments.push_back({x1.at(i), y1.at(i), x2.at(i), y2.at(i)});
    }
    return segments;
}

// The picture as rsvg-convert renders it, or nothing where it cannot.
std::optional<png_image> rendered(const std::string& svg_text) {
    const std::string svg_file = testing::TempDir() + "robotsim-picture.svg";
    const std::string png_file = testing::TempDir() + "robotsim-picture.png";
    std::ofstream(svg_file) << svg_text;
    const std::string command =
        std::string(RSVG_CONVERT) + " -o '" + png_file + "' '" + svg_file + "'";
    const int status = std::system(command.c_str());
    std::optional<png_image> image;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        image = read_png(png_file);
    }
    std::remove(svg_file.c_str());
    std::remove(png_file.c_str());
    return image;
}

// The ink's colour (#1a1a1a) where its 6 px stroke covers the pixel whole; no other part of the
// picture is drawn that dark.
bool is_ink(rgb c) {
    return std::abs(c.r - 0x1a) <= 2 && std::abs(c.g - 0x1a) <= 2 && std::abs(c.b - 0x1a) <= 2;
}

// Line 20 on over 50 cm, a quarter turn, 30 cm on: two strokes of ink at right angles.
TEST(picture, renders_the_ink_where_the_course_drew_it_and_nowhere_else) {
    controller_fixture f;
    f.line(20, 0);
    f.straight(25, 50, 0);
    f.turn(45, 90, 2.2);
    f.straight(25, 30, 4.4);
    f.line(0, 6);
    const std::string svg_text = render_svg(f.sim.path(), {"benchcheck", f.sim.motions()});
    const svg_xml svg(svg_text);
    ASSERT_TRUE(svg.ok());
    const std::vector<segment> ink = ink_segments(svg);
    ASSERT_EQ(ink.size(), 2u);
    // One scale for both axes: the strokes keep the course's right angle and its 50 to 30.
    const double dx0 = ink[0].x2 - ink[0].x1, dy0 = ink[0].y2 - ink[0].y1;
    const double dx1 = ink[1].x2 - ink[1].x1, dy1 = ink[1].y2 - ink[1].y1;
    EXPECT_NEAR(std::hypot(dx0, dy0) / std::hypot(dx1, dy1), 50.0 / 30.0, 0.02);
    EXPECT_NEAR((dx0 * dx1 + dy0 * dy1) / (std::hypot(dx0, dy0) * std::hypot(dx1, dy1)), 0, 0.01);
    EXPECT_NEAR(ink[1].x1, ink[0].x2, 0.2);
    EXPECT_NEAR(ink[1].y1, ink[0].y2, 0.2);

    const std::optional<png_image> image = rendered(svg_text);
    ASSERT_TRUE(image) << "rsvg-convert gave no picture that could be read";

    // Along each stroke, away from its ends where the poses are drawn over it.
    for (const segment& s : ink) {
        for (double along = 0.2; along <= 0.8; along += 0.05) {
            const int x = static_cast<int>(s.x1 + along * (s.x2 - s.x1));
            const int y = static_cast<int>(s.y1 + along * (s.y2 - s.y1));
            ASSERT_TRUE(x >= 0 && x < image->width && y >= 0 && y < image->height);
            const rgb c = image->at(x, y);
            EXPECT_TRUE(is_ink(c))
                << "at " << x << ", " << y << ": " << c.r << " " << c.g << " " << c.b;
        }
    }
    // Nothing of that colour farther from the course than half the stroke and a pixel.
    int stray = 0;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const auto near = [x, y](const segment& s) {
                return s.distance_to(x + 0.5, y + 0.5) <= 3 + 1;
            };
            if (is_ink(image->at(x, y)) && std::none_of(ink.begin(), ink.end(), near)) {
                ++stray;
            }
        }
    }
    EXPECT_EQ(stray, 0) << "pixels of the ink's colour away from the course";
}
#endif

}  // namespace
