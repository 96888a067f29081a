// Linked beside the integration guide's app, unchanged: before its main() runs, points the SDK's
// bundle at a copy of the SDK's payment page that carries a customer, a script that types the
// sandbox's approving card into the form and presses Pay once the page has loaded. The page's
// content security policy lets that one script run by its digest, as it does the page's own.
#include <openssl/evp.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "veltrane/Bundle.h"

namespace {

constexpr std::string_view kCustomer = R"(
addEventListener("load", () => setTimeout(() => {
  const type = (id, text) => {
    const field = document.getElementById(id);
    field.focus();
    for (const key of text) {
      field.setRangeText(key, field.selectionStart, field.selectionEnd, "end");
      field.dispatchEvent(new InputEvent("input", {data: key, inputType: "insertText", bubbles: true}));
    }
    field.blur();
  };
  type("card-number", "4562100000000018");
  type("card-expiry", "12" + String((new Date().getFullYear() + 3) % 100).padStart(2, "0"));
  if (!document.getElementById("cvc-field").hidden) type("card-cvc", "123");
  document.getElementById("pay").click();
}, 0));
)";

[[noreturn]] void fail(std::string_view why) {
    std::cerr << "guide harness: " << why << "\n";
    std::exit(3);
}

// The CSP source for an inline script: 'sha256-' and the Base64 of its SHA-256.
std::string scriptSource(std::string_view script) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr)) fail("no SHA-256");
    std::string base64(4 * ((length + 2) / 3) + 1, '\0');
    base64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, length));
    return "'sha256-" + base64 + "' ";
}

struct CustomerPage {
    std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("veltrane-guide-sdk-" + std::to_string(getpid()));

    CustomerPage() {
        std::ifstream in(std::filesystem::path(VELTRANE_SDK_RESOURCES) / "demo.html", std::ios::binary);
        std::stringstream page;
        page << in.rdbuf();
        std::string text = page.str();
        const auto policy = text.find("script-src ");
        const auto end = text.rfind("</body>");
        if (!in || policy == std::string::npos || end == std::string::npos) {
            fail("the SDK's demo.html has no script-src policy or no </body>");
        }
        text.insert(end, "<script>" + std::string(kCustomer) + "</script>\n");
        text.insert(policy + std::string_view("script-src ").size(), scriptSource(kCustomer));
        std::filesystem::create_directories(directory);
        std::ofstream(directory / "demo.html", std::ios::binary) << text;
        veltrane::Bundle::setSdk(directory);
    }
    ~CustomerPage() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
};

const CustomerPage customerPage;

}  // namespace
