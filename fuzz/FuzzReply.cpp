// Gateway replies and page strings: any bytes must read without a crash, into either table.
#include <cstdint>

#include "FuzzSupport.h"
#include "gateway/Reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    veltrane::fuzz::quietConsole();
    veltrane::Veltrane client("fuzz");
    const veltrane::Bytes body(data, data + size);
    veltrane::VeltraneReturnArgs authorization;
    veltrane::internal::readReply(client, body, veltrane::internal::authorizationReplyTable(), authorization,
                                  true);
    veltrane::VeltraneReturnArgs status;
    veltrane::internal::readReply(client, body, veltrane::internal::statusReplyTable(), status, false);
    return 0;
}
