/*
 * Builds the whole SVG text of a run in one string. The path's bounds, padded, fix one scale and
 * offset, and the grid, path, marks and poses go through that frame from floor cm to picture px.
 * The grid spacing follows from the same scale and is quoted in the legend. Elements are appended
 * from back to front, because SVG paints in document order.
 */
#include "model/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "model/controller.h"
#include "model/formatted.h"

namespace {

constexpr double pad_cm = 15;
constexpr double drawing_px = 760;  // the longer side of the drawing
// Height kept free at the top: the last of the legend's eight lines has its baseline at 20 + 7 *
// 18 = 146.
constexpr double legend_px = 170;
constexpr double legend_width_px = 480;
constexpr double line_px = 18;

// Works character by character, so the ampersands it writes are not escaped again.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Floor coordinates (cm, y up) to picture coordinates (px, y down), below the legend.
struct frame_of_picture {
    double min_x, min_y, max_x, max_y;
    double scale;  // px per cm

    double px(double x) const { return (x - min_x) * scale; }
    // The highest y lands at 170 px, just under the legend, and smaller y further down.
    double py(double y) const { return legend_px + (max_y - y) * scale; }
    double width() const { return std::max((max_x - min_x) * scale, legend_width_px); }
    double height() const { return legend_px + (max_y - min_y) * scale; }
};

frame_of_picture fit(const robot_path& path) {
    // Starting from zeros keeps the origin in the picture whatever the path.
    frame_of_picture f{0, 0, 0, 0, 1};
    const auto include = [&f](const pose& p) {
        f.min_x = std::min(f.min_x, p.x);
        f.max_x = std::max(f.max_x, p.x);
        f.min_y = std::min(f.min_y, p.y);
        f.max_y = std::max(f.max_y, p.y);
    };
    for (const track_point& p : path.points()) {
        include(p.at);
    }
    f.min_x -= pad_cm;
    f.min_y -= pad_cm;
    f.max_x += pad_cm;
    f.max_y += pad_cm;
    const double extent = std::max(f.max_x - f.min_x, f.max_y - f.min_y);
    // The padding makes the extent at least 30 cm, so it is never 0. A robot that never moved
    // gives 760 / 30 = 25.3, held to 8, a drawing 240 px high; past 15,200 cm the lower limit of
    // 0.05 applies and the drawing grows beyond 760 px.
    f.scale = std::clamp(drawing_px / extent, 0.05, 8.0);
    return f;
}

// 10 cm, or a power of ten times it where 10 cm lines would crowd together.
double grid_step(const frame_of_picture& f) {
    double step = 10;
    // At the smallest scale, 0.05, steps of 10 and 100 give 0.5 and 5 px, so 1000 with 50 px is
    // taken. The loop ends because fit() keeps the scale above 0.
    while (step * f.scale < 8) {
        step *= 10;
    }
    return step;
}

std::string line_element(const char* cls, double x1, double y1, double x2, double y2,
                         const std::string& inner = {}) {
    std::string text = formatted(R"(<line class="%s" x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f")", cls,
                                 x1, y1, x2, y2);
    return inner.empty() ? text + "/>\n" : text + ">" + inner + "</line>\n";
}

std::string grid(const frame_of_picture& f, double step) {
    std::string out = "<g id=\"grid\">\n";
    // Starting at a multiple of the step puts a line through the origin: from -15 with step 10,
    // ceil(-1.5) * 10 = -10.
    for (double x = std::ceil(f.min_x / step) * step; x <= f.max_x; x += step) {
        out += line_element("grid", f.px(x), f.py(f.max_y), f.px(x), f.py(f.min_y));
    }
    for (double y = std::ceil(f.min_y / step) * step; y <= f.max_y; y += step) {
        out += line_element("grid", f.px(f.min_x), f.py(y), f.px(f.max_x), f.py(y));
    }
    return out + "</g>\n";
}

