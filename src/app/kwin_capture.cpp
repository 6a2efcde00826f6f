#include "kwin_capture.h"

#include "common/error.h"
#include "common/unique_fd.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace ocrdesk {

namespace {

Q_LOGGING_CATEGORY(lcCapture, "ocrdesk.capture", QtWarningMsg)

const QString kKWinService = QStringLiteral("org.kde.KWin");
const QString kScreenShotPath = QStringLiteral("/org/kde/KWin/ScreenShot2");
const QString kScreenShotInterface = QStringLiteral("org.kde.KWin.ScreenShot2");

int Milliseconds(std::chrono::milliseconds limit) {
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit.count(), 0x7FFFFFFF));
}

QString Seconds(std::chrono::milliseconds limit) {
  return QString::number(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// A non-negative whole number of at most `most` from the results, or -1.
qint64 WholeNumber(const QVariantMap& results, const char* key, qint64 most) {
  const QVariant value = results.value(QLatin1String(key));
  bool ok = false;
  const qint64 number = value.toLongLong(&ok);
  if (!ok || number < 0 || number > most) return -1;
  return number;
}

// Asking without starting anything: a desktop without KWin costs one round trip.
void CheckKWinOffered(QDBusConnection& bus, std::chrono::milliseconds limit) {
  if (!bus.isConnected()) CannotCapture(QStringLiteral("没有会话总线"));
  if (!(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing))
    CannotCapture(QStringLiteral("会话总线不能传递文件描述符"));
  QDBusMessage has = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/"),
                                                    QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("NameHasOwner"));
  has << kKWinService;
  const QDBusMessage reply = bus.call(has, QDBus::Block, Milliseconds(limit));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().value(0).toBool() != true)
    CannotCapture(QStringLiteral("会话总线上没有 KWin"));
}

// The pipe KWin writes into: ours to read without blocking, its end to pass along.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe MakePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) CannotCapture(QStringLiteral("无法建立管道"));
  Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  // The writer's end blocks: KWin writes from a thread of its own until the picture is through.
  ::fcntl(pipe.write.Get(), F_SETFL, 0);
  // Fewer wake-ups for a picture of many megabytes; the default size is fine too.
  ::fcntl(pipe.read.Get(), F_SETPIPE_SZ, 1 << 20);
  return pipe;
}

QDBusPendingCall SendCaptureArea(QDBusConnection& bus, const QRect& area, const UniqueFd& write_end,
                                 std::chrono::milliseconds limit) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kKWinService, kScreenShotPath, kScreenShotInterface, QStringLiteral("CaptureArea"));
  QVariantMap options;
  options.insert(QStringLiteral("include-cursor"), false);
  options.insert(QStringLiteral("native-resolution"), true);
  call << area.x() << area.y() << static_cast<uint>(area.width()) << static_cast<uint>(area.height()) << options
       << QVariant::fromValue(QDBusUnixFileDescriptor(write_end.Get()));
  // Our own time limit speaks first; the bus's would only name the call.
  return bus.asyncCall(call, Milliseconds(limit + std::chrono::seconds(1)));
}

// Reads the pipe while the call is still out: a writer that filled the pipe before answering would
// otherwise wait for us while we waited for it. Ends at the picture's last byte, a refusal, the
// writer's end closing early, or the time limit, whichever comes first.
class PictureTransfer {
public:
  explicit PictureTransfer(UniqueFd read_end) : read_(std::move(read_end)) {}

  // Takes the call from the caller: whoever holds it holds a copy of the pipe's writing end too.
  QImage Run(QDBusPendingCall& call, std::chrono::milliseconds limit) {
    QEventLoop loop;
    QSocketNotifier readable(read_.Get(), QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, &loop, [&] {
      Drain();
      if (eof_ || !failure_.isEmpty()) readable.setEnabled(false);
      if (Done()) loop.quit();
    });
    // The watcher is the only holder of the call once this returns; the call keeps the message sent,
    // and with it a copy of the pipe's writing end, so it goes as soon as the answer is read and an
    // early close of the writer's end shows.
    auto* watcher = new QDBusPendingCallWatcher(call);
    call = QDBusPendingCall::fromCompletedCall(QDBusMessage());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &loop, [&, watcher] {
      Answered(*watcher);
      watcher->deleteLater();
      if (Done()) loop.quit();
    });
    bool timed_out = false;
    QTimer::singleShot(limit, &loop, [&] {
      timed_out = true;
      loop.quit();
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!answered_) delete watcher;
    return Result(timed_out, limit);
  }

private:
  void Drain() {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(read_.Get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        eof_ = true;
        return;
      }
      const std::uint64_t most = layout_ ? layout_->bytes : kMaxRawPictureBytes;
      if (bytes_.size() + static_cast<std::size_t>(n) > most) {
        // A writer that keeps on past the promised size has nothing more of ours to fill.
        bytes_.insert(bytes_.end(), chunk, chunk + (most - bytes_.size()));
        if (!layout_) failure_ = QStringLiteral("KWin 的图片超过 %1 MiB").arg(kMaxRawPictureBytes >> 20);
        eof_ = true;
        return;
      }
      bytes_.insert(bytes_.end(), chunk, chunk + n);
    }
  }

  void Answered(QDBusPendingCallWatcher& watcher) {
    answered_ = true;
    const QDBusPendingReply<QVariantMap> reply = watcher;
    if (reply.isError()) {
      failure_ = QStringLiteral("KWin 拒绝了截图请求（%1）").arg(reply.error().name());
      return;
    }
    layout_ = RawLayoutOf(reply.value(), kMaxRawPictureBytes);
    if (!layout_) {
      failure_ = QStringLiteral("KWin 的截图说明无法读取");
      return;
    }
    if (bytes_.size() > layout_->bytes) bytes_.resize(layout_->bytes);
    bytes_.reserve(layout_->bytes);
  }

  bool Done() const {
    if (!failure_.isEmpty()) return true;
    if (!answered_) return false;
    return eof_ || bytes_.size() >= layout_->bytes;
  }

  QImage Result(bool timed_out, std::chrono::milliseconds limit) const {
    if (!failure_.isEmpty()) CannotCapture(failure_);
    if (!answered_) CannotCapture(QStringLiteral("KWin 在 %1 秒内没有回答").arg(Seconds(limit)));
    if (bytes_.size() < layout_->bytes) {
      if (timed_out) CannotCapture(QStringLiteral("KWin 在 %1 秒内没有写完图片").arg(Seconds(limit)));
      CannotCapture(QStringLiteral("KWin 的图片不完整（%1 / %2 字节）").arg(bytes_.size()).arg(layout_->bytes));
    }
    QImage picture = PictureFromRaw(*layout_, bytes_);
    if (picture.isNull()) CannotCapture(QStringLiteral("内存不足"));
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr)
      picture.setDevicePixelRatio(ScreenPixelRatio(picture.size(), *screen));
    return picture;
  }

  UniqueFd read_;
  std::vector<uchar> bytes_;
  std::optional<RawPictureLayout> layout_;
  QString failure_;
  bool answered_ = false;
  bool eof_ = false;
};

