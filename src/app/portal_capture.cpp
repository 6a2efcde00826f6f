#include "portal_capture.h"

#include "file_bytes.h"
#include "imaging/png_reader.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <cmath>
#include <cstring>
#include <exception>
#include <span>

namespace ocrdesk {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenshotInterface = QStringLiteral("org.freedesktop.portal.Screenshot");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kBackends = QStringLiteral("xdg-desktop-portal-gnome、xdg-desktop-portal-kde 或 xdg-desktop-portal-wlr");

int Milliseconds(std::chrono::milliseconds limit) {
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit.count(), 0x7FFFFFFF));
}

// Asking for the interface's version starts the portal where the bus can start it, and tells a
// missing portal from one without the Screenshot interface.
void CheckScreenshotInterface(QDBusConnection& bus, std::chrono::milliseconds limit) {
  const QString install = QStringLiteral("请安装 xdg-desktop-portal 和桌面对应的后端：%1").arg(kBackends);
  if (!bus.isConnected()) CannotCapture(QStringLiteral("没有会话总线，也就没有桌面门户。") + install);
  QDBusMessage get = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kScreenshotInterface << QStringLiteral("version");
  const QDBusMessage reply = bus.call(get, QDBus::Block, Milliseconds(limit));
  if (reply.type() != QDBusMessage::ErrorMessage) return;
  const QString error = reply.errorName();
  if (error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
      error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
      error == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
      error == QLatin1String("org.freedesktop.DBus.Error.Spawn.ChildExited")) {
    CannotCapture(QStringLiteral("没有桌面门户（xdg-desktop-portal）。") + install);
  }
  CannotCapture(QStringLiteral("桌面门户没有截图接口。请安装桌面对应的门户后端：%1").arg(kBackends));
}

// A handle_token of ours: letters, digits and "_" only, as an object path element must be.
QString NewToken() {
  return QStringLiteral("ocrdesk_%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

// Sends the call and returns the request path the portal answers with.
QString SendScreenshotCall(QDBusConnection& bus, const QString& token, bool interactive,
                           std::chrono::milliseconds limit) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, kScreenshotInterface, QStringLiteral("Screenshot"));
  QVariantMap options;
  options.insert(QStringLiteral("handle_token"), token);
  options.insert(QStringLiteral("interactive"), interactive);
  call << QString() << options;
  const QDBusMessage reply = bus.call(call, QDBus::Block, Milliseconds(limit));
  if (reply.type() == QDBusMessage::ErrorMessage) {
    CannotCapture(QStringLiteral("桌面门户拒绝了截图请求（%1）").arg(reply.errorMessage()));
  }
  const QList<QVariant> arguments = reply.arguments();
  if (arguments.isEmpty() || !arguments.first().canConvert<QDBusObjectPath>()) {
    CannotCapture(QStringLiteral("桌面门户的回答不是请求路径"));
  }
  return arguments.first().value<QDBusObjectPath>().path();
}

} // namespace

// Listens for the Response of one request. Subscribed before the call is sent, so that an answer
// that comes at once is not missed; follows the path the call returns when the portal names the
// request otherwise (older portals ignore the token).
class PortalRequest : public QObject {
  Q_OBJECT
public:
  PortalRequest(QDBusConnection bus, const QString& path) : bus_(std::move(bus)) { Follow(path); }
  ~PortalRequest() override { Unsubscribe(); }

  void Follow(const QString& path) {
    if (path == path_) return;
    Unsubscribe();
    path_ = path;
    bus_.connect(kPortalService, path_, kRequestInterface, QStringLiteral("Response"), this,
                 SLOT(Response(uint, QVariantMap)));
  }

  enum class End { Answered, TimedOut, PortalLeft };

  // Waits for the answer, for as long as the portal stays on the bus; on expiry the portal is told
  // to drop the request.
  End Wait(std::chrono::milliseconds limit) {
    if (answered_) return End::Answered;
    QDBusServiceWatcher watcher(kPortalService, bus_, QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &loop_, [this] { loop_.exit(2); });
    QTimer::singleShot(limit, &loop_, [this] { loop_.exit(1); });
    const int end = loop_.exec(QEventLoop::ExcludeUserInputEvents);
    if (answered_) return End::Answered;
    if (end == 2) return End::PortalLeft;
    QDBusMessage close = QDBusMessage::createMethodCall(kPortalService, path_, kRequestInterface, QStringLiteral("Close"));
    bus_.call(close, QDBus::NoBlock);
    return End::TimedOut;
  }

