// Convenience operation for the marker.
#pragma once

// Marker at level 95, then 3 s for it to settle before the caller moves on.
void marker_set();
