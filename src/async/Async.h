#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "journal/PaymentJournal.h"
#include "veltrane/AsyncOperation.h"
#include "veltrane/http/Transport.h"

namespace veltrane::internal {

// What an operation's handles share.
struct AsyncState {
    http::Cancellation cancellation;
    std::atomic<bool> delivered{false};
};

struct AsyncAccess {
    static AsyncOperation handle(std::shared_ptr<AsyncState> state) {
        return AsyncOperation(std::move(state));
    }
};

// A blocking operation, run on a worker thread; it returns the record to deliver.
using BlockingOperation = std::function<std::shared_ptr<VeltraneReturnArgs>()>;

// Runs `operation` on the shared worker pool, its exchanges answering to the handle's cancellation,
// and hands its record to `completion` on the main thread of the backend installed now, exactly
// once. The operation and its captures are released on the worker thread, the completion on the
// main thread.
AsyncOperation runAsync(BlockingOperation operation, ResultCompletion completion);

// `operation` of `client` on its own copy of the request; a null client is made from the installed
// client factory when the operation runs.
using GatewayOperation = std::shared_ptr<VeltraneReturnArgs> (Veltrane::*)(VeltraneParams&);
BlockingOperation gatewayOperation(std::unique_ptr<Veltrane> client, GatewayOperation operation,
                                   VeltraneParams veltraneParams);

// An asynchronous authorization of `request`, journaled as the blocking ones are: the entry is made
// on the worker before `operation` runs (when it cannot be, the refusal is the record and nothing is
// sent), and settled on the main thread around `completion`'s call (PaymentInFlight::deliver).
struct JournaledOperation {
    BlockingOperation operation;
    ResultCompletion completion;
};
JournaledOperation journaled(const VeltraneParams& request, BlockingOperation operation,
                             ResultCompletion completion);

// The same for a flow that delivers later than the reply (a page that goes on to the gateway's
// pages): `operation` makes the entry `inFlight` on the worker before it runs, and the flow takes it
// over on the main thread once the record has come, to deliver through it.
struct JournaledStart {
    BlockingOperation operation;
    std::shared_ptr<PaymentInFlight> inFlight;
};
JournaledStart journaled(const VeltraneParams& request, BlockingOperation operation);

// The one runner of a gateway operation off the main thread: `operation` of `client` (none: a fresh
// one from the installed client factory, made on the worker) on its own copy of `veltraneParams`,
// its record to `completion` on the main thread. A payment (Journaled::yes) is journaled from before
// it is sent until the completion has had its record. Queries, reversals and the two payments (auth,
// payWithTrxToken) of a plain Veltrane through the default transport wait on the exchange engine;
// a payment's entry is made durable on a worker before its request is built.
enum class Journaled { no, yes };
AsyncOperation startGatewayOperation(std::unique_ptr<Veltrane> client, GatewayOperation operation,
                                     VeltraneParams veltraneParams, ResultCompletion completion,
                                     Journaled journaled);

// recoverPayments() on a thread of its own: each record handed to `delegate` on the main thread of
// the backend installed now, its entry settled only once the delegate has had it. The handle's
// cancel() starts no further entry (those left stay for the next recovery; exchanges under way
// finish, and their records still come); isDelivered() once the recovery has ended.
AsyncOperation recoverPaymentsAsync(std::shared_ptr<ProcessResultDelegate> delegate);

}  // namespace veltrane::internal
