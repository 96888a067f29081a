// Recovery journal entries as read back from the disk: any bytes read without a crash, and what is
// accepted is exactly what the journal writes for that entry.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "journal/Journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto entry = veltrane::internal::decodeJournalEntry(text, &why);
    if (entry && veltrane::internal::encodeJournalEntry(*entry) != text) std::abort();
    if (!entry && why.empty()) std::abort();
    return 0;
}
