#pragma once

#include <functional>
#include <memory>

#include "veltrane/Veltrane.h"
#include "veltrane/VeltraneParams.h"
#include "veltrane/VeltraneReturnArgs.h"
#include "veltrane/export.h"

namespace veltrane {

namespace internal {
struct AsyncState;
struct AsyncAccess;
}  // namespace internal

// Receives the record of an asynchronous operation, on the main thread.
using ResultCompletion = std::function<void(std::shared_ptr<VeltraneReturnArgs> result)>;

// The handle of one asynchronous operation; copies share it. Dropping every handle neither cancels
// nor stops the operation: its completion still comes. A default-made handle belongs to no
// operation, and its members do nothing.
//
// Threads: thread-safe: any thread may use a handle. Completions run on the main thread.
// Ownership: copies share one operation; the operation holds its client, its copy of the request
// and its completion until it has delivered.
// Errors: nothing throws; every outcome, a cancelled one included, is a record for the completion.
// Kept names: none; the non-blocking forms are the SDK's own, named after the kept operations.
// Example (docs/integration.md):
//     payment_ = coordinator.payWithTrxTokenAsync(request);  // returns at once
//     payment_.cancel();  // later, should the customer give up waiting
class VELTRANE_EXPORT AsyncOperation {
public:
    AsyncOperation() = default;

    // Stops the wait for the gateway's reply, within 100 ms, as a timeout would (see the functions
    // below for what follows). Before the exchange has started, its request is not sent at all (an
    // authorization still asks for the order's status, as after any timeout). After the reply has
    // come, or once the completion has run, it changes nothing. Any number of times.
    void cancel() const;
    [[nodiscard]] bool isCancelled() const;
    // Whether the completion has run, or is running (a settled answer on the main thread).
    [[nodiscard]] bool isDelivered() const;

private:
    friend struct internal::AsyncAccess;
    explicit AsyncOperation(std::shared_ptr<internal::AsyncState> state) : state_(std::move(state)) {}

    std::shared_ptr<internal::AsyncState> state_;
};

// The non-blocking forms of Veltrane's auth, authRev, query and payWithTrxToken. Each returns at
// once, having only queued the operation. `client`'s blocking form then runs on a thread of the
// SDK's own with a copy of `veltraneParams` (the caller's request is never written; an
// authorization's timeout recovery writes transType into the copy), and the record it returns, with
// the same console lines, goes to `completion` exactly once, on the main thread of the backend
// installed at the call: with GTK or Qt from its event loop, headless from headless::runPendingTasks
// or headless::runUntil. Nothing is delivered while the main thread does not run those.
//
// A query, reversal or payment (auth, payWithTrxToken) of a plain Veltrane (not a subclass)
// through the default http::CurlTransport holds no thread while it waits for the gateway: the same
// steps run, with the same record and console lines, but its exchange waits on the SDK's few I/O
// threads, so that many can be in flight at once. A subclass, which may override the operation, and
// a transport of the app's own, which has only the blocking post, run the blocking form as above.
//
// `client` belongs to the operation from the call on and is used and released on its thread only.
// None (the default) makes a fresh one from the installed client factory on that thread, so that
// loading the merchant configuration keeps off the calling thread too. An operation that throws
// (an app's override) is reported as a record with codes::kNoUsableAnswer ("05") and a console
// line.
//
// Cancelling (AsyncOperation::cancel): the exchange stops waiting and counts as timed out, since
// whether the gateway took the request is unknown. An authorization then recovers as after any
// timeout: it queries the order and reverses it when it was authorized, and that recovery is never
// cancelled itself, so a cancelled payment does not stay authorized behind the app's back; the
// completion hears "07" (reversed), "TO" (not authorized, or the reversal was refused) or, when the
// reply came before the cancel, the reply. A cancelled query or reversal gives "TO": its outcome is
// unknown. A token payment refused locally ("A0022", "A0024") sends nothing and is not affected.
//
// The two authorizations (authAsync, payWithTrxTokenAsync) are journaled for recovery after a crash
// (AppCoordinator::recoverPayments) from before the request goes out until their completion has
// run, and after that while the outcome is unknown ("TO", "04", "05"); when the journal entry cannot
// be made durable, nothing is sent and the completion gets codes::kJournalUnavailable.
//
// Threads: call from any thread; each call is independent of the others. The completion runs on
// the main thread only.
VELTRANE_EXPORT AsyncOperation authAsync(VeltraneParams veltraneParams, ResultCompletion completion,
                                         std::unique_ptr<Veltrane> client = nullptr);
VELTRANE_EXPORT AsyncOperation authRevAsync(VeltraneParams veltraneParams, ResultCompletion completion,
                                            std::unique_ptr<Veltrane> client = nullptr);
VELTRANE_EXPORT AsyncOperation queryAsync(VeltraneParams veltraneParams, ResultCompletion completion,
                                          std::unique_ptr<Veltrane> client = nullptr);
VELTRANE_EXPORT AsyncOperation payWithTrxTokenAsync(VeltraneParams veltraneParams,
                                                    ResultCompletion completion,
                                                    std::unique_ptr<Veltrane> client = nullptr);

}  // namespace veltrane
