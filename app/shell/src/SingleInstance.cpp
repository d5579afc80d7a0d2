#include "quillora/shell/SingleInstance.h"

#include <QPointer>

#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/Paths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>
#include <sys/socket.h>
#include <unistd.h>

namespace quillora::shell {
namespace {

const platform::Logger& log() {
    static const platform::Logger logger("com.quillora", "app");
    return logger;
}

bool sameUser(qintptr descriptor) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == ::getuid();
}

QByteArray readLine(QLocalSocket& socket, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!socket.canReadLine() && timer.elapsed() < milliseconds && socket.state() == QLocalSocket::ConnectedState)
        socket.waitForReadyRead(50);
    return socket.canReadLine() ? socket.readLine().trimmed() : QByteArray();
}

} // namespace

SingleInstance::SingleInstance(QString version, QObject* parent) : QObject(parent), version_(std::move(version)) {}

void SingleInstance::release() {
    if (!server_) return;
    server_->close();
    server_.reset();
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

QString SingleInstance::socketPath() {
    return QString::fromStdString((platform::privateTemporaryFolder() / "instance.sock").string());
}

SingleInstance::Outcome SingleInstance::claim() {
    try {
        platform::createPrivateDirectory(platform::privateTemporaryFolder());
    } catch (const platform::FileWriteError&) {
    }
    for (int round = 0; round < 2; ++round) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (!socket.waitForConnected(1000)) break;
        if (!sameUser(socket.socketDescriptor())) break;
        QByteArray request = "hello " + version_.toUtf8() + "\n";
        socket.write(request);
        socket.flush();
        QByteArray answer = readLine(socket, 3000);
        if (answer.startsWith("version ")) {
            const bool same = answer.mid(8) == version_.toUtf8();
            socket.write(same ? "reopen\n" : "quit\n");
            socket.flush();
            QByteArray result = readLine(socket, 5000);
            if (same) {
                log().info("instance_handoff action=reopen");
                return Outcome::handedToRunningCopy;
            }
            if (result != "ok") {
                log().info("instance_handoff action=quit refused");
                return Outcome::runningCopyRefused;
            }
            // Wait for the older copy to go away, then take its place.
            socket.waitForDisconnected(10000);
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < 10000) {
                QLocalSocket probe;
                probe.connectToServer(socketPath());
                if (!probe.waitForConnected(200)) break;
                probe.disconnectFromServer();
                QThread::msleep(100);
            }
            continue;
        }
        break;
    }
    // Without a socket this copy still runs; later launches then simply start a second copy.
    listen();
    return Outcome::primary;
}

SingleInstance::PairingRequest SingleInstance::requestPairingURL(QString& url) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(1000) || !sameUser(socket.socketDescriptor())) return PairingRequest::noRunningCopy;
    socket.write("pair-ipad\n");
    socket.flush();
    // The running copy answers within its own 20 s limit (a celebration under way is waited out);
    // a little more covers the hop.
    const QByteArray answer = readLine(socket, 22000);
    if (!answer.startsWith("url ")) return PairingRequest::noSheet;
    url = QString::fromUtf8(answer.mid(4));
    return PairingRequest::answered;
}

bool SingleInstance::requestUpdateCheck() {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(1000) || !sameUser(socket.socketDescriptor())) return false;
    socket.write("check-for-updates\n");
    socket.flush();
    return readLine(socket, 5000) == "ok";
}

bool SingleInstance::listen() {
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by a copy that died is stale: nobody answered above.
    QLocalServer::removeServer(socketPath());
    if (!server_->listen(socketPath())) {
        log().error("instance_listen_failed");
        return false;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::handleConnection);
    return true;
}

void SingleInstance::handleConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!sameUser(socket->socketDescriptor())) {
            log().error("instance_message_refused reason=other_user");
            socket->disconnectFromServer();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) {
                const QByteArray line = socket->readLine().trimmed();
                if (line.startsWith("hello ")) {
                    socket->write("version " + version_.toUtf8() + "\n");
                } else if (line == "reopen") {
                    socket->write("ok\n");
                    if (onReopen) onReopen();
                } else if (line == "pair-ipad") {
                    QPointer<QLocalSocket> client(socket);
                    auto reply = [client](std::optional<QString> url) {
                        if (!client) return;
                        client->write(url ? "url " + url->toUtf8() + "\n" : QByteArray("none\n"));
                        client->flush();
                    };
                    if (onPairIPad) onPairIPad(reply);
                    else reply(std::nullopt);
                } else if (line == "check-for-updates") {
                    socket->write("ok\n");
                    if (onCheckForUpdates) onCheckForUpdates();
                } else if (line == "quit") {
                    const bool allowed = !mayQuitForNewerCopy || mayQuitForNewerCopy();
                    socket->write(allowed ? "ok\n" : "refused\n");
                    socket->flush();
                    if (allowed && onQuitRequested) onQuitRequested();
                }
                socket->flush();
            }
        });
    }
}

} // namespace quillora::shell
