// robotsim's own messages, on standard error.
#pragma once

#include <string>

void say(const std::string& text);
