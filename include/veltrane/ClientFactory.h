#pragma once

#include <functional>
#include <memory>

#include "veltrane/Scoped.h"
#include "veltrane/Veltrane.h"
#include "veltrane/export.h"

namespace veltrane {

// Makes the gateway client that each operation of the page controllers and the coordinator uses:
// one fresh client per operation, so every operation reads the merchant configuration anew. It may
// be called on any thread, since the non-blocking operations make their client on a thread of the
// SDK's own, where the client is then used and destroyed: a factory must be thread-safe.
//
// Threads: installClientFactory and makeClient are thread-safe; the factory is called on any thread.
// Ownership: each client made belongs to the operation that asked for it.
// Errors: a factory that returns null yields a plain Veltrane(); nothing throws.
// Kept names: none; every name here is the SDK's own.
// Example (a test's own client; the guide's app keeps the default):
//     const veltrane::ClientFactoryScope factory([] { return std::make_unique<TestClient>(); });
using ClientFactory = std::function<std::unique_ptr<Veltrane>()>;

// Installs `factory` for the whole process; an empty one restores the default (a plain
// Veltrane()). Returns the previous factory (empty when it was the default). Thread-safe.
VELTRANE_EXPORT ClientFactory installClientFactory(ClientFactory factory);

// A new client from the installed factory; a factory that returns null yields a plain Veltrane().
VELTRANE_EXPORT std::unique_ptr<Veltrane> makeClient();

// Installs a factory for the scope's lifetime and restores the previous one after (for tests).
class VELTRANE_EXPORT ClientFactoryScope : public Scoped<ClientFactory> {
public:
    explicit ClientFactoryScope(ClientFactory factory) : Scoped(&installClientFactory, std::move(factory)) {}
};

}  // namespace veltrane
