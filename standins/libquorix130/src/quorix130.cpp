// Stand-in for the solver library: enough of its C interface for the extension modules to
// link, load and be tested.
#include "quorix130.h"

extern "C" {

const char* QRXgeterrormsg(QRXenv*) {
    return "";
}
const char* QRXgetmerrormsg(QRXmodel*) {
    return "";
}
}
