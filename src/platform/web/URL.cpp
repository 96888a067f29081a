#include "veltrane/platform/URL.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>

#include "veltrane/platform/web.h"

namespace veltrane::web {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// `text` parsed by libcurl, any scheme accepted: a web view meets more kinds of address than
// libcurl fetches.
UrlHandle parse(const std::string& text) {
    UrlHandle handle(curl_url(), &curl_url_cleanup);
    // libcurl reads up to the first NUL; the text must be judged whole.
    if (!handle || text.find('\0') != std::string::npos) return {nullptr, &curl_url_cleanup};
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return {nullptr, &curl_url_cleanup};
    }
    return handle;
}

std::string part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || !value) return {};
    std::string text(value);
    curl_free(value);
    return text;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isLoopbackHost(const std::string& host) {
    // libcurl gives an IPv6 host in brackets and an IPv4 one normalised to dotted decimal; a name
    // such as "127.example" is no address.
    const bool dottedDecimal = std::all_of(host.begin(), host.end(),
                                           [](unsigned char c) { return std::isdigit(c) != 0 || c == '.'; });
    return host == "localhost" || host == "[::1]" || (dottedDecimal && host.starts_with("127."));
}

}  // namespace

std::optional<URL> URL::fromString(std::string_view text) {
    std::string owned(text);
    if (!parse(owned)) return std::nullopt;
    return URL(std::move(owned));
}

std::string URL::path() const {
    const auto handle = parse(text_);
    return handle ? part(handle.get(), CURLUPART_PATH) : std::string();
}

SecurityOrigin SecurityOrigin::of(const URL& url) {
    const auto handle = parse(url.absoluteString());
    if (!handle) return {};
    std::string scheme = lowerCase(part(handle.get(), CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") return {};
    const std::string port = part(handle.get(), CURLUPART_PORT);
    const int number = port.empty() ? 0 : std::stoi(port);
    const int defaultPort = scheme == "https" ? 443 : 80;
    return {std::move(scheme), lowerCase(part(handle.get(), CURLUPART_HOST)),
            number == defaultPort ? 0 : number};
}

bool allowsNavigation(const URL& url) {
    const auto handle = parse(url.absoluteString());
    if (!handle) return false;
    const std::string scheme = lowerCase(part(handle.get(), CURLUPART_SCHEME));
    if (scheme == "https") return true;
    return scheme == "http" && isLoopbackHost(lowerCase(part(handle.get(), CURLUPART_HOST)));
}

}  // namespace veltrane::web
