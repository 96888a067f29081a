#include "Support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "configuration/ConfigurationCodec.h"
#include "gateway/Reply.h"
#include "support/LoopbackServer.h"
#include "veltrane/Bundle.h"
#include "veltrane/OrderStatus.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane::bench {
namespace {

using nlohmann::json;

// The process id keeps concurrent benchmark runs apart. Within one process the name alone
// distinguishes directories, and an existing one is reused with its contents, so two live owners
// must not share a name: the first destroyed would delete the other's files.
std::filesystem::path freshDirectory(const std::string& name) {
    const auto directory = std::filesystem::temp_directory_path() /
                           ("veltrane-bench-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(directory);
    return directory;
}

// Sizes the string once from fstat and reads straight into it, so the text is never regrown or
// copied. The loop handles partial reads; a file that shrinks meanwhile ends in the short read
// exception.
std::string readFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    struct stat status {};
    std::string text;
    if (::fstat(fd, &status) == 0) text.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != text.size()) throw std::runtime_error("short read of " + path.string());
    return text;
}

// EVP_DecodeBlock writes three bytes for each four characters and counts padding as zero bytes, so
// the padding is subtracted afterwards. For "TQ==" the buffer is 3 bytes, written is 3, padding is
// 2 and one byte remains.
Bytes decodeBase64(const std::string& text) {
    Bytes bytes(text.size() / 4 * 3);
    const int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) throw std::runtime_error("not Base64");
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    bytes.resize(static_cast<std::size_t>(written) - padding);
    return bytes;
}

// The ciphers are fetched once and kept for the life of the process, which spares each decryption
// a provider lookup. Any key length other than 16, 24 or 32 bytes gives null, which decrypt
// reports as a failure.
const EVP_CIPHER* cipherFor(std::size_t keyLength) {
    static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr);
    static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    return keyLength == 16 ? aes128 : keyLength == 24 ? aes192 : keyLength == 32 ? aes256 : nullptr;
}

Bytes decrypt(const Bytes& ciphertext, const Bytes& key) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    // The extra block is the room OpenSSL asks for beyond the input length. Update holds back the
    // last block until Final has checked its padding: 32 bytes of ciphertext carrying 20 of text
    // give 16 from Update and 4 from Final.
    Bytes plaintext(ciphertext.size() + EVP_MAX_BLOCK_LENGTH);
    int updateLength = 0;
    int finalLength = 0;
    if (!context ||
        EVP_DecryptInit_ex2(context.get(), cipherFor(key.size()), key.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptUpdate(context.get(), plaintext.data(), &updateLength, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plaintext.data() + updateLength, &finalLength) != 1) {
        throw std::runtime_error("decryption failed");
    }
    plaintext.resize(static_cast<std::size_t>(updateLength + finalLength));
    return plaintext;
}

// Without a write callback libcurl would print the reply to stdout. Returning less than the full
// size would make it abort the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// A reply may arrive in several pieces, so each is added to the string passed as
// CURLOPT_WRITEDATA.
std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

MerchantFile::MerchantFile(int merchants)
    : directory_(freshDirectory("merchants-" + std::to_string(merchants))) {
    // The entries vary by index: currencies alternate and every third has TrxToken set. Entry 3,
    // for example, is MERCHANT-100003 with USD and TrxToken true.
    json array = json::array();
    for (int i = 0; i < merchants; ++i) {
        array.push_back({{"MerID", "MERCHANT-" + std::to_string(100000 + i)},
                         {"Currency", i % 2 == 0 ? "TWD" : "USD"},
                         {"VerifyReqURL", "https://gateway.example.test/payment/verify"},
                         {"OtherReqURL", "https://gateway.example.test/payment/other"},
                         {"TrxToken", i % 3 == 0},
                         {"IsAE", false},
                         {"CVC2", true},
                         {"Installment", "3,6,12"}});
    }
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << internal::configurationFileText(array.dump(), internal::configurationKeyInUse());
    if (!out.flush()) throw std::runtime_error("cannot write " + path().string());
}

MerchantFile::~MerchantFile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

// Each scope ends as soon as its result is extracted, so the file's JSON, the Base64 text and the
// ciphertext are not all held while the merchants are parsed.
std::size_t bareLoad(const std::filesystem::path& path, const Bytes& key) {
    std::string payload;
    {
        json file = json::parse(readFile(path));
        payload = std::move(file.at("Payload").get_ref<std::string&>());
    }
    Bytes plaintext;
    {
        const Bytes ciphertext = decodeBase64(payload);
        // Swapping with an empty string releases the buffer, whereas clear() would keep its
        // capacity through the decryption.
        std::string().swap(payload);
        plaintext = decrypt(ciphertext, key);
    }
    const json merchants = json::parse(plaintext.begin(), plaintext.end());
    return merchants.size();
}

