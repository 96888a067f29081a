// A merchant's test: the installed sandbox gateway writes the app's configuration and answers the
// SDK's query for an order it does not know with its own code.
#include <unistd.h>
#include <veltrane/Bundle.h>
#include <veltrane/Veltrane.h>
#include <veltrane/sandbox/Sandbox.h>

#include <filesystem>
#include <iostream>
#include <string>

int main() {
    const auto directory =
        std::filesystem::temp_directory_path() / ("veltrane-sandbox-consumer-" + std::to_string(getpid()));
    veltrane::sandbox::Sandbox sandbox;
    sandbox.writeConfiguration(directory);
    veltrane::Bundle::setMain(directory);

    veltrane::Veltrane client;
    veltrane::VeltraneParams params;
    params.storeID = "SANDBOX-TWD";
    params.orderNo = "no-such-order";
    params.transType = "7";
    const auto result = client.query(params);
    std::filesystem::remove_all(directory);
    std::cout << "retcode " << result->retcode << "\n";
    return result->retcode == veltrane::sandbox::code::kUnknownOrder ? 0 : 1;
}
