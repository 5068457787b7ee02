/*
 * Puts TLS between the TCP machinery and the socket. makeServerContext prepares the shared
 * settings from an identity; a connection made by adopt owns an SSL whose BIO sends and receives
 * on the base class's descriptor. start drives the handshake, and once ready has the connection,
 * the base class's loops run it through the three overridden steps. stepOf turns the result of an
 * SSL call into a Step, which is why the error queue is cleared before such a call: a leftover
 * error would be taken for its own.
 */
#include "server/tls_connection.h"

#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <sys/socket.h>

namespace mscan {

namespace {

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer has gone;
// this one sends with MSG_NOSIGNAL and otherwise does the same.
int bioWrite(BIO* bio, const char* data, int size) {
    // A flag left from an earlier call would make a real failure look like one to retry: OpenSSL
    // goes by these flags, not by errno, when it reports WANT_READ or WANT_WRITE.
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<std::size_t>(size),
                           MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

int bioRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n =
            ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<std::size_t>(size), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
}

int bioPuts(BIO* bio, const char* text) {
    return bioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long bioCtrl(BIO* bio, int command, long number, void* pointer) {
    switch (command) {
    case BIO_C_SET_FD:
        // The descriptor itself is kept in the data pointer, so there is nothing to allocate.
        // Freeing the BIO does not close it; the asio socket does.
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(*static_cast<int*>(pointer))));
        BIO_set_init(bio, 1);
        return 1;
    case BIO_C_GET_FD: {
        if (!BIO_get_init(bio)) return -1;
        int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
        if (pointer) *static_cast<int*>(pointer) = fd;
        return fd;
    }
    case BIO_CTRL_FLUSH:
        // Nothing is buffered here, but the answer must be 1: the handshake flushes, and takes 0
        // for a failure.
        return 1;
    default:
        (void)number;
        return 0;
    }
}

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "mscan socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_puts(m, bioPuts);
        BIO_meth_set_ctrl(m, bioCtrl);
        return m;
    }();
    return method;
}

std::string lastTlsError() {
    // Takes the oldest error of the queue; the rest are dropped so that they do not colour the
    // next call.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "TLS error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

} // namespace

// TLS 1.2 suites: forward secret (ECDHE) and authenticated encryption (AES-GCM, ChaCha20-Poly1305)
// only; no CBC, no static RSA. TLS 1.3 offers only such suites anyway, as OpenSSL sets them.
constexpr const char* tls12Suites = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::shared_ptr<SSL_CTX> makeServerContext(const TlsIdentity& identity, std::string& error) {
    ERR_clear_error();
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) {
        error = lastTlsError();
        return nullptr;
    }
    if (!identity.key || identity.chain.empty() || !identity.chain.front()) {
        error = "no TLS identity";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(context.get(), tls12Suites) != 1) {
        error = lastTlsError();
        return nullptr;
    }
    SSL_CTX_set_options(context.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    // The chain is exactly the identity's: no certificates looked up from any store.
    SSL_CTX_set_mode(context.get(), SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate(context.get(), identity.chain.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), identity.key.get()) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        error = lastTlsError();
        return nullptr;
    }
    // From 1, as the certificate at 0 is already set: a chain of three adds 1 and 2. add1 takes
    // its own reference, so the identity keeps its own.
    for (std::size_t i = 1; i < identity.chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(context.get(), identity.chain[i].get()) != 1) {
            error = lastTlsError();
            return nullptr;
        }
    }
    return context;
}

std::shared_ptr<TlsConnection> TlsConnection::adopt(std::shared_ptr<ServiceQueue::Core> core,
                                                    asio::ip::tcp::socket socket,
                                                    const std::shared_ptr<SSL_CTX>& context) {
    SSL* ssl = SSL_new(context.get());
    // The socket has not been moved yet, so it closes with the parameter; the caller must expect
    // null.
    if (!ssl) return nullptr;
    std::shared_ptr<TlsConnection> connection(new TlsConnection(core, std::move(socket), ssl));
    // Accepted while the queue ends: closed at once, so that nothing of it stays pending.
    if (!core->add(connection)) connection->closeNow();
    return connection;
}

