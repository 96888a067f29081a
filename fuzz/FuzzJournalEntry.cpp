// Recovery journal entries as read back from the disk: any bytes read without a crash, and what is
// accepted is exactly what the journal writes for that entry (or wrote, in its previous version).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "journal/Journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto entry = veltrane::internal::decodeJournalEntry(text, &why);
    // An entry of the previous version reads back as sent, and is written anew in this one.
    const bool previousVersion = entry && entry->state == veltrane::JournalState::sent &&
                                 entry->retcode.empty() && !entry->redirected &&
                                 text.find("\"version\": 1\n") != std::string_view::npos;
    if (entry && !previousVersion && veltrane::internal::encodeJournalEntry(*entry) != text) std::abort();
    if (!entry && why.empty()) std::abort();
    return 0;
}
