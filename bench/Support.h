#pragma once

#include <curl/curl.h>

// What the benchmarks share: the merchant files, the bare baselines the SDK is measured against and
// the loopback sandbox with an authorized order.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "veltrane/Veltrane.h"
#include "veltrane/console.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane::bench {

class QueryTarget;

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

// The same with simdjson's on-demand parser for both texts, every member of every merchant read:
// the fastest bare load these libraries allow.
std::size_t bareSimdjsonLoad(const std::filesystem::path& path, const Bytes& key);

// The same with nlohmann's event (SAX) parser for both texts and no tree: the fastest bare load
// nlohmann allows, every value of every merchant taken.
std::size_t bareSaxLoad(const std::filesystem::path& path, const Bytes& key);

// The best bare libcurl client, the baseline of every exchange pair: one handle kept and reset
// before each POST, a new connection each time (as the SDK opens one per exchange), and for https
// a trust store built once from `authorities` (libcurl's CA cache on the kept handle) with TLS
// sessions resumed (the handle's own cache). No `authorities`: libcurl's defaults, the system's
// bundle and directory, which libcurl parses for every connection. Not thread-safe: one a thread.
class BareClient {
public:
    explicit BareClient(std::filesystem::path authorities = {});
    // POSTs `body` as a form to `url`. Returns false when it fails or the answer is not HTTP 200.
    // The reply's body goes to `reply` when given, else nowhere.
    bool post(const std::string& url, const std::string& body, std::string* reply = nullptr);

private:
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle_;
    std::string authorities_;
};

// The naive bare POST, for context only: as BareClient, but on a handle made and freed every time,
// and so with the trust store parsed again every time.
bool naivePost(const std::string& url, const std::string& body,
               const std::filesystem::path& authorities = {});

// The event loop a user would write for `total` POSTs of `body` to `url`, `inFlight` at a time, on
// `threads` threads: each thread a curl_multi handle driving its share of the exchanges on easy
// handles set up once, a finished exchange's handle started again at once, a new connection each
// (as the SDK opens). Returns the wall time; throws when an exchange failed or was not HTTP 200.
std::chrono::steady_clock::duration bareLoop(int threads, int inFlight, int total, const std::string& url,
                                             const std::string& body);

// What the bare loops' threads, which have ended by the time anyone looks, used in all: CPU time
// in µs and the times they waited to be woken (voluntary context switches).
struct LoopThreadUsage {
    double cpuMicros = 0;
    double wakeUps = 0;
};
LoopThreadUsage bareLoopThreadUsage();

// The same loop doing a query's own work as well, which any app's loop making these queries must
// do: each exchange's message made when it starts, by `target`'s message code on a client each
// loop thread builds once, and its reply collected and read into an order status record by the
// SDK's reply code; throws unless every reply was the authorized order. The SDK's engine makes a
// fresh client for each query besides, which this loop does not.
std::chrono::steady_clock::duration bareLoopWithQueryWork(int threads, int inFlight, int total,
                                                          const std::string& url, const QueryTarget& target);

// What the query pairs query: a ToolKitConf.json in a directory of its own (removed with the
// object), and the query request of the authorized order "BENCH-1" of its merchant "SANDBOX-TWD".
class QueryTarget {
public:
    ~QueryTarget();
    QueryTarget(const QueryTarget&) = delete;
    QueryTarget& operator=(const QueryTarget&) = delete;

    // Points the app's main bundle at the configuration (again, after another benchmark moved it).
    void useConfiguration() const;
    // An order query through a fresh client, as every operation of an app runs; false unless the
    // answer was the authorized order.
    bool queryWithFreshClient() const;
    // The same query on `client`, built once.
    bool queryWith(Veltrane& client) const;
    // The message such a query posts now, for the bare POST of the same bytes.
    std::string queryMessage() const;
    const VeltraneParams& queryRequest() const { return query_; }

protected:
    explicit QueryTarget(const std::string& name);
    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path directory_;
    VeltraneParams query_;
};

// An in-process sandbox with that authorized order, its ToolKitConf.json in the app's main bundle
// (written a few seconds before the constructor returns, as an app's file is long before it runs).
// Console lines are discarded while it lives.
class QuerySandbox : public QueryTarget {
public:
    explicit QuerySandbox(int serverThreads = 8);
    ~QuerySandbox();

    const std::string& otherReqURL() const { return sandbox_->otherReqURL(); }
    // The sandbox answering the queries.
    const sandbox::Sandbox& gateway() const { return *sandbox_; }

private:
    console::Sink previousSink_;
    std::unique_ptr<sandbox::Sandbox> sandbox_;
};

// An https endpoint on loopback, in process, behind a certificate of a test authority, that
// answers every POST as the sandbox answers the query of the authorized order; its merchant's
// ToolKitConf.json sends the exchanges there. Clients trust it through bundle(): the system's
// certificates plus the test authority, as an app that talks to a private gateway would.
class HttpsGateway : public QueryTarget {
public:
    HttpsGateway();
    ~HttpsGateway();

    std::filesystem::path bundle() const { return directory() / "bundle.pem"; }
    std::string url() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace veltrane::bench
