#include "veltrane/platform/URL.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace veltrane::web {

std::optional<URL> URL::fromString(std::string_view text) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return std::nullopt;
    std::string owned(text);
    // libcurl reads up to the first NUL; the text must be judged whole.
    if (owned.find('\0') != std::string::npos) return std::nullopt;
    // Any scheme: a web view loads more kinds of address than libcurl fetches.
    if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    return URL(std::move(owned));
}

}  // namespace veltrane::web
