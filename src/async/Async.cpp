// Asynchronous operations. Each passes three points, on three threads: it is started on the
// caller's, replied on a worker's (the blocking form has returned its record; an operation on the
// exchange engine: its reply has been read on the I/O thread) and delivered on the main thread
// (the completion has the record).
#include "async/Async.h"

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <typeinfo>
#include <utility>

#include "async/WorkerPool.h"
#include "base/ConsoleThread.h"
#include "gateway/Exchange.h"
#include "gateway/OrderRecovery.h"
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

constexpr std::string_view kTransTypeQuery = "7";
constexpr std::string_view kTransTypeReversal = "9";

Record failedOperation(std::string_view why) {
    console::warn("asynchronous operation failed, no usable answer:", why);
    auto record = std::make_shared<VeltraneReturnArgs>();
    record->retcode = codes::kNoUsableAnswer;
    return record;
}

// The record of `step`; every way out gives one.
template <typename Step>
Record recordOf(Step&& step) {
    try {
        Record record = step();
        return record ? record : failedOperation("the operation returned no record");
    } catch (const std::exception& error) {
        return failedOperation(error.what());
    } catch (...) {
        return failedOperation("the operation threw");
    }
}

// On the worker: the blocking form, its exchanges answering to the operation's cancellation. Its
// record is the reply to deliver.
Record replied(const AsyncState& state, BlockingOperation& operation) {
    const CancellationScope scope(&state.cancellation);
    return recordOf(operation);
}

// Hands `record` to `completion` on `mainThread`, once; the completion is released there.
void deliver(std::shared_ptr<AsyncState> state, const std::shared_ptr<Backend>& mainThread,
             ResultCompletion completion, Record record) {
    mainThread->runOnMainThread(
        [state = std::move(state), completion = std::move(completion), record = std::move(record)]() mutable {
            state->delivered.store(true, std::memory_order_release);
            if (completion) completion(std::move(record));
            completion = nullptr;
        });
}

// An operation on the exchange engine: its request built before the exchange, its reply read on
// the I/O thread, its record delivered on the main thread. Each step takes what is its own.
struct EngineSteps {
    OperationRequest (*begin)(Veltrane&, VeltraneParams&);
    void (*finish)(Veltrane&, const Exchange&, VeltraneReturnArgs&);
    bool authorizes;  // a timed-out reply is recovered (recoverTimedOutAuthorization)
};

std::optional<EngineSteps> engineSteps(GatewayOperation operation) {
    if (operation == &Veltrane::query) return EngineSteps{&beginQuery, &finishStatus, false};
    if (operation == &Veltrane::authRev) return EngineSteps{&beginReversal, &finishStatus, false};
    if (operation == &Veltrane::auth) return EngineSteps{&beginAuthorization, &finishAuthorization, true};
    if (operation == &Veltrane::payWithTrxToken)
        return EngineSteps{&beginTokenPayment, &finishAuthorization, true};
    return std::nullopt;
}

struct EngineOperation {
    std::shared_ptr<AsyncState> state;
    std::shared_ptr<Backend> mainThread;
    std::unique_ptr<Veltrane> client;
    GatewayOperation operation;
    EngineSteps steps;
    VeltraneParams request;
    ResultCompletion completion;
    // A payment's journal entry, which `completion` delivers through; null for a status operation.
    std::shared_ptr<PaymentInFlight> inFlight;

    // The client goes on the thread of the last step that used it. An approval's answer is made
    // durable on a worker first, never on an I/O thread nor the main thread, which would wait for
    // one flush of each payment delivered together.
    void finish(Record record) {
        client.reset();
        if (inFlight && inFlight->awaitsAnswer(record)) {
            WorkerPool::shared().submit([payment = inFlight, state = state, mainThread = mainThread,
                                         completion = std::move(completion),
                                         record = std::move(record)]() mutable {
                payment->recordAnswer(record);
                deliver(std::move(state), mainThread, std::move(completion), std::move(record));
            });
            return;
        }
        deliver(state, mainThread, std::move(completion), std::move(record));
    }
};

// Runs `step`; when it throws, the operation ends with a record that says so.
template <typename Step>
void guarded(const std::shared_ptr<EngineOperation>& op, Step&& step) {
    try {
        step();
    } catch (const std::exception& error) {
        op->finish(failedOperation(error.what()));
    } catch (...) {
        op->finish(failedOperation("the operation threw"));
    }
}

