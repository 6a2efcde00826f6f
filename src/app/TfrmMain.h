#pragma once

#include "TImage.h"
#include "TOpenDialog.h"
#include "TSplitter.h"
#include "text_clipboard.h"
#include "recognition/recognition.h"

#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <string>

class QCloseEvent;

namespace ocrdesk {

class CaptureSource;
class MemoryStream;

namespace Ui {
class TfrmMain;
}

// The main window: the picture, the recognised text beside it, and the two
// commands that start a recognition. Like the selection window it holds its
// generated form through `ui`; its controls are also its public fields.
class TfrmMain : public QWidget {
  Q_OBJECT
  // Made first: the control fields below point into it.
  std::unique_ptr<Ui::TfrmMain> ui;

public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

  QGroupBox* const GroupBox1;
  QPushButton* const Button1;
  QPushButton* const Button2;
  TSplitter* const Splitter1;
  TImage* const Image1;
  QPlainTextEdit* const Memo1;

  TOpenDialog OpenDialog1;

  void FormCreate(QObject* Sender);
  void FormClose(QObject* Sender, QCloseEvent& Action);
  void Button1Click(QObject* Sender);
  void Button2Click(QObject* Sender);

  // Sends every byte of Stream (leaving it empty) as a picture of the given kind
  // and shows the recognised text, or the reply as it came, in Memo1, and returns
  // it (whole, where Memo1 shows only the start of a very long one). The request
  // blocks the window: nothing else runs until it is answered.
  std::string Recognize(MemoryStream* Stream, const std::string& Kind);

  // Where Recognize sends; tests point it at their own server.
  void SetRecognitionEndpoint(RecognitionEndpoint endpoint) { endpoint_ = std::move(endpoint); }
  const RecognitionEndpoint& Endpoint() const { return endpoint_; }

  // Where the screenshot command gets its picture of the screen: chosen for the session when the
  // window is made; tests give a source of their own.
  void SetCaptureSource(std::unique_ptr<CaptureSource> source);

  // The next screenshot's recognised text also goes to the clipboard (and still shows in Memo1): a
  // program started by a desktop shortcut then ends with the text ready to paste.
  void CopyNextScreenshotText() { copyNextScreenshot_ = true; }

  // Each showing places the window at the centre of the primary screen.
  void setVisible(bool visible) override;

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  // Memo1 shows each CR LF line on its own line, within bounds that keep the window responsive
  // (shown_text.h): a reply past them is shown in part, with a note that says so.
  void ShowInMemo(const std::string& text);

  // Whether Memo1 shows recognised lines, rather than a reply as it came or nothing.
  bool memoShowsLines_ = false;
  bool copyNextScreenshot_ = false;
  TextClipboard* clipboard_;
  std::unique_ptr<MemoryStream> imageStream_;
  std::unique_ptr<CaptureSource> captureSource_;
  RecognitionEndpoint endpoint_;
};

} // namespace ocrdesk
