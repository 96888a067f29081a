#pragma once

#include <functional>

#include "veltrane/http/Transport.h"

namespace veltrane::internal {

// Makes `gate` what the exchanges on the calling thread wait for before their request leaves
// (http::exchangeMaySend) while the scope lives. The gate is asked once, the first time; its
// answer stands for every later exchange in the scope. Scopes nest.
class SendGateScope {
public:
    explicit SendGateScope(std::function<bool()> gate);
    ~SendGateScope();
    SendGateScope(const SendGateScope&) = delete;
    SendGateScope& operator=(const SendGateScope&) = delete;

private:
    friend bool http::exchangeMaySend();
    enum class Answer { unasked, open, shut };
    std::function<bool()> gate_;
    Answer answer_ = Answer::unasked;
    SendGateScope* previous_;
};

}  // namespace veltrane::internal
