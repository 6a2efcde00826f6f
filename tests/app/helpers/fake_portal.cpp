#include "helpers/fake_portal.h"

#include "imaging/png_writer.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QTimer>
#include <QUrl>

#include <stdexcept>
#include <vector>

namespace ocrdesk::test {

PrivateBus::PrivateBus() {
  QFile config(dir_.filePath(QStringLiteral("bus.conf")));
  if (!config.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the bus configuration");
  config.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                   "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                   .arg(dir_.path())
                   .toUtf8());
  // Closing flushes the text to disk before the daemon reads it.
  config.close();
  daemon_.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                 QStringLiteral("--print-address=1")});
  if (!daemon_.waitForStarted(5000)) throw std::runtime_error("cannot start dbus-daemon");
  // Output may arrive in pieces, so this waits for a whole line. It gives up when 5 seconds pass
  // without output or the daemon ends; with nothing read, the address is empty and the constructor
  // throws.
  while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
  }
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  if (address_.isEmpty()) throw std::runtime_error("dbus-daemon gave no address");
}

PrivateBus::~PrivateBus() {
  daemon_.terminate();
  daemon_.waitForFinished(5000);
}

QDBusConnection PrivateBus::Connect(const QString& name) const {
  // Qt hands back an existing connection of the same name whatever address is asked for, so one
  // left from an earlier bus has to be dropped first.
  QDBusConnection::disconnectFromBus(name);
  return QDBusConnection::connectToBus(address_, name);
}

FakePortal::FakePortal(const PrivateBus& bus, PortalAnswer answer, QImage picture, bool with_screenshot)
    : bus_(bus.Connect(QStringLiteral("ocrdesk-fake-portal"))), answer_(answer), picture_(std::move(picture)) {
  thread_.start();
  moveToThread(&thread_);
  const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
  if (with_screenshot) {
    // Properties are exported too, so that a client can read the interface's version.
    bus_.registerObject(path, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties);
  } else {
    // The desktop path still exists and answers, but only with the Request interface, so a
    // Screenshot call finds no such method.
    auto* other = new FakeRequest(*this, path);
    other->moveToThread(&thread_);
    request_.reset(other);
    bus_.registerObject(path, other, QDBusConnection::ExportAllSlots);
  }
  bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

FakePortal::~FakePortal() {
  bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
  QDBusConnection::disconnectFromBus(bus_.name());
  thread_.quit();
  thread_.wait();
  // The request object lives on thread_, so it is deleted only after that thread has stopped.
  request_.reset();
}

QDBusObjectPath FakePortal::Screenshot(const QString&, const QVariantMap& options) {
  const QString token = options.value(QStringLiteral("handle_token")).toString();
  // A caller named ":1.42" becomes "1_42", giving a path that ends in request/1_42/ and the token.
  // A client can thus work out the path and listen there before it calls.
  QString sender = message().service().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                     .arg(sender, answer_ == PortalAnswer::PictureElsewhere ? QStringLiteral("portal_own") : token);
  {
    QMutexLocker lock(&mutex_);
    ++calls_;
    last_token_ = token;
    // A missing option is recorded as true, whereas the answers below treat it as false. A test
    // that expects false therefore passes only if the caller sent it.
    last_interactive_ = options.value(QStringLiteral("interactive"), true).toBool();
  }
  auto* request = new FakeRequest(*this, path);
  // The object's name holds the path it was registered under. It is taken off the bus before the
  // reset deletes it, so one request exists at a time.
  if (request_) bus_.unregisterObject(request_->objectName());
  request->setObjectName(path);
  request_.reset(request);
  bus_.registerObject(path, request, QDBusConnection::ExportAllSlots);
  switch (answer_) {
  case PortalAnswer::PictureAtOnce:
    // Sent from inside the slot, so the signal leaves before the reply that carries the path.
    Respond(path, 0);
    break;
  case PortalAnswer::Picture:
  case PortalAnswer::PictureElsewhere:
    // The delay lets this slot return and its reply go out first. With this object as context, the
    // answer runs on its thread.
    QTimer::singleShot(20, this, [this, path] { Respond(path, 0); });
    break;
  case PortalAnswer::Cancelled:
    QTimer::singleShot(20, this, [this, path] { Respond(path, 1); });
    break;
  case PortalAnswer::Failed:
    QTimer::singleShot(20, this, [this, path] { Respond(path, 2); });
    break;
  case PortalAnswer::RefusedUnlessInteractive: {
    // An interactive call gets 0 and with it the picture; a call without a dialog gets 2.
    const uint code = options.value(QStringLiteral("interactive"), false).toBool() ? 0 : 2;
    QTimer::singleShot(20, this, [this, path, code] { Respond(path, code); });
    break;
  }
  case PortalAnswer::RefusedThenCancelled: {
    const uint code = options.value(QStringLiteral("interactive"), false).toBool() ? 1 : 2;
    QTimer::singleShot(20, this, [this, path, code] { Respond(path, code); });
    break;
  }
  case PortalAnswer::Never:
    break;
  case PortalAnswer::LeavesTheBus:
    // The call itself is still answered; the name vanishes afterwards, while the caller waits for
    // a Response.
    QTimer::singleShot(20, this, [this] { bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop")); });
    break;
  }
  return QDBusObjectPath(path);
}

void FakePortal::Respond(const QString& path, uint code) {
  QVariantMap results;
  if (code == 0) {
    // Calls() takes the mutex itself and the mutex is not recursive, so it must come before the
    // lock below. The count gives each call its own file, such as screenshot-2.png for the second.
    const QString file = files_.filePath(QStringLiteral("screenshot-%1.png").arg(Calls()));
    const QImage rgb = picture_.convertToFormat(QImage::Format_RGB888);
    std::vector<std::uint8_t> png;
    WritePng(static_cast<std::uint32_t>(rgb.width()), static_cast<std::uint32_t>(rgb.height()), rgb.constBits(),
             static_cast<std::size_t>(rgb.bytesPerLine()), png);
    QFile out(file);
    if (out.open(QIODevice::WriteOnly)) out.write(reinterpret_cast<const char*>(png.data()), static_cast<qint64>(png.size()));
    out.close();
    results.insert(QStringLiteral("uri"), QUrl::fromLocalFile(file).toString());
    QMutexLocker lock(&mutex_);
    // Set before the signal is sent, so a client that has the answer can already rely on
    // PictureFile().
    picture_file_ = file;
  }
  QDBusMessage signal =
      QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
  // For any code but 0 the results are an empty map, without a uri.
  signal << code << results;
  bus_.send(signal);
}

void FakeRequest::Close() {
  portal_.RecordClose(path_);
}

void FakePortal::RecordClose(const QString& path) {
  QMutexLocker lock(&mutex_);
  closed_ << path;
}

QString FakePortal::PictureFile() const {
  QMutexLocker lock(&mutex_);
  return picture_file_;
}
int FakePortal::Calls() const {
  QMutexLocker lock(&mutex_);
  return calls_;
}
QStringList FakePortal::ClosedRequests() const {
  QMutexLocker lock(&mutex_);
  return closed_;
}
QString FakePortal::LastToken() const {
  QMutexLocker lock(&mutex_);
  return last_token_;
}
bool FakePortal::LastInteractive() const {
  QMutexLocker lock(&mutex_);
  return last_interactive_;
}

} // namespace ocrdesk::test
