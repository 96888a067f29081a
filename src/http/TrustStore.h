#pragma once

// The certificate authorities that https exchanges trust: parsed once and shared by every exchange
// of a transport, parsed again when the bundle file changes; with them, the TLS sessions that
// exchanges resume.
#include <curl/curl.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Files.h"

namespace veltrane::internal {

// Where trusted authorities are: a PEM bundle and a directory of certificates named by their
// subject's hash. Either may be empty.
struct Authorities {
    std::string bundle;
    std::string directory;
};

// The authorities libcurl trusts by default: its built-in bundle and directory. libcurl must have
// been initialised.
Authorities systemAuthorities();

// One version of the trusted authorities: the store that every TLS peer is verified against, and
// the TLS sessions of the connections verified against it. A resumed handshake is not verified
// again, so a session is resumed only under the trust that verified its peer.
class Trust {
public:
    ~Trust();
    Trust(const Trust&) = delete;
    Trust& operator=(const Trust&) = delete;

    // Shared: a TLS context takes its own reference (SSL_CTX_set1_cert_store).
    [[nodiscard]] X509_STORE* store() const { return store_; }
    // A libcurl share holding only TLS sessions: connections are never shared.
    [[nodiscard]] CURLSH* sessions() const { return sessions_; }

private:
    friend class TrustCache;
    explicit Trust(X509_STORE* store);
    static void lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* trust);
    static void unlock(CURL* handle, curl_lock_data data, void* trust);

    X509_STORE* store_;
    CURLSH* sessions_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// The trust of one transport's exchanges: built by the first that needs it, and by the first after
// the bundle has changed (one stat per exchange tells). Thread-safe; exchanges that come while it
// is being built wait for it.
class TrustCache {
public:
    explicit TrustCache(Authorities authorities);

    // The trust as the authorities are now; none, with the reason, when they cannot be read.
    struct Current {
        std::shared_ptr<const Trust> trust;
        std::string error;
    };
    Current current();

private:
    const Authorities authorities_;
    std::mutex mutex_;
    std::shared_ptr<const Trust> trust_;
    // The bundle's identity when `trust_` was built from it, once it had settled; none makes the
    // next exchange build again.
    std::optional<FileIdentity> identity_;
};

}  // namespace veltrane::internal
