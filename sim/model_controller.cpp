/*
 * Joins the wire to the controller model: a whole frame is decoded and given to the model, and its
 * reply, if any, is encoded and handed to the reply hook with its arrival time.
 */
#include "model_controller.h"

#include <algorithm>

// The model gets its note function from the member hooks_, as the parameter has been moved from;
// hooks_ must therefore stay declared before model_.
model_controller::model_controller(controller_config config, controller_hooks hooks,
                                   double reply_after)
    : hooks_(std::move(hooks)), reply_after_(reply_after), model_(config, hooks_.note) {}

void model_controller::take(const wire_event& sent, double t) {
    if (sent.what != wire_event::kind::frame) {
        return;  // the model's reader skips what is not a whole frame
    }
    arduino_frame frame{};
    std::copy(sent.bytes.begin(), sent.bytes.end(), frame.begin());
    // The two coding layers come off in the order 1, 2 and go on again in the order 2, 1.
    if (const auto reply = model_.receive(arduino_decode2(arduino_decode1(frame)), t)) {
        hooks_.reply(arduino_encode1(arduino_encode2(*reply)), t + reply_after_);
    }
}
