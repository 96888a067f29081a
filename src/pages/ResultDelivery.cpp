/*
 * Holds the one process-wide receiver of page results and passes each result to whichever receiver
 * is set at that moment. Setting a receiver returns the one it replaces, so a caller can put it
 * back.
 */
#include "pages/ResultDelivery.h"

#include <string_view>
#include <utility>

#include "base/Slot.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

// Initialised at compile time, so it is usable even while other static objects are being
// constructed.
constinit internal::Slot<std::shared_ptr<ProcessResultDelegate>> delegate2Slot;

}  // namespace

std::shared_ptr<ProcessResultDelegate> delegate2() {
    return delegate2Slot.get();
}

std::shared_ptr<ProcessResultDelegate> setDelegate2(std::shared_ptr<ProcessResultDelegate> delegate) {
    return delegate2Slot.exchange(std::move(delegate));
}

namespace internal {

void deliverPageResult(std::shared_ptr<VeltraneReturnArgs> vlrtn) {
    console::print("retrieveVeltraneResult");
    // A null record prints as empty text and is still handed on, so a receiver must expect null.
    console::print("vlrtn retcode...", vlrtn ? std::string_view(vlrtn->retcode) : std::string_view());
    console::print("vlrtn resultcode...", vlrtn ? std::string_view(vlrtn->resultCode) : std::string_view());
    // This local copy keeps the receiver alive through the call, even if the call itself replaces
    // delegate2.
    if (const auto receiver = delegate2()) {
        console::print("delegate2 is not null");
        receiver->getProcessResult(std::move(vlrtn));
    } else {
        console::print("delegate2 is null");
    }
}

}  // namespace internal
}  // namespace veltrane
