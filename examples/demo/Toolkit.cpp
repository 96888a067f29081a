/*
 * Builds the table of toolkits compiled into the demo once, on the first call; GTK comes before
 * Qt, so it is the default when both are built in.
 */
#include "Toolkit.h"

#if defined(VELTRANE_DEMO_GTK)
#include "veltrane/platform/gtk.h"
#endif
#if defined(VELTRANE_DEMO_QT)
#include "veltrane/platform/qt.h"
#endif

namespace demo {

const std::vector<Toolkit>& toolkits() {
    static const std::vector<Toolkit> built = {
#if defined(VELTRANE_DEMO_GTK)
        {"gtk", &veltrane::gtk::install, &veltrane::gtk::runUntil, &veltrane::gtk::writeSnapshot},
#endif
#if defined(VELTRANE_DEMO_QT)
        {"qt", &veltrane::qt::install, &veltrane::qt::runUntil, &veltrane::qt::writeSnapshot},
#endif
    };
    return built;
}

}  // namespace demo
