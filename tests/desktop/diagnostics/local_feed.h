#pragma once

// A version-file server of the test's own on 127.0.0.1.

#include <QApplication>
#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

namespace keldrin::test {

// One application object for the executable: the update dialog needs widgets.
inline void checkerApp() {
  static int argc = 1;
  static char name[] = "keldrin_tests_desktop_diagnostics";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!QCoreApplication::instance()) new QApplication(argc, argv);
}

inline QByteArray httpReply(const QByteArray& status, const QByteArray& body, const QByteArray& extra = {}) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// One listening socket; each request is answered by `answer`, given the
// socket, once its header has arrived.
class LocalFeed : public QObject {
 public:
  std::function<void(QTcpSocket*)> answer;
  std::vector<QByteArray> requests;
  bool closedEarly = false;  // the client went away before a dripped answer was all sent
  int dripLeft = 0;          // chunks of a dripped answer still to be queued

  LocalFeed() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
          *buffer += socket->readAll();
          if (!buffer->contains("\r\n\r\n")) return;
          requests.push_back(*buffer);
          buffer->clear();
          if (answer) answer(socket);
        });
        // A dripped answer queues its next chunk only once the last has gone.
        QObject::connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
          if (dripLeft <= 0 || socket->bytesToWrite() > 0) return;
          const QByteArray chunk(64 * 1024, 'x');
          socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
          if (--dripLeft == 0) socket->write("0\r\n\r\n");
        });
        QObject::connect(socket, &QTcpSocket::errorOccurred, this, [this] {
          if (dripLeft > 0) closedEarly = true;
        });
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
          if (dripLeft > 0) closedEarly = true;
          socket->deleteLater();
        });
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  QUrl url(const char* path = "/latest.json") const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(QLatin1String(path)));
  }

 private:
  QTcpServer server_;
};

}  // namespace keldrin::test
