// The motor controller at the far end of the wire, as a run drives it: the built-in model, or a
// controller of another kind (one in a process of its own reads its own descriptors through the
// loop). The run hands it everything the program sends, as it arrives; the controller answers
// through its hooks, at once or later, from on_time or on_ready, and tells the outputs where the
// robot is. The faults of the command line sit between the wire and the controller, so every
// kind of controller gets them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/arduino.h"
#include "model/controller.h"
#include "model/frame_reader.h"
#include "model/motion.h"
#include "model/path.h"
#include "protocol/frame_codec.h"
#include "protocol/serial_line.h"
#include "run/loop.h"
#include "run/output.h"

struct controller_hooks {
    // A reply frame for the program, made at time t (the wire pairs it with the oldest query
    // not answered yet).
    std::function<void(const arduino_frame& reply, double t)> reply;
    // What the controller did of its own accord.
    note_sink note;
};

class controller_part : public loop_part {
  public:
    // What the program sent at time t: a whole frame, a broken one or stray bytes.
    virtual void take(const wire_event& sent, double t) = 0;
    // The program has printed "End": its course is over.
    virtual void course_ended(double t) = 0;
    // The program has gone; whatever is under way runs to its end.
    virtual void finish(double t) = 0;

    virtual pose pose_at(double t) const = 0;
    // The course so far: poses, line tool and marker levels, marks, ink.
    virtual const robot_path& path() const = 0;
    virtual int motions() const = 0;
    virtual battery_level battery_at(double t) const = 0;

    // What the outputs are shown of the run at time t.
    run_snapshot snapshot(double t) const { return {pose_at(t), path(), battery_at(t), motions()}; }
};

// A frame on the line, each byte ten bits (8N1).
constexpr double frame_line_time = protocol::frame_size * 10.0 / protocol::baud;  // s

// The built-in model of the controller (controller.h) as a part of the run. It hears each frame
// once its last byte has come in, `line_time` after the program wrote it, and its reply's last
// byte is on the program's side a further `line_time` later: a query is answered two frames'
// line time after it was written (0, or in virtual time frame_line_time, as on a cable).
std::unique_ptr<controller_part> make_model_controller(controller_config config,
                                                       controller_hooks hooks, double line_time);
