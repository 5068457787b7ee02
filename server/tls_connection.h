#pragma once
// A Connection carrying TLS over a TCP socket of the "server" queue, with OpenSSL working directly
// on the non-blocking socket. The handshake comes first; a connection whose handshake fails is
// closed quietly (it never was a request). Ending the outgoing stream sends TLS close_notify and
// then shuts the socket's write side.

#include "server/tcp_connection.h"
#include "server/tls_identity.h"

#include <memory>
#include <openssl/ssl.h>
#include <string>

namespace mscan {

// The server side of TLS: the identity's key and chain, TLS 1.2 at least, no client certificate.
// Nothing, with the reason in `error`, when the identity cannot be used.
std::shared_ptr<SSL_CTX> makeServerContext(const TlsIdentity& identity, std::string& error);

class TlsConnection final : public TcpConnection {
public:
    // Takes over an accepted socket; the handshake begins with start(). Runs on the queue.
    static std::shared_ptr<TlsConnection> adopt(std::shared_ptr<ServiceQueue::Core> core,
                                                asio::ip::tcp::socket socket,
                                                const std::shared_ptr<SSL_CTX>& context);
    ~TlsConnection() override;

    // Runs the handshake on the queue; `ready` runs there once it has succeeded.
    void start(std::function<void(std::shared_ptr<Connection>)> ready);

protected:
    Step readSome(char* buffer, std::size_t size) override;
    Step writeSome(const char* data, std::size_t size) override;
    Step finishSending() override;

private:
    TlsConnection(std::shared_ptr<ServiceQueue::Core> core, asio::ip::tcp::socket socket, SSL* ssl);
    void handshake(std::function<void(std::shared_ptr<Connection>)> ready);
    // Maps the result of an SSL call; `ended` covers the peer's close_notify and a bare TCP close.
    Step stepOf(int result, std::size_t bytes);

    SSL* ssl_;
};

} // namespace mscan
