#pragma once

// The toolkit an end-to-end test executable runs in: each of these tests is built once per backend,
// GTK with WebKitGTK by default and Qt with Qt WebEngine under VELTRANE_TEST_QT. `toolkit` is that
// backend's ui::Toolkit; startToolkit sets up the test's environment and installs it.
#include <cstdlib>

#include <unistd.h>

#if defined(VELTRANE_TEST_QT)
#include "veltrane/platform/qt.h"
#else
#include "veltrane/platform/gtk.h"
#endif

namespace veltrane::test {

#if defined(VELTRANE_TEST_QT)
inline const ui::Toolkit& toolkit = qt::toolkit();
inline constexpr const char* kFilePrefix = "qtwebengine";

// Xvfb has no GPU, and CI runs as root, where the renderer runs only without its sandbox. Nor is
// there a session bus: without an address libdbus forks a launcher from a process of many threads,
// and under ASan that child can hang on a lock another thread held at the fork.
inline Result<> startToolkit() {
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrane-test-bus", 0);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
    setenv("QT_QUICK_BACKEND", "software", 0);
    return toolkit.install();
}
#else
inline const ui::Toolkit& toolkit = gtk::toolkit();
inline constexpr const char* kFilePrefix = "webkitgtk";

// There is no accessibility bus under Xvfb; without the bridge GTK does not look for one (and
// leaves none of the bridge's allocations behind).
inline Result<> startToolkit() {
    setenv("NO_AT_BRIDGE", "1", 0);
    return toolkit.install();
}
#endif

}  // namespace veltrane::test

namespace veltrane {
using test::startToolkit;
using test::toolkit;
}  // namespace veltrane
