// A session manager that ends the session at once, as one does when the user logs out: it
// speaks XSMP, writes its address (for SESSION_MANAGER) as the first line of its standard output,
// and when a line comes on its standard input (the user logs out) sends every registered client
// "save yourself" for a shutdown. Once a client has saved it writes "saved"; the session then ends the client
// with SIGTERM (the test sends it), as sessions mostly do, rather than with XSMP's "die". It ends when its
// last client has gone.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

int clients = 0;
bool anyClient = false;
std::vector<SmsConn> registered;

Status registerClient(SmsConn connection, SmPointer, char*) {
    char* id = SmsGenerateClientID(connection);
    Status status = SmsRegisterClientReply(connection, id);
    std::free(id);
    registered.push_back(connection);
    return status;
}

void saveDone(SmsConn, SmPointer, Bool) {
    std::printf("saved\n");
    std::fflush(stdout);
}

void closeConnection(SmsConn connection, SmPointer, int count, char** reasons) {
    IceConn ice = SmsGetIceConnection(connection);
    SmFreeReasons(count, reasons);
    std::erase(registered, connection);
    SmsCleanUp(connection);
    IceSetShutdownNegotiation(ice, False);
    IceCloseConnection(ice);
    --clients;
}

void interactRequest(SmsConn connection, SmPointer, int) {
    SmsInteract(connection);
}
void interactDone(SmsConn, SmPointer, Bool) {}
void saveRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}
void phase2Request(SmsConn connection, SmPointer) {
    SmsSaveYourselfPhase2(connection);
}
void setProperties(SmsConn, SmPointer, int count, SmProp** properties) {
    for (int i = 0; i < count; ++i)
        SmFreeProperty(properties[i]);
    std::free(properties);
}
void deleteProperties(SmsConn, SmPointer, int count, char** names) {
    for (int i = 0; i < count; ++i)
        std::free(names[i]);
    std::free(names);
}
void getProperties(SmsConn connection, SmPointer) {
    SmsReturnProperties(connection, 0, nullptr);
}

Status newClient(SmsConn, SmPointer, unsigned long* mask, SmsCallbacks* callbacks, char**) {
    ++clients;
    anyClient = true;
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
            SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
            SmsGetPropertiesProcMask;
    callbacks->register_client.callback = registerClient;
    callbacks->interact_request.callback = interactRequest;
    callbacks->interact_done.callback = interactDone;
    callbacks->save_yourself_request.callback = saveRequest;
    callbacks->save_yourself_phase2_request.callback = phase2Request;
    callbacks->save_yourself_done.callback = saveDone;
    callbacks->close_connection.callback = closeConnection;
    callbacks->set_properties.callback = setProperties;
    callbacks->delete_properties.callback = deleteProperties;
    callbacks->get_properties.callback = getProperties;
    return 1;
}

// Anyone may connect: the test's own machine, in a network of its own.
Bool allowAll(char*) {
    return True;
}

} // namespace

int main() {
    char error[256] = {};
    if (!SmsInitialize("mscan-test", "1.0", newClient, nullptr, allowAll, sizeof error, error)) {
        std::fprintf(stderr, "SmsInitialize: %s\n", error);
        return 1;
    }
    int count = 0;
    IceListenObj* listeners = nullptr;
    if (!IceListenForConnections(&count, &listeners, sizeof error, error)) {
        std::fprintf(stderr, "IceListenForConnections: %s\n", error);
        return 1;
    }
    for (int i = 0; i < count; ++i)
        IceSetHostBasedAuthProc(listeners[i], allowAll);
    char* ids = IceComposeNetworkIdList(count, listeners);
    std::printf("%s\n", ids);
    std::fflush(stdout);
    std::free(ids);

    std::vector<IceConn> connections;
    while (!anyClient || clients > 0) {
        std::vector<pollfd> fds;
        fds.push_back({STDIN_FILENO, POLLIN, 0});
        for (int i = 0; i < count; ++i)
            fds.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
        for (auto* c : connections)
            fds.push_back({IceConnectionNumber(c), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) {
            char line[64];
            if (::read(STDIN_FILENO, line, sizeof line) <= 0) return 0; // the test has gone
            for (auto* client : registered)
                SmsSaveYourself(client, SmSaveBoth, True, SmInteractStyleNone, False);
        }
        fds.erase(fds.begin());
        const std::size_t polled = connections.size();
        for (int i = 0; i < count; ++i) {
            if (!fds[static_cast<std::size_t>(i)].revents) continue;
            IceAcceptStatus status;
            if (IceConn c = IceAcceptConnection(listeners[i], &status)) connections.push_back(c);
        }
        // A connection that fails or closes is only forgotten: the process ends soon after.
        std::vector<IceConn> open;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            bool ready = i < polled && fds[static_cast<std::size_t>(count) + i].revents != 0;
            if (!ready || IceProcessMessages(connections[i], nullptr, nullptr) == IceProcessMessagesSuccess)
                open.push_back(connections[i]);
        }
        connections.swap(open);
    }
    return 0;
}