class KWinCapture final : public CaptureSource {
public:
  KWinCapture(QDBusConnection bus, std::chrono::milliseconds time_limit)
      : bus_(std::move(bus)), time_limit_(time_limit) {}

  // KWin's picture is what is on the screen at the next frame, and Plasma animates a window that
  // leaves it; the usual three passes let the hidden main window's animation end first. (Headless
  // KWin animates nothing and has the window gone after none.)
  int SettlePasses() const override { return 3; }

  QImage Capture() override {
    CheckKWinOffered(bus_, time_limit_);
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (primary == nullptr) CannotCapture(QStringLiteral("没有屏幕"));
    Pipe pipe = MakePipe();
    QDBusPendingCall call = SendCaptureArea(bus_, primary->geometry(), pipe.write, time_limit_);
    pipe.write.Reset();
    return PictureTransfer(std::move(pipe.read)).Run(call, time_limit_);
  }

private:
  QDBusConnection bus_;
  std::chrono::milliseconds time_limit_;
};

class CaptureWithFallback final : public CaptureSource {
public:
  CaptureWithFallback(std::unique_ptr<CaptureSource> first, std::unique_ptr<CaptureSource> fallback)
      : first_(std::move(first)), fallback_(std::move(fallback)) {}

  QImage Capture() override {
    try {
      return first_->Capture();
    } catch (const Error& error) {
      qCInfo(lcCapture) << "trying the fallback:" << error.what();
    }
    return fallback_->Capture();
  }

  int SettlePasses() const override { return std::max(first_->SettlePasses(), fallback_->SettlePasses()); }

private:
  std::unique_ptr<CaptureSource> first_;
  std::unique_ptr<CaptureSource> fallback_;
};

} // namespace

std::unique_ptr<CaptureSource> MakeKWinCapture(QDBusConnection bus, std::chrono::milliseconds time_limit) {
  return std::make_unique<KWinCapture>(std::move(bus), time_limit);
}

std::unique_ptr<CaptureSource> MakeCaptureWithFallback(std::unique_ptr<CaptureSource> first,
                                                       std::unique_ptr<CaptureSource> fallback) {
  return std::make_unique<CaptureWithFallback>(std::move(first), std::move(fallback));
}

std::optional<RawPictureLayout> RawLayoutOf(const QVariantMap& results, std::uint64_t max_bytes) {
  if (results.value(QStringLiteral("type")).toString() != QLatin1String("raw")) return std::nullopt;
  const qint64 width = WholeNumber(results, "width", 0x7FFFFFFF);
  const qint64 height = WholeNumber(results, "height", 0x7FFFFFFF);
  const qint64 stride = WholeNumber(results, "stride", 0x7FFFFFFF);
  const qint64 format = WholeNumber(results, "format", QImage::NImageFormats - 1);
  if (width <= 0 || height <= 0 || stride < 0 || format < 0) return std::nullopt;
  // Indexed formats would need a colour table that the pipe does not carry.
  if (format <= QImage::Format_Indexed8) return std::nullopt;
  const auto image_format = static_cast<QImage::Format>(format);
  const std::uint64_t row_bits =
      static_cast<std::uint64_t>(width) * QImage::toPixelFormat(image_format).bitsPerPixel();
  if (static_cast<std::uint64_t>(stride) * 8 < row_bits) return std::nullopt;
  const std::uint64_t bytes = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height);
  if (bytes > max_bytes) return std::nullopt;
  return RawPictureLayout{static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride), image_format,
                          bytes};
}

QImage PictureFromRaw(const RawPictureLayout& layout, std::span<const uchar> bytes) {
  if (bytes.size() < layout.bytes) return {};
  const QImage raw(bytes.data(), layout.width, layout.height, layout.stride, layout.format);
  // The raw picture lives in the caller's buffer; converting to the same format would only share it.
  return raw.format() == QImage::Format_RGB888 ? raw.copy() : raw.convertToFormat(QImage::Format_RGB888);
}

} // namespace ocrdesk