TlsConnection::TlsConnection(std::shared_ptr<ServiceQueue::Core> core, asio::ip::tcp::socket socket, SSL* ssl)
    : TcpConnection(std::move(core), std::move(socket)), ssl_(ssl) {
    BIO* bio = BIO_new(socketMethod());
    int fd = nativeHandle();
    BIO_ctrl(bio, BIO_C_SET_FD, 0, &fd);
    // The same BIO for both directions counts as one reference, which passes to the SSL; it must
    // not be freed here.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
}

TlsConnection::~TlsConnection() {
    SSL_free(ssl_);
}

void TlsConnection::start(std::function<void(std::shared_ptr<Connection>)> ready) {
    // The first step runs in the caller, not posted, so start belongs on the queue. On a closed
    // connection ready is dropped uncalled.
    if (!closed()) handshake(std::move(ready));
}

void TlsConnection::handshake(std::function<void(std::shared_ptr<Connection>)> ready) {
    ERR_clear_error();
    // Goes as far as the bytes at hand allow; after a wait the same call continues from there,
    // with ready moved along to the next round.
    Step step = stepOf(SSL_do_handshake(ssl_), 0);
    switch (step.status) {
    case Step::Status::done:
        ready(shared_from_this());
        return;
    case Step::Status::wantRead:
    case Step::Status::wantWrite:
        waitFor(step.status, [self = std::static_pointer_cast<TlsConnection>(shared_from_this()),
                              ready = std::move(ready)](bool ok) mutable {
            if (ok && !self->closed())
                self->handshake(std::move(ready));
            else
                self->closeNow();
        });
        return;
    case Step::Status::ended:
    case Step::Status::failed:
        closeNow();
        return; // no request: nothing to answer, nothing to log
    }
}

TcpConnection::Step TlsConnection::stepOf(int result, std::size_t bytes) {
    if (result > 0) return {Step::Status::done, bytes, {}};
    // Looks at the thread's error queue as well as the result, so no other OpenSSL call may come
    // in between. The wanted direction need not be that of the call: a read may have to write
    // first, and the base class waits for whichever is named.
    int error = SSL_get_error(ssl_, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return {Step::Status::wantRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
        return {Step::Status::wantWrite, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
        return {Step::Status::ended, 0, {}};
    case SSL_ERROR_SYSCALL: {
        // Saved at once, as later calls may change it. The three transport steps set errno to 0
        // beforehand, so a 0 here with an empty error queue means the stream ended without a
        // reported error.
        int saved = errno;
        if (ERR_peek_error() == 0 && saved == 0) return {Step::Status::ended, 0, {}};
        std::string text = ERR_peek_error() ? lastTlsError() : std::strerror(saved);
        return {Step::Status::failed, 0, text};
    }
    case SSL_ERROR_SSL:
        // A peer that closes TCP without close_notify has ended its stream as far as we care.
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            return {Step::Status::ended, 0, {}};
        }
        return {Step::Status::failed, 0, lastTlsError()};
    default:
        return {Step::Status::failed, 0, lastTlsError()};
    }
}

// OpenSSL may hold decrypted bytes for which the socket signals nothing; readMore tries a read
// before it waits, so they are found.
TcpConnection::Step TlsConnection::readSome(char* buffer, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    std::size_t read = 0;
    int result = SSL_read_ex(ssl_, buffer, size, &read);
    return stepOf(result, read);
}

TcpConnection::Step TlsConnection::writeSome(const char* data, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    // Partial writes are on, so 40000 bytes may go as 16384, 16384 and 7232, a TLS record at a
    // time. After a wait OpenSSL expects the same data again; writeMore meets this by leaving
    // bytes and written alone until a step is done.
    int result = SSL_write_ex(ssl_, data, size, &written);
    return stepOf(result, written);
}

TcpConnection::Step TlsConnection::finishSending() {
    ERR_clear_error();
    errno = 0;
    int result = SSL_shutdown(ssl_);
    // Zero is success here: our close_notify went out and the peer's has not come. If a negative
    // result asks for a wait, writeMore calls finishSending again afterwards.
    if (result < 0) return stepOf(result, 0);
    // Our close_notify is out (the peer's, if any, is left to the next receive); the socket's
    // write side ends after it, so a peer that reads to the end sees the stream end there.
    return TcpConnection::finishSending();
}

} // namespace mscan