  uint Code() const { return code_; }
  QString Uri() const { return results_.value(QStringLiteral("uri")).toString(); }

public slots:
  void Response(uint code, const QVariantMap& results) {
    if (answered_) return;
    answered_ = true;
    code_ = code;
    results_ = results;
    loop_.exit(0);
  }

private:
  void Unsubscribe() {
    if (path_.isEmpty()) return;
    bus_.disconnect(kPortalService, path_, kRequestInterface, QStringLiteral("Response"), this,
                    SLOT(Response(uint, QVariantMap)));
  }

  QDBusConnection bus_;
  QString path_;
  QEventLoop loop_;
  bool answered_ = false;
  uint code_ = 2;
  QVariantMap results_;
};

namespace {

// Reads the portal's picture and, when the portal wrote it for this call, removes it, so that no
// copy of the screen is left behind in a temporary folder.
QImage TakePortalPicture(const QString& uri, const QDateTime& sent) {
  const QUrl url(uri);
  if (!url.isLocalFile()) CannotCapture(QStringLiteral("桌面门户给出的不是本地文件（%1）").arg(uri));
  const QString path = url.toLocalFile();
  const QFileInfo info(path);
  std::vector<std::uint8_t> bytes;
  try {
    bytes = ReadWholeFile(QFile::encodeName(path).toStdString());
  } catch (const std::exception&) {
    CannotCapture(QStringLiteral("读不到桌面门户给出的图片“%1”").arg(path));
  }
  if (info.isFile() && MadeForThisCall(info.lastModified(), sent)) QFile::remove(path);
  DecodedImage decoded;
  try {
    decoded = ReadPng(std::span<const std::uint8_t>(bytes));
  } catch (const std::exception& error) {
    CannotCapture(QStringLiteral("桌面门户给出的图片无法读取（%1）").arg(QString::fromUtf8(error.what())));
  }
  QImage picture(static_cast<int>(decoded.width), static_cast<int>(decoded.height), QImage::Format_RGBA8888);
  if (picture.isNull()) CannotCapture(QStringLiteral("内存不足"));
  for (int y = 0; y < picture.height(); ++y) {
    std::memcpy(picture.scanLine(y), decoded.rgba.data() + static_cast<std::size_t>(y) * decoded.width * 4,
                static_cast<std::size_t>(decoded.width) * 4);
  }
  return picture;
}

// Qt's primary screen; on Sway no output is marked primary and Qt takes the first.
QImage PrimaryScreenOf(const QImage& whole) {
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (primary == nullptr) CannotCapture(QStringLiteral("没有屏幕"));
  QRect layout;
  for (const QScreen* screen : QGuiApplication::screens())
    layout |= screen->geometry();
  const QRect area = PrimaryScreenInPicture(layout, primary->geometry(), whole.size());
  if (area.isEmpty()) CannotCapture(QStringLiteral("桌面门户的图片里没有主屏幕"));
  QImage picture = whole.copy(area).convertToFormat(QImage::Format_RGB888);
  if (picture.isNull()) CannotCapture(QStringLiteral("内存不足"));
  picture.setDevicePixelRatio(ScreenPixelRatio(picture.size(), *primary));
  return picture;
}

// The picture of an interactive answer is what the user chose in the desktop's dialog: the whole
// screen (the default), or a window or an area of it. Only a picture of the whole layout has the
// primary screen's part to cut out; any other is shown as it came, at the screen's own ratio.
QImage ChosenPicture(const QImage& whole) {
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (primary == nullptr) CannotCapture(QStringLiteral("没有屏幕"));
  QRect layout;
  for (const QScreen* screen : QGuiApplication::screens())
    layout |= screen->geometry();
  if (CoversLayout(whole.size(), layout.size())) return PrimaryScreenOf(whole);
  QImage picture = whole.convertToFormat(QImage::Format_RGB888);
  if (picture.isNull()) CannotCapture(QStringLiteral("内存不足"));
  picture.setDevicePixelRatio(primary->devicePixelRatio());
  return picture;
}

// "40 秒", "10 分钟".
QString Duration(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (seconds >= 60 && seconds % 60 == 0) return QStringLiteral("%1 分钟").arg(seconds / 60);
  return QStringLiteral("%1 秒").arg(seconds);
}

// Response codes of a portal request.
constexpr uint kResponseSuccess = 0;
constexpr uint kResponseCancelled = 1;

class PortalCapture final : public CaptureSource {
public:
  PortalCapture(QDBusConnection bus, std::chrono::milliseconds time_limit)
      : bus_(std::move(bus)), time_limit_(time_limit), call_limit_(std::min(time_limit, kPortalCallLimit)) {}

  // The portal can be quick: with the permission stored, GNOME Shell takes its picture within 60 ms
  // of the call, and has been seen to still draw a window that was gone 150 ms before. 300 ms, as for
  // an X11 grab, has always been enough.
  int SettlePasses() const override { return 3; }

