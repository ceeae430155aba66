// Convenience operations for the line tool.
#pragma once

void line_start();  // line tool at level 50
void line_stop();   // line tool at level 0
