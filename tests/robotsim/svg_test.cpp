// The picture, read back as XML: the stretches, the ink, the marks, the poses and the legend.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "controller_fixture.h"
#include "svg.h"
#include "svg_xml.h"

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
    EXPECT_EQ(svg.texts("//s:line[@class='ink']/s:title").at(0),
              "line 20, 50.0 cm, 0.000 s to 2.000 s");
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
    EXPECT_EQ(svg.legend("end:"), "end: x 60.0 cm, y 0.0 cm, heading 90.0 deg");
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

#ifdef RSVG_CONVERT
TEST(picture, renders_to_png) {
    controller_fixture f = test_course_v2();
    const std::string svg_file = testing::TempDir() + "robotsim-v2.svg";
    const std::string png_file = testing::TempDir() + "robotsim-v2.png";
    std::ofstream(svg_file) << render_svg(f.sim.path(), {"benchcheck", f.sim.motions()});
    const std::string command =
        std::string(RSVG_CONVERT) + " -o '" + png_file + "' '" + svg_file + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::ifstream png(png_file, std::ios::binary);
    char magic[8] = {};
    png.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    std::remove(svg_file.c_str());
    std::remove(png_file.c_str());
}
#endif

}  // namespace