// The installed transport when it is the default one: an app's own has only the blocking post.
std::shared_ptr<const http::CurlTransport> defaultTransport() {
    std::shared_ptr<http::Transport> transport = http::installedTransport();
    const http::Transport& installed = *transport;
    if (typeid(installed) != typeid(http::CurlTransport)) return nullptr;
    return std::static_pointer_cast<const http::CurlTransport>(std::move(transport));
}

// The transport of the engine, or none when the blocking form must run: an app's subclass may
// override the blocking operation.
std::shared_ptr<const http::CurlTransport> engineTransport(const Veltrane& client) {
    if (typeid(client) != typeid(Veltrane)) return nullptr;
    return defaultTransport();
}

// The blocking form after all, on the calling worker; a payment journaled as the blocking forms are.
void runBlocking(const std::shared_ptr<EngineOperation>& op) {
    BlockingOperation blocking = [&] { return ((*op->client).*op->operation)(op->request); };
    if (op->inFlight) {
        blocking = [&op, authorize = std::move(blocking)] {
            auto attempt = PaymentInFlight::authorize(op->request, authorize);
            *op->inFlight = std::move(attempt.payment);
            return attempt.reply;
        };
    }
    op->finish(replied(*op->state, blocking));
}

// A timed-out authorization's recovery, as the blocking form's (recoverTimedOutAuthorization) with
// its query and reversal on the engine: no thread waits for them, so every payment that timed out
// recovers at once. Never cancelled; the journal is read on a thread of the steps pool.
void recoverOnEngine(const std::shared_ptr<EngineOperation>& op, Record record,
                     std::shared_ptr<const http::CurlTransport> transport) {
    op->request.transType = kTransTypeQuery;
    OperationRequest query = beginQuery(*op->client, op->request);
    if (!query.sends) return op->finish(std::move(record));
    auto status = std::move(query.result);
    startExchangeRequest(
        std::move(query.message), std::move(query.url), transport, nullptr,
        [op, record = std::move(record), status, transport](const Exchange& reply) mutable {
            finishStatus(*op->client, reply, *status);
            WorkerPool::steps().submit([op, record = std::move(record), status, transport]() mutable {
                guarded(op, [&] {
                    if (afterQuery(*status, op->request, &orderApprovedBefore) != AfterQuery::reverse)
                        return op->finish(std::move(record));
                    op->request.transType = kTransTypeReversal;
                    OperationRequest reversal = beginReversal(*op->client, op->request);
                    if (!reversal.sends) return op->finish(std::move(record));
                    auto reversed = std::move(reversal.result);
                    startExchangeRequest(
                        std::move(reversal.message), std::move(reversal.url), transport, nullptr,
                        [op, record = std::move(record), reversed](const Exchange& answer) mutable {
                            finishStatus(*op->client, answer, *reversed);
                            if (reversed->retcode == codes::kSuccess)
                                record->retcode = codes::kReversedAfterTimeout;
                            op->finish(std::move(record));
                        });
                });
            });
        });
}

// On the I/O thread: the reply read; a timed-out authorization recovered.
void finishOnEngine(const std::shared_ptr<EngineOperation>& op, const Exchange& reply, const Record& result,
                    const std::shared_ptr<const http::CurlTransport>& transport) {
    Record record = recordOf([&] {
        op->steps.finish(*op->client, reply, *result);
        return result;
    });
    if (!op->steps.authorizes || record->retcode != codes::kTimedOut) return op->finish(std::move(record));
    WorkerPool::steps().submit([op, record = std::move(record), transport]() mutable {
        guarded(op, [&] { recoverOnEngine(op, std::move(record), std::move(transport)); });
    });
}

// The request built and its exchange started on the engine.
void exchangeOnEngine(const std::shared_ptr<EngineOperation>& op,
                      const std::shared_ptr<const http::CurlTransport>& transport) {
    OperationRequest step = op->steps.begin(*op->client, op->request);
    if (!step.sends) return op->finish(std::move(step.result));
    auto forRecovery = transport;  // a timeout's recovery exchanges through the same transport
    startExchangeRequest(std::move(step.message), std::move(step.url), std::move(transport),
                         std::shared_ptr<const http::Cancellation>(op->state, &op->state->cancellation),
                         [op, result = std::move(step.result), transport = std::move(forRecovery)](
                             const Exchange& reply) { finishOnEngine(op, reply, result, transport); });
}

