// Linked into the Qt tests only. Qt WebEngine's Chromium is not built for the sanitizers: under
// AddressSanitizer its own code deletes some objects with another size than it made them with. The
// SDK's code is checked as everywhere else. (What LeakSanitizer looks past: lsan-qt.supp.)
// Default visibility: the project builds hidden, and the sanitizer's runtime looks the hook up by name.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
