#include "veltrane/ClientFactory.h"

#include <mutex>

namespace veltrane {
namespace {

std::mutex factoryMutex;
ClientFactory& installedFactory() {
    static ClientFactory factory;
    return factory;
}

}  // namespace

ClientFactory installClientFactory(ClientFactory factory) {
    const std::lock_guard lock(factoryMutex);
    std::swap(installedFactory(), factory);
    return factory;
}

std::unique_ptr<Veltrane> makeClient() {
    ClientFactory factory;
    {
        const std::lock_guard lock(factoryMutex);
        factory = installedFactory();
    }
    // The factory runs unlocked: it may itself install another factory or make a client.
    std::unique_ptr<Veltrane> client = factory ? factory() : nullptr;
    return client ? std::move(client) : std::make_unique<Veltrane>();
}

}  // namespace veltrane