std::size_t bareSimdjsonLoad(const std::filesystem::path& path, const Bytes& key) {
    std::string payload;
    {
        simdjson::ondemand::parser parser;
        const simdjson::padded_string text = simdjson::padded_string::load(path.string());
        simdjson::ondemand::document file = parser.iterate(text);
        payload = std::string_view(file["Payload"].get_string());
    }
    simdjson::padded_string plaintext;
    {
        const Bytes ciphertext = decodeBase64(payload);
        std::string().swap(payload);
        const Bytes decrypted = decrypt(ciphertext, key);
        plaintext =
            simdjson::padded_string(reinterpret_cast<const char*>(decrypted.data()), decrypted.size());
    }
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document merchants = parser.iterate(plaintext);
    std::size_t count = 0;
    std::size_t read = 0;  // every value is taken, as a reader must
    for (simdjson::ondemand::object merchant : merchants.get_array()) {
        for (simdjson::ondemand::field member : merchant) {
            read += std::string_view(member.unescaped_key()).size();
            simdjson::ondemand::value value = member.value();
            if (value.type() == simdjson::ondemand::json_type::boolean) {
                read += bool(value.get_bool()) ? 1 : 0;
            } else {
                read += std::string_view(value.get_string()).size();
            }
        }
        ++count;
    }
    return read > 0 ? count : 0;
}

namespace {

// Takes every value of a JSON text and builds nothing: the file's "Payload" is moved out of the
// parser, and each merchant's keys and values are only touched.
struct TakeEveryValue {
    std::string payload;
    std::size_t depth = 0;
    std::size_t merchants = 0;
    std::size_t read = 0;

    // NOLINTBEGIN(readability-identifier-naming): nlohmann's event names
    bool null() { return true; }
    bool boolean(bool v) {
        read += v ? 1 : 0;
        return true;
    }
    bool number_integer(json::number_integer_t v) {
        read += static_cast<std::size_t>(v);
        return true;
    }
    bool number_unsigned(json::number_unsigned_t v) {
        read += v;
        return true;
    }
    bool number_float(json::number_float_t /*v*/, const json::string_t& /*text*/) { return true; }
    bool string(json::string_t& v) {
        read += v.size();
        if (depth == 1) payload = std::move(v);
        return true;
    }
    bool binary(json::binary_t& /*v*/) { return true; }
    bool key(json::string_t& k) {
        read += k.size();
        return true;
    }
    bool start_object(std::size_t /*elements*/) {
        if (++depth == 2) ++merchants;
        return true;
    }
    bool start_array(std::size_t /*elements*/) {
        ++depth;
        return true;
    }
    bool end_object() {
        --depth;
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/,
                     const nlohmann::detail::exception& /*ex*/) {
        return false;
    }
    // NOLINTEND(readability-identifier-naming)
};

}  // namespace

std::size_t bareSaxLoad(const std::filesystem::path& path, const Bytes& key) {
    std::string payload;
    {
        TakeEveryValue file;
        if (!json::sax_parse(readFile(path), &file)) throw std::runtime_error("the file is not JSON");
        payload = std::move(file.payload);
    }
    Bytes plaintext;
    {
        const Bytes ciphertext = decodeBase64(payload);
        std::string().swap(payload);
        plaintext = decrypt(ciphertext, key);
    }
    TakeEveryValue merchants;
    if (!json::sax_parse(plaintext.begin(), plaintext.end(), &merchants))
        throw std::runtime_error("the plaintext is not JSON");
    return merchants.read > 0 ? merchants.merchants : 0;
}

namespace {

bool postOn(CURL* curl, const std::string& url, const std::string& body, std::string* reply,
            const std::string& authorities) {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    // An empty Expect header stops libcurl from announcing larger bodies with "Expect:
    // 100-continue" and waiting for the server's answer.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer without copying the bytes, so body must stay alive until the
    // transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // A new connection each time, as the SDK opens.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    if (!authorities.empty()) {
        // A bundle alone, no directory: libcurl then keeps the store it parsed in the handle's
        // cache.
        curl_easy_setopt(curl, CURLOPT_CAINFO, authorities.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    // Without it libcurl swaps the SIGPIPE handler around every call, and threads queue on the
    // process's signal lock.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (reply != nullptr) {
        // Callers reuse one string across iterations; it must hold the latest reply only.
        reply->clear();
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    }
    long status = 0;
    const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    // The handle still points at the freed list, so it must be reset or destroyed before another
    // transfer. BareClient::post resets it first and naivePost destroys it on return.
    curl_slist_free_all(headers);
    return ok;
}

}  // namespace

