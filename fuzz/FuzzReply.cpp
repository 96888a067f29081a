// Gateway replies and page strings: any bytes must read without a crash, into either table.
#include <cstdint>

#include "internal/Reply.h"
#include "veltrane/console.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (veltrane::console::setSink([](std::string_view) {}), true);
    (void)quiet;
    veltrane::Veltrane client("fuzz");
    const veltrane::Bytes body(data, data + size);
    veltrane::VeltraneReturnArgs authorization;
    veltrane::internal::readReply(client, body, veltrane::internal::authorizationReplyTable(), authorization,
                                  true);
    veltrane::VeltraneReturnArgs status;
    veltrane::internal::readReply(client, body, veltrane::internal::statusReplyTable(), status, false);
    return 0;
}
