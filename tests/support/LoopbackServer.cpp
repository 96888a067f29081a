#include "support/LoopbackServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace veltrane::test {
namespace {

// Frees an OpenSSL object on scope exit, also when require throws. Don't copy one: both copies
// would free the same pointer.
template <class T, void (*Free)(T*)>
struct Owned {
    T* value;
    ~Owned() { Free(value); }
};

void require(bool done, const char* what) {
    if (!done) throw std::runtime_error(std::string("test certificate: cannot ") + what);
}

void writePem(const std::filesystem::path& path, const auto& write) {
    FILE* file = std::fopen(path.c_str(), "w");
    require(file != nullptr, "open a PEM file");
    // The PEM writers return 1 on success. The result is kept until the file is closed, so a
    // failed write doesn't leak the handle.
    const bool written = write(file) == 1;
    std::fclose(file);
    require(written, "write a PEM file");
}

}  // namespace

TestCertificate::TestCertificate()
    : certificate_(directory_.path() / "certificate.pem"), key_(directory_.path() / "key.pem") {
    const Owned<EVP_PKEY, EVP_PKEY_free> key{EVP_EC_gen("P-256")};
    require(key.value != nullptr, "make a key");
    const Owned<X509, X509_free> certificate{X509_new()};
    X509* x = certificate.value;
    // Version numbers count from zero: 2 means X.509 v3, which extensions need.
    require(x != nullptr && X509_set_version(x, 2) == 1, "make a certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer equals subject, and the key below signs itself in, so the certificate is its own
    // authority.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key.value);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
    // Clients match an IP address in the URL against the alternative names; CA:TRUE marks the
    // certificate as an authority.
    for (const auto& [extension, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                           std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        const Owned<X509_EXTENSION, X509_EXTENSION_free> made{
            X509V3_EXT_conf_nid(nullptr, &context, extension, value)};
        require(made.value != nullptr && X509_add_ext(x, made.value, -1) == 1, "add an extension");
    }
    // Signed last, since the signature covers all fields set above. X509_sign returns the
    // signature's length, hence the test for more than 0.
    require(X509_sign(x, key.value, EVP_sha256()) > 0, "sign the certificate");
    writePem(certificate_, [&](FILE* file) { return PEM_write_X509(file, x); });
    writePem(key_, [&](FILE* file) {
        return PEM_write_PrivateKey(file, key.value, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

LoopbackServer::LoopbackServer(std::string host)
    : server_(std::make_unique<httplib::Server>()), scheme_("http"), host_(std::move(host)) {
    start();
}

LoopbackServer::LoopbackServer(const TestCertificate& certificate)
    : server_(
          std::make_unique<httplib::SSLServer>(certificate.certificate().c_str(), certificate.key().c_str())),
      scheme_("https") {
    require(server_->is_valid(), "start an https server with it");
    start();
}

void LoopbackServer::start() {
    // A reply written in two pieces would wait for the client's delayed acknowledgement (40 ms).
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket listens from bind_to_any_port on, so early connections wait in its backlog.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
    {
        // Set under the lock, so a waiter between testing the flag and going to sleep can't miss
        // the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    released_.notify_all();
    server_->stop();
    thread_.join();
}

std::string LoopbackServer::url(std::string_view path) const {
    return scheme_ + "://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

// Returns true as soon as destruction begins, or at once if it already has; false when atMost
// passes first.
bool LoopbackServer::waitForRelease(std::chrono::milliseconds atMost) {
    std::unique_lock lock(mutex_);
    return released_.wait_for(lock, atMost, [this] { return stopping_; });
}

int refusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname reports it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot find a free port");
    }
    close(fd);  // bound but never listened on: connections to it are refused
    return ntohs(address.sin_port);
}

}  // namespace veltrane::test
