// Links the Qt backend as an app would. Starting Qt needs a display, so it starts only when asked
// (any argument); without one this checks that the installed backend links and loads.
#include <veltrane/platform/qt.h>

int main(int argc, char**) {
    if (argc > 1) return veltrane::qt::install() ? 0 : 1;
    return veltrane::web::URL::fromString("file:///") ? 0 : 1;
}
