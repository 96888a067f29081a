#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "veltrane/AppCoordinator.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/Veltrane.h"
#include "veltrane/platform/headless.h"
#include "veltrane/platform/web.h"

// A gateway that the page controllers' clients reach without a network: each authorization is
// recorded and answered with the next scripted reply (an empty "00" reply when none is left).
namespace veltrane::test {

struct ScriptedGateway {
    std::vector<VeltraneParams> requests;
    std::deque<VeltraneReturnArgs> replies;

    static VeltraneReturnArgs reply(std::string retcode, std::string redirectUrl = "",
                                    std::string checktoken = "") {
        VeltraneReturnArgs r;
        r.retcode = std::move(retcode);
        r.redirectUrl = std::move(redirectUrl);
        r.checktoken = std::move(checktoken);
        return r;
    }
    // An approval with every field a page's record copies from it: a token, a masked card number,
    // an expiry and a result code.
    static VeltraneReturnArgs approvalWithToken() {
        auto r = reply("00");
        r.trxToken = "TOKEN-SECRET-1";
        r.MaskPan = "411111******1111";
        r.Expiry = "2812";
        r.resultCode = "approved";
        return r;
    }
    // An approval that sends the page on to the gateway's challenge page.
    static VeltraneReturnArgs challenge() {
        return reply("00", "https://gateway.test/challenge", "CHECK-SECRET-7");
    }
};

class ScriptedClient : public Veltrane {
public:
    explicit ScriptedClient(std::shared_ptr<ScriptedGateway> gateway)
        : Veltrane(std::string()), gateway_(std::move(gateway)) {}

    std::shared_ptr<VeltraneReturnArgs> auth(VeltraneParams& veltraneParams) override {
        gateway_->requests.push_back(veltraneParams);
        auto reply = std::make_shared<VeltraneReturnArgs>();
        if (!gateway_->replies.empty()) {
            *reply = gateway_->replies.front();
            gateway_->replies.pop_front();
        } else {
            reply->retcode = "00";
        }
        return reply;
    }

private:
    std::shared_ptr<ScriptedGateway> gateway_;
};

// Installs scripted clients for the scope's lifetime.
class ScriptedGatewayScope {
public:
    ScriptedGatewayScope()
        : gateway(std::make_shared<ScriptedGateway>()),
          factory_([g = gateway] { return std::make_unique<ScriptedClient>(g); }) {}

    std::shared_ptr<ScriptedGateway> gateway;

private:
    ClientFactoryScope factory_;
};

// Keeps every record it is handed, the very objects.
class RecordingResultDelegate : public ProcessResultDelegate {
public:
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override {
        results.push_back(std::move(result));
    }
    std::vector<std::shared_ptr<VeltraneReturnArgs>> results;
};

// Makes `delegate` the page results' receiver for the scope's lifetime.
class Delegate2Scope : public Scoped<std::shared_ptr<ProcessResultDelegate>> {
public:
    explicit Delegate2Scope(std::shared_ptr<ProcessResultDelegate> delegate)
        : Scoped(&setDelegate2, std::move(delegate)) {}
};

// The fields a page flow's record may carry, as one text; every other field must keep its default.
inline std::string describeRecord(const VeltraneReturnArgs& r) {
    const bool othersDefault = r.redirectUrl.empty() && r.checktoken.empty() && r.authCode.empty() &&
                               r.orderstatus.empty() && r.currency.empty() && !r.isAE && !r.CVC2;
    return "retcode=" + r.retcode + " trxToken=" + r.trxToken + " MaskPan=" + r.MaskPan +
           " Expiry=" + r.Expiry + " resultCode=" + r.resultCode + (othersDefault ? "" : " +others");
}

// The addresses the web view was asked to load, in order.
inline std::vector<std::string> loadedAddresses(web::WebView& webView) {
    std::vector<std::string> loaded;
    for (const auto& load : headless::loads(webView)) {
        if (load.request) loaded.push_back(load.request->absoluteString());
    }
    return loaded;
}

}  // namespace veltrane::test
