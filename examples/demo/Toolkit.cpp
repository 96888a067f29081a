#include "Toolkit.h"

#if defined(VELTRANE_DEMO_GTK)
#include "veltrane/platform/gtk.h"
#endif
#if defined(VELTRANE_DEMO_QT)
#include "veltrane/platform/qt.h"
#endif

namespace demo {

const std::vector<veltrane::ui::Toolkit>& toolkits() {
    static const std::vector<veltrane::ui::Toolkit> built = {
#if defined(VELTRANE_DEMO_GTK)
        veltrane::gtk::toolkit(),
#endif
#if defined(VELTRANE_DEMO_QT)
        veltrane::qt::toolkit(),
#endif
    };
    return built;
}

}  // namespace demo
