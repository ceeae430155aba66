/*
 * Connects the live page to the run in both directions. Orders from the page become button
 * presses, typed lines or the end of input; update() compares the controller's state with what was
 * last shown and sends the page the differences. A picture is rendered only when the page says one
 * is due.
 */
#include "page_part.h"

#include "say.h"
#include "svg.h"

// The name is copied into program_ before the parameter is moved into page_, which holds as long
// as program_ is declared first.
page_part::page_part(std::string program, const panel_port& port)
    : program_(program), port_(port), page_(std::move(program)) {}

bool page_part::start(int port) {
    std::string error;
    if (!page_.start(port, &error)) {
        say("--view: " + error);
        return false;
    }
    // Matches the initial value of input_open_; from here on update() reports only changes.
    page_.input_open(true);
    say("the page: " + page_.address());
    return true;
}

void page_part::watch(std::vector<int>* fds) const {
    fds->push_back(page_.orders_fd());
}

void page_part::on_ready(int /*fd*/) {
    for (const page_order& order : page_.take_orders()) {
        switch (order.what) {
            case page_order::kind::buttons:
                port_.buttons.hold(order.held, port_.clock.now());
                break;
            case page_order::kind::line:
                // A line that comes after the input was closed is dropped, and so is not shown as
                // typed either.
                if (port_.console.input_open()) {
                    port_.console.type(order.text + "\n");
                    page_.typed_line(order.text);
                }
                break;
            case page_order::kind::end_input:
                port_.console.close_input();
                break;
        }
    }
}

void page_part::update(double t, const controller_part& controller) {
    const pose now = controller.pose_at(t);
    const pose& last = controller.path().where();
    // The path's last point is where the recorded course ends; a pose that differs from it means
    // that a motion is under way.
    moving_ = now.x != last.x || now.y != last.y || now.heading != last.heading;
    const battery_level level = controller.battery_at(t);
    if (!battery_ || battery_->first != level.first || battery_->second != level.second) {
        battery_ = level;
        // The levels are in hundredths of a volt: 1234 is shown as 12.34.
        page_.battery(t, level.first / 100.0, level.second / 100.0);
    }
    if (input_open_ != port_.console.input_open()) {
        input_open_ = !input_open_;
        page_.input_open(input_open_);
    }
    if (page_.picture_due(t, moving_)) {
        show_picture(t, controller);
    }
}

// The course so far, with the robot where it is by now.
void page_part::show_picture(double t, const controller_part& controller) {
    // A copy, so that the stretch up to the present pose is drawn without being added to the
    // controller's own path.
    robot_path so_far = controller.path();
    if (moving_) {
        so_far.move(controller.pose_at(t), t);
    }
    page_.picture(t, render_svg(so_far, {program_, controller.motions()}));
}

void page_part::ended(double t, int wait_status, const controller_part& controller) {
    // Cleared first, so that the last picture shows the path as the controller recorded it and no
    // further pictures come due for movement.
    moving_ = false;
    show_picture(t, controller);
    page_.input_open(false);
    page_.ended(t, wait_status);
    say("the program has ended; the page stays at " + page_.address() +
        " until robotsim is ended (Ctrl-C)");
}
