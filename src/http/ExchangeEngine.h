#pragma once

// The non-blocking form of the default transport: exchanges in flight wait on their sockets in
// libcurl multi handles, each driven by one of the SDK's I/O threads, not each exchange on a thread
// of its own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "veltrane/http/Transport.h"

namespace veltrane::internal {

struct EngineExchange {
    // Its timeouts and trust; kept alive until the exchange has ended.
    std::shared_ptr<const http::CurlTransport> transport;
    std::string url;
    std::string body;
    std::string contentType;
    // What the exchange answers to as CurlTransport::post answers to http::exchangeCancelled(), the
    // engine noticing a cancel within kEngineLongestWait. None: nothing.
    std::shared_ptr<const http::Cancellation> cancellation;
};

// Ends the wait of the I/O thread at least this often, for the idle timeouts and cancels.
inline constexpr std::chrono::milliseconds kEngineLongestWait{10};

// I/O threads by default: as many as the cores the process may run on, at most this many.
// VELTRANE_IO_THREADS (1 to 64) in the environment sets another number.
inline constexpr std::size_t kDefaultIoThreads = 3;

// The I/O threads the engine runs (made on the first call).
int engineIoThreads();

// Runs on the I/O thread, once, with the exchange's result: the same as CurlTransport::post gives.
// It must neither block nor throw (a throw is dropped).
using EngineCompletion = std::function<void(http::Result)>;

// Starts `exchange` and returns at once; its request carries no send gate (http::exchangeMaySend is
// not asked: a payment's journal entry is durable before its exchange starts). Thread-safe.
void startEngineExchange(EngineExchange exchange, EngineCompletion completion);

}  // namespace veltrane::internal