namespace {

std::size_t appendBytes(char* data, std::size_t size, std::size_t count, void* out) {
    auto* bytes = static_cast<Bytes*>(out);
    bytes->insert(bytes->end(), data, data + size * count);
    return size * count;
}

// An easy handle of a loop thread, and what its exchange of the moment owns when the loop does a
// query's work.
struct LoopSlot {
    CURL* curl = nullptr;
    std::string message;
    Bytes reply;
};

// One thread of bareLoop: `calls` exchanges, `slots` at a time, each posting `body`, or with
// `work` a message of its own, its reply read. False when one failed.
bool loopOnOneThread(int slots, int calls, const std::string& url, const std::string& body,
                     const QueryTarget* work) {
    CURLM* multi = curl_multi_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<Veltrane> client = work != nullptr ? std::make_unique<Veltrane>() : nullptr;
    std::vector<LoopSlot> handles(static_cast<std::size_t>(std::min(slots, calls)));
    int started = 0;
    // The baseline's handle is started again as it is; the work's with a message of its own.
    const auto start = [&](CURL* curl, LoopSlot* slot) {
        if (slot != nullptr) {
            VeltraneParams request = work->queryRequest();
            slot->message = client->OrganizeTrxData(request);
            slot->reply.clear();
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, slot->message.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(slot->message.size()));
        }
        curl_multi_add_handle(multi, curl);
        ++started;
    };
    for (LoopSlot& slot : handles) {
        CURL* curl = curl_easy_init();
        slot.curl = curl;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (work != nullptr) {
            curl_easy_setopt(curl, CURLOPT_PRIVATE, &slot);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBytes);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &slot.reply);
        } else {
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
        }
        start(curl, work != nullptr ? &slot : nullptr);
    }
    bool ok = true;
    int done = 0;
    while (done < calls) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int pending = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* curl = message->easy_handle;
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            ok = ok && message->data.result == CURLE_OK && status == 200;
            ++done;
            curl_multi_remove_handle(multi, curl);
            LoopSlot* slot = nullptr;
            if (work != nullptr) {
                char* slotPointer = nullptr;
                curl_easy_getinfo(curl, CURLINFO_PRIVATE, &slotPointer);
                slot = reinterpret_cast<LoopSlot*>(slotPointer);  // NOLINT: what the set-up gave it
                OrderStatusRecord record;
                internal::readReply(*client, slot->reply, internal::statusReplyTable(), record, false);
                ok = ok && record.orderstatus == sandbox::status::kAuthorized;
            }
            if (started < calls) start(curl, slot);
        }
        if (done < calls) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (LoopSlot& slot : handles) curl_easy_cleanup(slot.curl);
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    return ok;
}

std::atomic<double> loopCpuMicros{0};
std::atomic<double> loopWakeUps{0};

// Adds this thread's usage to the loops' total, before it ends.
void countLoopThreadUsage() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto micros = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    loopCpuMicros.fetch_add(micros(usage.ru_utime) + micros(usage.ru_stime));
    loopWakeUps.fetch_add(static_cast<double>(usage.ru_nvcsw));
}

