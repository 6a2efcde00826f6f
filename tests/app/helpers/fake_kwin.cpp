/*
 * Plays KWin's screenshot service on a private bus, so that a client can be tested against good,
 * broken and missing answers. CaptureArea runs on the object's own thread, records the call under
 * the mutex, and then answers as the chosen KWinAnswer says. Picture bytes go through the caller's
 * pipe from separate writer threads, while descriptors that must stay open are kept until
 * destruction. The destructor stops the service thread first and only then touches the writers and
 * descriptors.
 */
#include "helpers/fake_kwin.h"

#include "common/unique_fd.h"

#include <QDBusMessage>
#include <QMutexLocker>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace ocrdesk::test {

namespace {

// A reader that has given up closes its end; the writer then gets EPIPE instead of a signal that
// would end the whole test program.
void WriteAndClose(int fd, std::vector<char> bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // The mask applies to this writer thread alone; the rest of the program keeps its handling of
  // SIGPIPE.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  WriteAll(fd, bytes.data(), bytes.size());
  ::close(fd);
}

} // namespace

FakeKWin::FakeKWin(const PrivateBus& bus, KWinAnswer answer, QImage picture, QImage::Format format, int padding)
    : bus_(bus.Connect(QStringLiteral("ocrdesk-fake-kwin"))), answer_(answer), picture_(std::move(picture)),
      format_(format), padding_(padding) {
  thread_.start();
  // Moved before it is registered, so that calls from the bus run on thread_ from the first one
  // on.
  moveToThread(&thread_);
  bus_.registerObject(QStringLiteral("/org/kde/KWin/ScreenShot2"), this, QDBusConnection::ExportAllSlots);
  bus_.registerService(QStringLiteral("org.kde.KWin"));
}

FakeKWin::~FakeKWin() {
  bus_.unregisterService(QStringLiteral("org.kde.KWin"));
  QDBusConnection::disconnectFromBus(bus_.name());
  thread_.quit();
  thread_.wait();
  // The service thread has ended, so no CaptureArea call can add a writer during this loop.
  // Destroying a thread that was not joined would end the program.
  for (std::thread& writer : writers_)
    writer.join();
  for (int fd : open_ends_)
    ::close(fd);
}

QVariantMap FakeKWin::Layout() const {
  // For 10 pixels of 32 bits and a padding of 3, the stride is 43 bytes.
  const int stride = picture_.width() * QImage::toPixelFormat(format_).bitsPerPixel() / 8 + padding_;
  QVariantMap layout;
  layout.insert(QStringLiteral("type"), QStringLiteral("raw"));
  layout.insert(QStringLiteral("format"), static_cast<quint32>(format_));
  layout.insert(QStringLiteral("width"), static_cast<quint32>(picture_.width()));
  layout.insert(QStringLiteral("height"), static_cast<quint32>(picture_.height()));
  layout.insert(QStringLiteral("stride"), static_cast<quint32>(stride));
  layout.insert(QStringLiteral("scale"), 1.0);
  return layout;
}

std::vector<char> FakeKWin::RawBytes() const {
  const QImage converted = picture_.convertToFormat(format_);
  // Only the pixel bytes of a row. QImage aligns its lines to 4 bytes, so 3 pixels of RGB888 take
  // 12 bytes there but 9 here, before the padding.
  const auto row = static_cast<std::size_t>(picture_.width() * QImage::toPixelFormat(format_).bitsPerPixel() / 8);
  std::vector<char> bytes;
  bytes.reserve((row + static_cast<std::size_t>(padding_)) * static_cast<std::size_t>(converted.height()));
  for (int y = 0; y < converted.height(); ++y) {
    const auto* line = reinterpret_cast<const char*>(converted.constScanLine(y));
    bytes.insert(bytes.end(), line, line + row);
    bytes.insert(bytes.end(), static_cast<std::size_t>(padding_), static_cast<char>(0xAB));
  }
  return bytes;
}

QVariantMap FakeKWin::CaptureArea(int x, int y, uint width, uint height, const QVariantMap& options,
                                  const QDBusUnixFileDescriptor& pipe) {
  {
    QMutexLocker lock(&mutex_);
    ++calls_;
    last_area_ = QRect(x, y, static_cast<int>(width), static_cast<int>(height));
    last_options_ = options;
  }
  if (answer_ == KWinAnswer::Refused) {
    sendErrorReply(QStringLiteral("org.kde.KWin.ScreenShot2.Error.NoAuthorized"),
                   QStringLiteral("The process is not authorized to take a screenshot"));
    return {};
  }
  if (answer_ == KWinAnswer::EmptyAnswer) return {};
  // The descriptor in the argument belongs to the message, so a copy is needed that outlives the
  // call. Close-on-exec keeps a child process from holding the write end open, which would hide
  // the end of the data from the reader.
  const int fd = ::fcntl(pipe.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  std::vector<char> bytes = RawBytes();
  QVariantMap layout = Layout();
  switch (answer_) {
  case KWinAnswer::Picture:
    // Written from another thread because a picture larger than the pipe's buffer blocks until
    // someone reads, and the caller may read only after it has this reply.
    writers_.emplace_back(WriteAndClose, fd, std::move(bytes));
    return layout;
  case KWinAnswer::HalfPicture:
    bytes.resize(bytes.size() / 2);
    writers_.emplace_back(WriteAndClose, fd, std::move(bytes));
    return layout;
  case KWinAnswer::PictureFirst: {
    // The returned map is then not sent. The reply is built here, while the call's message is
    // current, and the writer sends it after the last byte.
    setDelayedReply(true);
    const QDBusMessage reply = message().createReply(QVariant::fromValue(layout));
    writers_.emplace_back([this, fd, bytes = std::move(bytes), reply]() mutable {
      WriteAndClose(fd, std::move(bytes));
      bus_.send(reply);
    });
    return {};
  }
  case KWinAnswer::HugePromise:
    // The product of the sides is 2^32, which wraps to 0 in 32 bits; with 4 bytes per pixel the
    // promise is 16 GiB.
    layout.insert(QStringLiteral("width"), 65536u);
    layout.insert(QStringLiteral("height"), 65536u);
    layout.insert(QStringLiteral("stride"), 65536u * 4);
    break;
  case KWinAnswer::Never:
    setDelayedReply(true);
    break;
  default:
    break;
  }
  QMutexLocker lock(&mutex_);
  // Reached by Stalls, HugePromise and Never. Holding the write end means the reader gets neither
  // data nor an end of file until the destructor closes it.
  open_ends_.push_back(fd);
  return layout;
}

int FakeKWin::Calls() const {
  QMutexLocker lock(&mutex_);
  return calls_;
}
QRect FakeKWin::LastArea() const {
  QMutexLocker lock(&mutex_);
  return last_area_;
}
QVariantMap FakeKWin::LastOptions() const {
  QMutexLocker lock(&mutex_);
  return last_options_;
}

} // namespace ocrdesk::test
