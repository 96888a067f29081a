/*
 * Records script messages in two parallel vectors: one call appends to both, so from[i] is the
 * controller that delivered messages[i], and bodies() copies out the payloads in order of arrival.
 */
#pragma once

#include <vector>

#include "veltrane/platform/web.h"

namespace veltrane::test {

// Keeps every script message it receives, with the controller it came through.
class RecordingHandler : public web::ScriptMessageHandler {
public:
    void userContentController(web::UserContentController& controller,
                               const web::ScriptMessage& message) override {
        // Only the address is kept, so it can be compared at any time but followed only while the
        // controller lives.
        from.push_back(&controller);
        messages.push_back(message);
    }

    std::vector<web::ScriptValue> bodies() const {
        std::vector<web::ScriptValue> result;
        for (const auto& message : messages) result.push_back(message.body);
        return result;
    }

    std::vector<web::UserContentController*> from;
    std::vector<web::ScriptMessage> messages;
};

}  // namespace veltrane::test
