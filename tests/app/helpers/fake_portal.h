#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace ocrdesk::test {

// A D-Bus daemon of the test's own, with no services to start, so that nothing of the machine's
// session answers on it.
class PrivateBus {
public:
  PrivateBus();
  ~PrivateBus();
  // A new connection to the bus under this connection name.
  QDBusConnection Connect(const QString& name) const;
  const QString& Address() const { return address_; }

private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
};

// How the stand-in portal answers a Screenshot call.
enum class PortalAnswer {
  Picture,          // Response 0 with the uri of a PNG of the given picture, once the call has returned
  PictureAtOnce,    // the same, sent before the call's reply
  PictureElsewhere, // the same, on a request path of the portal's own choice (token ignored)
  Cancelled,        // Response 1
  Failed,           // Response 2
  // Response 2 at once to a call without a dialog, as for a "no" the portal has stored; the picture to
  // an interactive call, as when the user takes it in the desktop's dialog
  RefusedUnlessInteractive,
  // Response 2 to a call without a dialog, and 1 to an interactive call, as when the user, having
  // refused, also cancels the desktop's dialog
  RefusedThenCancelled,
  Never,            // no Response; Request.Close is recorded
  LeavesTheBus,     // no Response; the portal gives up its name on the bus
};

class FakePortal;

// The request object, where the program's Request.Close arrives.
class FakeRequest : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public:
  FakeRequest(FakePortal& portal, QString path) : portal_(portal), path_(std::move(path)) {}
public slots:
  void Close();

private:
  FakePortal& portal_;
  QString path_;
};

// The desktop portal's Screenshot interface, served from a thread of its own (the program waits for
// the portal in a blocking call on the main thread).
class FakePortal : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Screenshot")
  Q_PROPERTY(uint version READ version)

public:
  // with_screenshot false: the portal runs but offers no Screenshot interface.
  FakePortal(const PrivateBus& bus, PortalAnswer answer, QImage picture, bool with_screenshot = true);
  ~FakePortal() override;

  uint version() const { return 2; }
  // The picture file that the last answer named.
  QString PictureFile() const;
  int Calls() const;
  QStringList ClosedRequests() const;
  // The handle_token and interactive options of the last call.
  QString LastToken() const;
  bool LastInteractive() const;

public slots:
  QDBusObjectPath Screenshot(const QString& parent_window, const QVariantMap& options);

private:
  friend class FakeRequest;
  void Respond(const QString& path, uint code);
  void RecordClose(const QString& path);

  QDBusConnection bus_;
  PortalAnswer answer_;
  QImage picture_;
  QTemporaryDir files_;
  QThread thread_;
  mutable QMutex mutex_;
  QString picture_file_;
  QString last_token_;
  bool last_interactive_ = true;
  int calls_ = 0;
  QStringList closed_;
  std::unique_ptr<QObject> request_;
};

} // namespace ocrdesk::test
