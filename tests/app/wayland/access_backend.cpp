// A stand-in for the desktop's permission dialogs: the portal offers its Screenshot interface only when
// some backend implements Access, and the headless test desktop has none. Every question is answered
// "allow" at once.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QVariantMap>

#include <cstdio>

class Access : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.Access")

public slots:
  uint AccessDialog(const QDBusObjectPath& /*handle*/, const QString& /*app_id*/, const QString& /*parent*/,
                    const QString& /*title*/, const QString& /*subtitle*/, const QString& /*body*/,
                    const QVariantMap& /*options*/, QVariantMap& results) {
    results.clear();
    return 0;
  }
};

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QString name = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("org.freedesktop.impl.portal.desktop.ocrdesktest");
  QDBusConnection bus = QDBusConnection::sessionBus();
  Access access;
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &access,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService(name)) {
    std::fprintf(stderr, "access_backend: cannot serve %s on the session bus\n", qPrintable(name));
    return 1;
  }
  return application.exec();
}

#include "access_backend.moc"
