#pragma once

#include <curl/curl.h>

// What the benchmarks share: the merchant files, the bare baselines the SDK is measured against and
// the loopback sandbox with an authorized order.
#include <cstddef>
#include <filesystem>
#include <string>

#include "veltrane/Veltrane.h"
#include "veltrane/console.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane::bench {

// A directory holding a ToolKitConf.json of `merchants` merchants under the build's key; removed
// with the object.
class MerchantFile {
public:
    explicit MerchantFile(int merchants);
    ~MerchantFile();
    MerchantFile(const MerchantFile&) = delete;
    MerchantFile& operator=(const MerchantFile&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path path() const { return directory_ / "ToolKitConf.json"; }

private:
    std::filesystem::path directory_;
};

// The bare load: read the file, parse it, decode the Base64 "Payload", decrypt it and parse the
// plaintext, with the libraries alone and no checks of the SDK's. Each intermediate is dropped
// once the next is made, as a careful program would. Returns the number of merchants; throws when
// the file is unusable.
std::size_t bareLoad(const std::filesystem::path& path, const Bytes& key);

// A bare libcurl POST of `body` as a form to `url`, a new connection each time as the SDK makes
// (the sandbox closes every connection after one request). Returns false when it fails or the answer
// is not HTTP 200. The reply's body goes to `reply` when given, else nowhere. It runs on `handle`
// when given (reset first, so that a thread can keep one), else on a handle of its own.
bool barePost(const std::string& url, const std::string& body, std::string* reply = nullptr,
              CURL* handle = nullptr);

// An in-process sandbox with one authorized order, its ToolKitConf.json in the app's main bundle
// (written a few seconds before the constructor returns, as an app's file is long before it runs)
// and a query request for that order. Console lines are discarded while it lives.
class QuerySandbox {
public:
    explicit QuerySandbox(int serverThreads = 8);
    ~QuerySandbox();
    QuerySandbox(const QuerySandbox&) = delete;
    QuerySandbox& operator=(const QuerySandbox&) = delete;

    // Points the app's main bundle at the sandbox's configuration (again, after another benchmark
    // moved it).
    void useConfiguration() const;
    // An order query through a fresh client, as every operation of an app runs; false unless the
    // sandbox answered with the authorized order.
    bool queryWithFreshClient() const;
    // The same query on `client`, built once.
    bool queryWith(Veltrane& client) const;
    // The message such a query posts now, for the bare POST of the same bytes.
    std::string queryMessage() const;
    const std::string& otherReqURL() const { return sandbox_->otherReqURL(); }
    // The query request for the authorized order, and the sandbox answering it.
    const VeltraneParams& queryRequest() const { return query_; }
    const sandbox::Sandbox& gateway() const { return *sandbox_; }

private:
    std::unique_ptr<sandbox::Sandbox> sandbox_;
    std::filesystem::path directory_;
    console::Sink previousSink_;
    VeltraneParams query_;
};

}  // namespace veltrane::bench
