#include "veltrane/ClientFactory.h"

#include "base/Slot.h"

namespace veltrane {
namespace {

// Empty while the default (a plain Veltrane()) is in place.
constinit internal::Slot<ClientFactory> installedFactory;

}  // namespace

ClientFactory installClientFactory(ClientFactory factory) {
    return installedFactory.exchange(std::move(factory));
}

std::unique_ptr<Veltrane> makeClient() {
    // A copy, run unlocked: the factory may itself install another factory or make a client.
    const ClientFactory factory = installedFactory.get();
    std::unique_ptr<Veltrane> client = factory ? factory() : nullptr;
    return client ? std::move(client) : std::make_unique<Veltrane>();
}

}  // namespace veltrane