  QImage Capture() override {
    CheckScreenshotInterface(bus_, call_limit_);
    Answer answer = Ask(false);
    // A "no" the portal has stored comes back at once, with no dialog; asked interactively, the
    // portal leaves its store aside and shows the desktop's own screenshot dialog. Should that fail
    // or be cancelled, the stored "no" is still why, and would bring the same dialog every time.
    const bool refused = answer.code != kResponseSuccess && answer.code != kResponseCancelled;
    if (refused) answer = Ask(true);
    if (answer.code == kResponseCancelled && !refused) CannotCapture(QStringLiteral("截图被取消"));
    if (answer.code != kResponseSuccess) CannotCapture(RefusedMessage());
    const QImage whole = TakePortalPicture(answer.uri, answer.sent);
    return answer.interactive ? ChosenPicture(whole) : PrimaryScreenOf(whole);
  }

private:
  struct Answer {
    uint code = 2;
    QString uri;
    QDateTime sent;
    bool interactive = false;
  };

  // One Screenshot call and its answer.
  Answer Ask(bool interactive) {
    const QString token = NewToken();
    PortalRequest request(bus_, RequestHandlePath(bus_.baseService(), token));
    Answer answer;
    answer.interactive = interactive;
    answer.sent = QDateTime::currentDateTime();
    request.Follow(SendScreenshotCall(bus_, token, interactive, call_limit_));
    switch (request.Wait(time_limit_)) {
    case PortalRequest::End::Answered:
      break;
    case PortalRequest::End::TimedOut:
      CannotCapture(QStringLiteral("桌面门户在 %1内没有回答").arg(Duration(time_limit_)));
    case PortalRequest::End::PortalLeft:
      CannotCapture(QStringLiteral("桌面门户在回答之前退出了"));
    }
    answer.code = request.Code();
    answer.uri = request.Uri();
    return answer;
  }

  // The command goes on a line of its own, so that it can be copied whole.
  static QString RefusedMessage() {
    return QStringLiteral("桌面拒绝了 ocrdesk 截取屏幕。若是曾在询问时选了“拒绝”，请在终端运行下面这条命令清除那次的选择：\n"
                          "%1\n下次截图时桌面会重新询问")
        .arg(ScreenshotPermissionResetCommand());
  }

  QDBusConnection bus_;
  std::chrono::milliseconds time_limit_;
  std::chrono::milliseconds call_limit_;
};

} // namespace

std::unique_ptr<CaptureSource> MakePortalCapture(QDBusConnection bus, std::chrono::milliseconds time_limit) {
  return std::make_unique<PortalCapture>(std::move(bus), time_limit);
}

std::unique_ptr<CaptureSource> MakePortalCapture() {
  return MakePortalCapture(QDBusConnection::sessionBus(), kPortalTimeLimit);
}

QString ScreenshotPermissionResetCommand() {
  return QStringLiteral("gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore "
                        "--object-path /org/freedesktop/impl/portal/PermissionStore "
                        "--method org.freedesktop.impl.portal.PermissionStore.DeletePermission "
                        "screenshot screenshot ''");
}

bool CoversLayout(QSize picture, QSize layout) {
  if (picture.isEmpty() || layout.isEmpty()) return false;
  const double sx = static_cast<double>(picture.width()) / layout.width();
  const double sy = static_cast<double>(picture.height()) / layout.height();
  // A scale never shrinks, and keeps the shape to within a pixel's rounding.
  return sx >= 1.0 && std::abs(sx - sy) * std::max(layout.width(), layout.height()) <= 1.0;
}

QString RequestHandlePath(const QString& unique_name, const QString& token) {
  QString sender = unique_name.startsWith(QLatin1Char(':')) ? unique_name.mid(1) : unique_name;
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

QRect PrimaryScreenInPicture(const QRect& layout, const QRect& primary, QSize picture) {
  if (layout.isEmpty() || picture.isEmpty()) return {};
  const double sx = static_cast<double>(picture.width()) / layout.width();
  const double sy = static_cast<double>(picture.height()) / layout.height();
  const int left = static_cast<int>(std::lround((primary.left() - layout.left()) * sx));
  const int top = static_cast<int>(std::lround((primary.top() - layout.top()) * sy));
  const int right = static_cast<int>(std::lround((primary.left() + primary.width() - layout.left()) * sx));
  const int bottom = static_cast<int>(std::lround((primary.top() + primary.height() - layout.top()) * sy));
  return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)).intersected(QRect(QPoint(0, 0), picture));
}

bool MadeForThisCall(const QDateTime& modified, const QDateTime& sent) {
  return modified.isValid() && sent.isValid() && modified >= sent.addSecs(-1);
}

} // namespace ocrdesk

#include "portal_capture.moc"
