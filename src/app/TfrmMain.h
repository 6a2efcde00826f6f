#pragma once

#include "TOpenDialog.h"
#include "recognition/recognition.h"
#include "ui_TfrmMain.h"

#include <QFont>
#include <QWidget>

#include <memory>
#include <string>

class QCloseEvent;

namespace ocrdesk {

class CaptureSource;
class MemoryStream;

// The main window: the picture, the recognised text beside it, and the two
// commands that start a recognition. Its controls are its public fields.
class TfrmMain : public QWidget, public Ui_TfrmMain {
  Q_OBJECT
public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

  TOpenDialog OpenDialog1;

  void FormCreate(QObject* Sender);
  void FormClose(QObject* Sender, QCloseEvent& Action);
  void Button1Click(QObject* Sender);
  void Button2Click(QObject* Sender);

  // Sends every byte of Stream (leaving it empty) as a picture of the given kind
  // and shows the recognised text, or the reply as it came, in Memo1. The request
  // blocks the window: nothing else runs until it is answered.
  std::string Recognize(MemoryStream* Stream, const std::string& Kind);

  // Where Recognize sends; tests point it at their own server.
  void SetRecognitionEndpoint(RecognitionEndpoint endpoint) { endpoint_ = std::move(endpoint); }
  const RecognitionEndpoint& Endpoint() const { return endpoint_; }

  // Where the screenshot command gets its picture of the screen: chosen for the session when the
  // window is made; tests give a source of their own.
  void SetCaptureSource(std::unique_ptr<CaptureSource> source);

  // Each showing places the window at the centre of the primary screen.
  void setVisible(bool visible) override;

  // The window's font: the design's "新宋体" at 12 pixels where it is installed,
  // otherwise a CJK Song (serif) face so that the Chinese captions render.
  static QFont WindowFont();

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void CentreOnPrimaryScreen();
  // Memo1 shows each CR LF line on its own line.
  void ShowInMemo(const std::string& text);

  std::unique_ptr<MemoryStream> imageStream_;
  std::unique_ptr<CaptureSource> captureSource_;
  RecognitionEndpoint endpoint_;
};

// The application's one main window.
extern TfrmMain* frmMain;

} // namespace ocrdesk
