// Uses the installed SDK as a merchant app would: no configuration file here, so "A0026".
#include <veltrane/Veltrane.h>

#include <iostream>

static_assert(__cplusplus >= 202002L, "the SDK's package asks for C++20");

int main() {
    veltrane::Veltrane client;
    veltrane::VeltraneParams params;
    params.storeID = "S1";
    std::cout << "confErrorCode " << client.confErrorCode << "\n";
    return client.confError && client.confErrorCode == "A0026" && params.e03 == "x" ? 0 : 1;
}
