// Links the GTK backend as an app would. Starting GTK needs a display, so it starts only when asked
// (any argument); without one this checks that the installed backend links and loads.
#include <veltrane/platform/gtk.h>

int main(int argc, char**) {
    if (argc > 1) return veltrane::gtk::install() ? 0 : 1;
    return veltrane::web::URL::fromString("file:///") ? 0 : 1;
}
