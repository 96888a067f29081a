// Entries and slot copies of the earlier journal files, as the move into the database reads them:
// any bytes read without a crash, and what is accepted is exactly what those files held for that
// entry or copy (or, for an entry, in its previous version).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "journal/EarlierForms.h"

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

    // The same bytes as a slot's copy, padded with zeros to a copy's size.
    std::string copy(text.substr(0, veltrane::internal::kSlotCopyBytes));
    copy.resize(veltrane::internal::kSlotCopyBytes, '\0');
    const auto record = veltrane::internal::decodeSlotRecord(copy, &why);
    if (record && veltrane::internal::encodeSlotRecord(*record) != copy) std::abort();
    if (!record && why.empty()) std::abort();
    return 0;
}
