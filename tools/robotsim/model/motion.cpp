/*
 * Turns a motion's kind into a word; anything but straight reads as turn.
 */
#include "model/motion.h"

const char* motion_name(motion_kind kind) {
    return kind == motion_kind::straight ? "straight" : "turn";
}