std::chrono::steady_clock::duration loopOnThreads(int threads, int inFlight, int total,
                                                  const std::string& url, const std::string& body,
                                                  const QueryTarget* work) {
    std::latch go(1);
    std::atomic<bool> failed{false};
    std::vector<std::thread> loops;
    for (int t = 0; t < threads; ++t) {
        const int slots = inFlight / threads + (t < inFlight % threads ? 1 : 0);
        const int calls = total / threads + (t < total % threads ? 1 : 0);
        loops.emplace_back([&, slots, calls] {
            pthread_setname_np(pthread_self(), "bare-loop");  // its CPU time told apart from the rest
            go.wait();
            if (!loopOnOneThread(slots, calls, url, body, work)) failed = true;
            countLoopThreadUsage();
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go.count_down();
    for (auto& loop : loops) loop.join();
    const auto took = std::chrono::steady_clock::now() - start;
    if (failed) throw std::runtime_error("an exchange of the bare loop failed");
    return took;
}

}  // namespace

LoopThreadUsage bareLoopThreadUsage() {
    return {loopCpuMicros.load(), loopWakeUps.load()};
}

std::chrono::steady_clock::duration bareLoop(int threads, int inFlight, int total, const std::string& url,
                                             const std::string& body) {
    return loopOnThreads(threads, inFlight, total, url, body, nullptr);
}

std::chrono::steady_clock::duration bareLoopWithQueryWork(int threads, int inFlight, int total,
                                                          const std::string& url, const QueryTarget& target) {
    return loopOnThreads(threads, inFlight, total, url, {}, &target);
}

BareClient::BareClient(std::filesystem::path authorities)
    : handle_(curl_easy_init(), &curl_easy_cleanup), authorities_(authorities.string()) {
    if (!handle_) throw std::runtime_error("curl_easy_init failed");
}

bool BareClient::post(const std::string& url, const std::string& body, std::string* reply) {
    // A reset clears the options but keeps the handle's DNS, TLS session and certificate store
    // caches, which is the advantage this client has over naivePost.
    curl_easy_reset(handle_.get());
    return postOn(handle_.get(), url, body, reply, authorities_);
}

bool naivePost(const std::string& url, const std::string& body, const std::filesystem::path& authorities) {
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    return handle && postOn(handle.get(), url, body, nullptr, authorities.string());
}

QueryTarget::QueryTarget(const std::string& name) : directory_(freshDirectory(name)) {
    query_.storeID = "SANDBOX-TWD";
    query_.orderNo = "BENCH-1";
    query_.amount = "1500";
    query_.currency = "TWD";
    query_.transType = "7";
}

QueryTarget::~QueryTarget() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void QueryTarget::useConfiguration() const {
    Bundle::setMain(directory_);
}

bool QueryTarget::queryWithFreshClient() const {
    Veltrane client;
    return queryWith(client);
}

bool QueryTarget::queryWith(Veltrane& client) const {
    // Working on a copy starts every query from the same fields, whatever the client does to the
    // request it is given.
    VeltraneParams request = query_;
    return client.query(request)->orderstatus == sandbox::status::kAuthorized;
}

std::string QueryTarget::queryMessage() const {
    Veltrane client;
    VeltraneParams request = query_;
    return client.OrganizeTrxData(request);
}

namespace {

// An app's ToolKitConf.json was written long before the app runs; the loader (and the transport's
// trust, for a bundle) knows a file by its identity only once it is a few seconds old.
void letFilesSettle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
}

}  // namespace

QuerySandbox::QuerySandbox(int serverThreads)
    : QueryTarget("sandbox"), previousSink_(console::setSink([](std::string_view) {})) {
    sandbox::Options options;
    options.threads = serverThreads;
    sandbox_ = std::make_unique<sandbox::Sandbox>(options);
    // The file must be in place before the directory is selected and the settling wait begins,
    // since the authorization below already goes through a client that needs it.
    sandbox_->writeConfiguration(directory());
    useConfiguration();
    letFilesSettle();

    // Starting from the query's own fields authorizes the very order number that queryWith later
    // looks up and expects to find authorized.
    VeltraneParams authorization = queryRequest();
    authorization.transType = "1";
    authorization.depositFlag = "0";
    authorization.creditCard = std::string(sandbox::card::kApprove);
    authorization.expiration = "2912";
    if (Veltrane().auth(authorization)->retcode != codes::kSuccess)
        throw std::runtime_error("the sandbox did not authorize");
}

QuerySandbox::~QuerySandbox() {
    // The sandbox goes first, so that nothing it prints while stopping reaches the restored sink.
    sandbox_.reset();
    console::setSink(std::move(previousSink_));
}

// The server is built from the certificate, so the certificate must be declared first; it is then
// also destroyed last.
struct HttpsGateway::Server {
    test::TestCertificate certificate;
    test::LoopbackServer server{certificate};
};

// Every POST to /other gets the same authorized reply, whatever its body, so no order has to be
// placed first. Unlike QuerySandbox, the constructor does not select its directory: the caller
// must call useConfiguration.
HttpsGateway::HttpsGateway() : QueryTarget("https"), server_(std::make_unique<Server>()) {
    const std::string reply = "retCode=00&R05=" + std::string(sandbox::status::kAuthorized);
    server_->server.server().Post("/other", [reply](const httplib::Request&, httplib::Response& response) {
        response.set_content(reply, "text/plain");
    });
    {
        // The test certificate is appended to the system's authorities, so a client given this
        // bundle parses a full-sized store and still accepts the loopback server. Where the system
        // file is absent, readFile throws.
        std::ofstream bundle(this->bundle(), std::ios::binary);
        bundle << readFile("/etc/ssl/certs/ca-certificates.crt")
               << readFile(server_->certificate.certificate());
        if (!bundle.flush()) throw std::runtime_error("cannot write the bundle");
    }
    const json merchants = json::array({{{"MerID", queryRequest().storeID},
                                         {"Currency", queryRequest().currency},
                                         {"VerifyReqURL", url()},
                                         {"OtherReqURL", url()},
                                         {"TrxToken", true},
                                         {"IsAE", false},
                                         {"CVC2", true},
                                         {"Installment", ""}}});
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // wait starts.
    std::ofstream(directory() / "ToolKitConf.json", std::ios::binary)
        << internal::configurationFileText(merchants.dump(), internal::configurationKeyInUse());
    letFilesSettle();
}

HttpsGateway::~HttpsGateway() {
    server_.reset();
}

std::string HttpsGateway::url() const {
    return server_->server.url("/other");
}

}  // namespace veltrane::bench
