// The two kinds of motion the controller carries out.
#pragma once

enum class motion_kind { straight, turn };

const char* motion_name(motion_kind kind);