std::string pose_marker(const char* id, const pose& p, const frame_of_picture& f) {
    const double rad = p.heading * std::numbers::pi / 180.0;
    const double x = f.px(p.x);
    const double y = f.py(p.y);
    const double dx = std::cos(rad);
    // Negated because picture y grows downwards: heading 90 gives dy = -1, an arrow pointing up.
    const double dy = -std::sin(rad);
    // Lengths here are in px, so the arrow keeps its size at any scale.
    const double tip_x = x + 26 * dx;
    const double tip_y = y + 26 * dy;
    // The arrow head: the tip and two corners 9 px back, 5 px to either side.
    const double back_x = tip_x - 9 * dx;
    const double back_y = tip_y - 9 * dy;
    std::string out = formatted(R"(<g id="%s" class="pose"><title>%s: %s</title>)", id, id,
                                describe_pose(p).c_str());
    out += formatted(R"(<circle cx="%.1f" cy="%.1f" r="6"/>)", x, y);
    out += formatted(R"(<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f"/>)", x, y, back_x, back_y);
    // (-dy, dx) is the heading turned by a right angle, which places the two corners either side
    // of the shaft.
    out += formatted(R"(<polygon points="%.1f,%.1f %.1f,%.1f %.1f,%.1f"/>)", tip_x, tip_y,
                     back_x - 5 * dy, back_y + 5 * dx, back_x + 5 * dy, back_y - 5 * dx);
    return out + "</g>\n";
}

std::string legend(const robot_path& path, const svg_facts& facts, double step) {
    const std::vector<std::string> lines = {
        "robotsim: " + facts.program,
        formatted("motions: %d", facts.motions),
        formatted("line segments: %d", path.ink_stretches()),
        formatted("marks: %zu", path.marks().size()),
        formatted("distance drawn: %.1f cm", path.ink_length()),
        formatted("distance travelled: %.1f cm", path.travelled()),
        "end: " + describe_pose(path.where()),
        formatted("grid %g cm; light: path, heavy: line tool down, dots: marks", step),
    };
    std::string out = "<g id=\"legend\">\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The program's name may hold markup characters, so each line is escaped after formatting.
        out += formatted(R"(<text x="10" y="%.0f">)", 20 + line_px * double(i)) +
               escaped(lines[i]) + "</text>\n";
    }
    return out + "</g>\n";
}

}  // namespace

std::string render_svg(const robot_path& path, const svg_facts& facts) {
    const frame_of_picture f = fit(path);
    const double step = grid_step(f);
    std::string out = formatted(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
        "viewBox=\"0 0 %.0f %.0f\">\n",
        f.width(), f.height(), f.width(), f.height());
    out +=
        "<style>\n"
        ".grid { stroke: #e4e4e4; stroke-width: 1; }\n"
        ".travel { stroke: #9bb7d4; stroke-width: 2; stroke-linecap: round; }\n"
        ".ink { stroke: #1a1a1a; stroke-width: 6; stroke-linecap: round; }\n"
        ".mark { fill: #d62728; }\n"
        "#start { fill: #2ca02c; stroke: #2ca02c; stroke-width: 2; }\n"
        "#end { fill: #1f3fbf; stroke: #1f3fbf; stroke-width: 2; }\n"
        "text { font-family: sans-serif; font-size: 14px; fill: #222; }\n"
        "</style>\n";
    out += formatted(R"(<rect width="%.0f" height="%.0f" fill="white"/>)", f.width(), f.height()) +
           "\n";
    out += grid(f, step);
    // Computed once for both passes below, as each call builds a new vector.
    const std::vector<stretch> stretches = path.stretches();
    out += "<g id=\"travel\">\n";
    for (const stretch& s : stretches) {
        out += line_element("travel", f.px(s.from.x), f.py(s.from.y), f.px(s.to.x), f.py(s.to.y));
    }
    out += "</g>\n<g id=\"ink\">\n";
    // Ink is a second pass so that no light stroke covers a heavy one where the path crosses
    // itself.
    for (const stretch& s : stretches) {
        if (s.ink()) {
            const std::string title = formatted("<title>line %d, %.1f cm, %.3f s to %.3f s</title>",
                                                s.line, s.length(), s.t0, s.t1);
            out += line_element("ink", f.px(s.from.x), f.py(s.from.y), f.px(s.to.x), f.py(s.to.y),
                                title);
        }
    }
    out += "</g>\n<g id=\"marks\">\n";
    for (const mark_dot& m : path.marks()) {
        out += formatted(R"(<circle class="mark" cx="%.1f" cy="%.1f" r="5">)", f.px(m.at.x),
                         f.py(m.at.y)) +
               formatted("<title>marker %d at x %.1f cm, y %.1f cm, %.3f s</title></circle>\n",
                         m.level, m.at.x, m.at.y, m.t);
    }
    out += "</g>\n";
    // The first point is the pose at time 0, before any motion.
    out += pose_marker("start", path.points().front().at, f);
    out += pose_marker("end", path.where(), f);
    out += legend(path, facts, step);
    return out + "</svg>\n";
}
