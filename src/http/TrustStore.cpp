/*
 * Builds the certificate store and the TLS session share that https exchanges use, and hands out
 * the same pair until the bundle file changes. TrustCache::current works under one mutex: it
 * compares the bundle's identity and, on a difference, fills a new Trust and puts it in place only
 * once complete. Callers hold it by shared_ptr, so an exchange under way keeps an older one alive.
 */
#include "http/TrustStore.h"

#include <openssl/err.h>

#include <chrono>
#include <memory>
#include <utility>

namespace veltrane::internal {

Authorities systemAuthorities() {
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    Authorities authorities;
    char* bundle = nullptr;
    char* directory = nullptr;
    // The string belongs to the handle, so it is copied before the handle goes; null leaves the
    // field empty.
    if (handle && curl_easy_getinfo(handle.get(), CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle)
        authorities.bundle = bundle;
    if (handle && curl_easy_getinfo(handle.get(), CURLINFO_CAPATH, &directory) == CURLE_OK && directory)
        authorities.directory = directory;
    return authorities;
}

Trust::Trust(X509_STORE* store) : store_(store) {}

Trust::~Trust() {
    // Cleaning up the share calls the lock callbacks, so it happens here, while locks_ still
    // exists.
    if (sessions_ != nullptr) curl_share_cleanup(sessions_);
    X509_STORE_free(store_);
}

// One mutex for each kind of shared data; the access is ignored, so readers exclude each other
// too.
void Trust::lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* trust) {
    static_cast<Trust*>(trust)->locks_.at(static_cast<std::size_t>(data)).lock();
}

void Trust::unlock(CURL* /*handle*/, curl_lock_data data, void* trust) {
    static_cast<Trust*>(trust)->locks_.at(static_cast<std::size_t>(data)).unlock();
}

TrustCache::TrustCache(Authorities authorities) : authorities_(std::move(authorities)) {}

TrustCache::Current TrustCache::current() {
    const std::lock_guard guard(mutex_);
    const std::string& bundle = authorities_.bundle;
    if (trust_ && (bundle.empty() || (identity_ && regularFileIdentity(bundle) == identity_)))
        return {trust_, ""};

    // The identity before the read: a change made while it reads shows at the next exchange.
    const auto readAt = std::chrono::system_clock::now();
    const std::optional<FileIdentity> before = bundle.empty() ? std::nullopt : regularFileIdentity(bundle);
    // Owns the store from here: an early return below frees it and leaves trust_ and identity_ as
    // they were.
    std::shared_ptr<Trust> trust(new Trust(X509_STORE_new()));
    if (trust->store_ == nullptr) return {nullptr, "cannot make a certificate store"};
    if (!bundle.empty() && X509_STORE_load_file(trust->store_, bundle.c_str()) != 1) {
        // Errors left in the thread's OpenSSL queue could be taken for those of a later TLS call.
        ERR_clear_error();
        return {nullptr, "cannot read the trusted certificate authorities in " + bundle};
    }
    const std::string& directory = authorities_.directory;
    if (!directory.empty() && X509_STORE_load_path(trust->store_, directory.c_str()) != 1) {
        ERR_clear_error();
        return {nullptr, "cannot use the trusted certificate authorities in " + directory};
    }
    // As libcurl sets up a store of its own.
    X509_STORE_set_flags(trust->store_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);

    trust->sessions_ = curl_share_init();
    if (trust->sessions_ == nullptr ||
        curl_share_setopt(trust->sessions_, CURLSHOPT_LOCKFUNC, &Trust::lock) != CURLSHE_OK ||
        curl_share_setopt(trust->sessions_, CURLSHOPT_UNLOCKFUNC, &Trust::unlock) != CURLSHE_OK ||
        curl_share_setopt(trust->sessions_, CURLSHOPT_USERDATA, trust.get()) != CURLSHE_OK ||
        curl_share_setopt(trust->sessions_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        return {nullptr, "cannot make a TLS session cache"};
    }
    trust_ = std::move(trust);
    // Without an identity the check at the top fails for a bundle, so the next call parses it
    // again.
    identity_ = before && settledBefore(*before, readAt) ? before : std::nullopt;
    return {trust_, ""};
}

}  // namespace veltrane::internal
