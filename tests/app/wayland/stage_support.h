#pragma once

// What the desktop stages (session.sh with Sway, kwin_session.sh with KWin, gnome_session.sh with
// GNOME Shell) share: the known picture on the screen, the PNG that reaches the test server, and
// the pointer helper that drives the compositor's pointer.

#include "support/test_https_server.h"

#include <QImage>
#include <QPointF>
#include <QProcess>
#include <QSize>
#include <QString>

#include <optional>

namespace ocrdesk::test {

// Output n's picture: every pixel of an output differs from every other, and the outputs differ.
QImage KnownPicture(QSize size, int n);

// Shows output 1's known picture (width x height device pixels) full screen at one picture pixel per
// device pixel, and prints "shown" once the compositor has had a frame or two to put it on the
// screen; runs until killed.
int ShowPicture(int argc, char** argv, int width, int height, qreal scale);

// The main of a desktop stage's test program: "--show-picture W H SCALE" shows the known picture
// (the stage starts the program so first), otherwise the tests run inside the program's own
// Application. scale is 0 outside the stage's session script, which `session` names; the tests
// are then skipped with a line saying where they run.
int StageTestMain(int argc, char** argv, qreal scale, const char* session);

// How far apart two pictures of the same size are: the mean difference of their colour values, 255
// when their sizes differ. A picture shown magnified, or shifted by a pixel, is far from the
// original; one resampled by the compositor at a fractional scale is close to it.
double MeanDifference(const QImage& a, const QImage& b);

// A PNG file's picture in 24 bits; null when it cannot be read.
QImage FromPng(const QByteArray& png);

// The picture the program sent in a recognition request; null when the body holds none.
QImage SentPicture(const ReceivedRequest& request);

// What a program pasting now would get from the session's clipboard (wl-paste asks the compositor,
// which asks the program that holds the clipboard, so the caller's own loop runs meanwhile); empty
// when nothing comes within 5 s.
QString Pasted();

// A pointer helper (virtual_pointer.c, fake_input.c) run as a process of its own and told where to
// move the compositor's pointer, in layout (logical) coordinates. With `steps` above 1 it is sent
// positions in 1/steps of a pixel, and the layout's size in those steps, for helpers that move to a
// fraction of the layout; a helper that takes whole pixels is given neither.
class StagePointer {
public:
  StagePointer(const QString& helper, std::optional<QSize> layout, int steps);
  ~StagePointer();
  StagePointer(const StagePointer&) = delete;
  StagePointer& operator=(const StagePointer&) = delete;

  void MoveTo(QPointF at);
  void Press();
  void Release();

private:
  void Send(const QString& command);
  bool ReadLine(const char* expected);

  int steps_;
  QProcess helper_;
};

} // namespace ocrdesk::test
