// Asynchronous operations. Each passes three points, on three threads: it is started on the
// caller's, replied on a worker's (the blocking form has returned its record) and delivered on the
// main thread (the completion has the record).
#include "async/Async.h"

#include <exception>
#include <utility>

#include "async/WorkerPool.h"
#include "http/Cancellation.h"
#include "journal/PaymentJournal.h"
#include "platform/Backend.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane {
namespace internal {
namespace {

using Record = std::shared_ptr<VeltraneReturnArgs>;

Record failedOperation(std::string_view why) {
    console::print("asynchronous operation failed, no usable answer:", why);
    auto record = std::make_shared<VeltraneReturnArgs>();
    record->retcode = codes::kNoUsableAnswer;
    return record;
}

// On the worker: the blocking form, its exchanges answering to the operation's cancellation. Its
// record is the reply to deliver; every way out gives one.
Record replied(const AsyncState& state, BlockingOperation& operation) {
    const CancellationScope scope(&state.cancellation);
    try {
        Record record = operation();
        return record ? record : failedOperation("the operation returned no record");
    } catch (const std::exception& error) {
        return failedOperation(error.what());
    } catch (...) {
        return failedOperation("the operation threw");
    }
}

// On the main thread, once.
void delivered(AsyncState& state, const ResultCompletion& completion, Record record) {
    state.delivered.store(true, std::memory_order_release);
    if (completion) completion(std::move(record));
}

}  // namespace

AsyncOperation runAsync(BlockingOperation operation, ResultCompletion completion) {
    // Started: the main thread is the one of the backend installed now, whatever is installed later.
    auto state = std::make_shared<AsyncState>();
    auto mainThread = backend();
    WorkerPool::shared().submit(
        [state, mainThread, operation = std::move(operation), completion = std::move(completion)]() mutable {
            Record record = replied(*state, operation);
            operation = nullptr;  // the client goes here, on the worker
            mainThread->runOnMainThread(
                [state, completion = std::move(completion), record = std::move(record)]() mutable {
                    delivered(*state, completion, std::move(record));
                    completion = nullptr;
                });
        });
    return AsyncAccess::handle(std::move(state));
}

BlockingOperation gatewayOperation(std::unique_ptr<Veltrane> client, GatewayOperation operation,
                                   VeltraneParams veltraneParams) {
    std::shared_ptr<Veltrane> shared = std::move(client);
    return [client = std::move(shared), operation, request = std::move(veltraneParams)]() mutable {
        if (!client) client = makeClient();
        return ((*client).*operation)(request);
    };
}

JournaledStart journaled(const VeltraneParams& request, BlockingOperation operation) {
    // Made on the worker, taken over on the main thread: the completion's hand-off orders the two.
    auto inFlight = std::make_shared<PaymentInFlight>();
    return {[inFlight, request, operation = std::move(operation)]() {
                auto attempt = PaymentInFlight::authorize(request, operation);
                *inFlight = std::move(attempt.payment);
                return attempt.reply;
            },
            inFlight};
}

JournaledOperation journaled(const VeltraneParams& request, BlockingOperation operation,
                             ResultCompletion completion) {
    auto start = journaled(request, std::move(operation));
    return {std::move(start.operation),
            [inFlight = std::move(start.inFlight),
             completion = std::move(completion)](const std::shared_ptr<VeltraneReturnArgs>& record) {
                inFlight->deliver(record, [&] {
                    if (completion) completion(record);
                });
            }};
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the request is the operation's own copy.
AsyncOperation startGatewayOperation(std::unique_ptr<Veltrane> client, GatewayOperation operation,
                                     VeltraneParams veltraneParams, ResultCompletion completion,
                                     Journaled journaled) {
    if (journaled == Journaled::no) {
        return runAsync(gatewayOperation(std::move(client), operation, std::move(veltraneParams)),
                        std::move(completion));
    }
    auto payment =
        internal::journaled(veltraneParams, gatewayOperation(std::move(client), operation, veltraneParams),
                            std::move(completion));
    return runAsync(std::move(payment.operation), std::move(payment.completion));
}

}  // namespace internal

void AsyncOperation::cancel() const {
    if (state_) state_->cancellation.cancel();
}

bool AsyncOperation::isCancelled() const {
    return state_ && state_->cancellation.isCancelled();
}

bool AsyncOperation::isDelivered() const {
    return state_ && state_->delivered.load(std::memory_order_acquire);
}

AsyncOperation authAsync(VeltraneParams veltraneParams, ResultCompletion completion,
                         std::unique_ptr<Veltrane> client) {
    return internal::startGatewayOperation(std::move(client), &Veltrane::auth, std::move(veltraneParams),
                                           std::move(completion), internal::Journaled::yes);
}

AsyncOperation authRevAsync(VeltraneParams veltraneParams, ResultCompletion completion,
                            std::unique_ptr<Veltrane> client) {
    return internal::startGatewayOperation(std::move(client), &Veltrane::authRev, std::move(veltraneParams),
                                           std::move(completion), internal::Journaled::no);
}

AsyncOperation queryAsync(VeltraneParams veltraneParams, ResultCompletion completion,
                          std::unique_ptr<Veltrane> client) {
    return internal::startGatewayOperation(std::move(client), &Veltrane::query, std::move(veltraneParams),
                                           std::move(completion), internal::Journaled::no);
}

AsyncOperation payWithTrxTokenAsync(VeltraneParams veltraneParams, ResultCompletion completion,
                                    std::unique_ptr<Veltrane> client) {
    return internal::startGatewayOperation(std::move(client), &Veltrane::payWithTrxToken,
                                           std::move(veltraneParams), std::move(completion),
                                           internal::Journaled::yes);
}

}  // namespace veltrane
