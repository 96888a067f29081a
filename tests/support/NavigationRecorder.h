#pragma once

#include <string>
#include <vector>

#include "veltrane/platform/web.h"

namespace veltrane::test {

// Writes each navigation event it hears into its log, as "start", "fail <description>" or
// "finish <address>".
class RecordingDelegate : public web::NavigationDelegate {
public:
    void didStartProvisionalNavigation(web::WebView&) override { events.push_back("start"); }
    void didFailProvisionalNavigation(web::WebView&, const web::Error& error) override {
        events.push_back("fail " + error.localizedDescription);
    }
    void didFinish(web::WebView& webView) override {
        events.push_back("finish " + (webView.url() ? webView.url()->absoluteString() : "-"));
    }
    bool finished() const { return !events.empty() && events.back().starts_with("finish"); }

    std::vector<std::string> events;
};

}  // namespace veltrane::test
