#include "autocourse/battery.h"

#include "lib/request.h"

int battery_get(double* first, double* second) {
    arduino_message reply{};
    const int result = request_query(request_batt_query, &reply);
    if (result != 0) {
        return result;
    }
    // Word 0 is the controller's to fill; only the two readings count.
    *first = reply.arg1 / 100.0;
    *second = reply.arg2 / 100.0;
    return 0;
}