// A status operation, on a thread of the steps pool.
void startStatus(const std::shared_ptr<EngineOperation>& op) {
    // Every non-blocking start passes this thread: an app's slow console sink must not hold it up.
    printConsoleOffThisThread();
    guarded(op, [&] {
        if (!op->client) op->client = makeClient();
        std::shared_ptr<const http::CurlTransport> transport = engineTransport(*op->client);
        if (!transport) return WorkerPool::shared().submit([op] { runBlocking(op); });
        exchangeOnEngine(op, transport);
    });
}

// A payment, on a worker: its entry is made durable (a disk wait) before anything is sent, and when
// it cannot be, nothing is, and the refusal is the record.
void startPayment(const std::shared_ptr<EngineOperation>& op) {
    guarded(op, [&] {
        if (!op->client) op->client = makeClient();
        std::shared_ptr<const http::CurlTransport> transport = engineTransport(*op->client);
        if (!transport) return runBlocking(op);
        *op->inFlight = PaymentInFlight::begin(op->request);
        if (const auto& refusal = op->inFlight->refusal()) return op->finish(refusal);
        exchangeOnEngine(op, transport);
    });
}

// `completion`, the payment settled around it on the main thread.
ResultCompletion deliveredThrough(std::shared_ptr<PaymentInFlight> inFlight, ResultCompletion completion) {
    return [inFlight = std::move(inFlight),
            completion = std::move(completion)](const std::shared_ptr<VeltraneReturnArgs>& record) {
        inFlight->deliver(record, [&] {
            if (completion) completion(record);
        });
    };
}

}  // namespace

AsyncOperation runAsync(BlockingOperation operation, ResultCompletion completion) {
    // Started: the main thread is the one of the backend installed now, whatever is installed later.
    auto state = std::make_shared<AsyncState>();
    WorkerPool::shared().submit([state, mainThread = backend(), operation = std::move(operation),
                                 completion = std::move(completion)]() mutable {
        Record record = replied(*state, operation);
        operation = nullptr;  // the client goes here, on the worker
        deliver(state, mainThread, std::move(completion), std::move(record));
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
    return {std::move(start.operation), deliveredThrough(std::move(start.inFlight), std::move(completion))};
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the request is the operation's own copy.
AsyncOperation startGatewayOperation(std::unique_ptr<Veltrane> client, GatewayOperation operation,
                                     VeltraneParams veltraneParams, ResultCompletion completion,
                                     Journaled journaled) {
    const std::optional<EngineSteps> steps = engineSteps(operation);
    if (steps && steps->authorizes == (journaled == Journaled::yes)) {
        auto op = std::make_shared<EngineOperation>(
            EngineOperation{std::make_shared<AsyncState>(), backend(), std::move(client), operation, *steps,
                            std::move(veltraneParams), std::move(completion), nullptr});
        if (journaled == Journaled::no) {
            WorkerPool::steps().submit([op] { startStatus(op); });
        } else {
            op->inFlight = std::make_shared<PaymentInFlight>();
            op->completion = deliveredThrough(op->inFlight, std::move(op->completion));
            WorkerPool::shared().submit([op] { startPayment(op); });
        }
        return AsyncAccess::handle(op->state);
    }
    if (journaled == Journaled::no) {
        return runAsync(gatewayOperation(std::move(client), operation, std::move(veltraneParams)),
                        std::move(completion));
    }
    auto payment =
        internal::journaled(veltraneParams, gatewayOperation(std::move(client), operation, veltraneParams),
                            std::move(completion));
    return runAsync(std::move(payment.operation), std::move(payment.completion));
}

AsyncOperation recoverPaymentsAsync(std::shared_ptr<ProcessResultDelegate> delegate) {
    auto state = std::make_shared<AsyncState>();
    std::thread([state, mainThread = backend(), delegate = std::move(delegate)] {
        const auto stopped = [&state] { return state->cancellation.isCancelled(); };
        recoverPayments(
            [&](const std::shared_ptr<RecoveredPayment>& record) {
                // Settled only once the app has it: the recovery waits for the main thread.
                auto handed = std::make_shared<std::promise<void>>();
                auto future = handed->get_future();
                mainThread->runOnMainThread([delegate, record, handed] {
                    if (delegate) delegate->getProcessResult(record);
                    handed->set_value();
                });
                while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                    if (stopped()) return false;  // it may still come; its entry stays
                }
                return true;
            },
            stopped);
        mainThread->runOnMainThread([state] { state->delivered.store(true, std::memory_order_release); });
    }).detach();
    return AsyncAccess::handle(std::move(state));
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
