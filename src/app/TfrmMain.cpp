#include "TfrmMain.h"

#include "TfrmScreen.h"
#include "application.h"
#include "capture_source.h"
#include "file_bytes.h"
#include "made_form.h"
#include "memory_stream.h"
#include "picture_readers.h"
#include "shared_objects.h"
#include "shown_text.h"
#include "ui_TfrmMain.h"
#include "window_style.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QThread>

namespace ocrdesk {

TfrmMain::TfrmMain(QWidget* parent)
    : QWidget(parent), ui(MadeForm<Ui::TfrmMain>(this)), GroupBox1(ui->GroupBox1), Button1(ui->Button1),
      Button2(ui->Button2), Splitter1(ui->Splitter1), Image1(ui->Image1), Memo1(ui->Memo1),
      clipboard_(new TextClipboard(*this)), captureSource_(MakeSessionCapture()),
      endpoint_(DefaultRecognitionEndpoint()) {
  setFont(WindowFont());
  OpenDialog1.Filter = QString::fromStdString(OpenDialogFilter());
  // Image1 takes up every change of the window's width; Memo1 keeps its own.
  Splitter1->setStretchFactor(0, 1);
  Splitter1->setStretchFactor(1, 0);
  Splitter1->setSizes({411, 304});
  Memo1->setFocus();

  connect(Button1, &QPushButton::clicked, this, [this] { RunHandler([this] { Button1Click(Button1); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunHandler([this] { Button2Click(Button2); }); });

  // An error in the creation handler is shown, and the window is still built.
  RunHandler([this] { FormCreate(this); });
}

void TfrmMain::SetCaptureSource(std::unique_ptr<CaptureSource> source) {
  captureSource_ = std::move(source);
}

TfrmMain::~TfrmMain() {
  if (ImageStream == imageStream_.get()) ImageStream = nullptr;
  if (MainImage == Image1) MainImage = nullptr;
}

void TfrmMain::FormCreate(QObject* /*Sender*/) {
  imageStream_ = std::make_unique<MemoryStream>();
  ImageStream = imageStream_.get();
  MainImage = Image1;
}

void TfrmMain::FormClose(QObject* /*Sender*/, QCloseEvent& /*Action*/) {
  if (ImageStream == imageStream_.get()) ImageStream = nullptr;
  imageStream_.reset();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  RunHandler([this, event] { FormClose(this, *event); });
  QWidget::closeEvent(event);
}

void TfrmMain::setVisible(bool visible) {
  if (visible && !isVisible()) {
    // The platform window knows its frame once it exists (a window manager may tell it later still).
    if (!testAttribute(Qt::WA_WState_Created)) winId();
    CentreOnPrimaryScreen(*this);
  }
  QWidget::setVisible(visible);
}

void TfrmMain::ShowInMemo(const std::string& text) {
  Memo1->setPlainText(TextToShow(text).text);
}

void TfrmMain::Button1Click(QObject* /*Sender*/) {
  // After FormClose there is no buffer to fill; a click that arrives then does nothing.
  if (!ImageStream) return;
  if (!OpenDialog1.Execute(this)) return;
  const std::string fileName = QFile::encodeName(OpenDialog1.FileName).toStdString();
  // One read: the bytes sent are the bytes the picture shown was read from.
  std::vector<std::uint8_t> bytes = ReadWholeFile(fileName);
  ImageStream->Assign(bytes);
  Image1->SetPicture(LoadPicture(fileName, std::move(bytes)));
  Recognize(ImageStream, ImageKind(FileExtension(fileName)));
}

std::string TfrmMain::Recognize(MemoryStream* Stream, const std::string& Kind) {
  std::string imageBytes(static_cast<std::size_t>(Stream->Size()), '\0');
  Stream->SetPosition(0);
  imageBytes.resize(Stream->Read(imageBytes.data(), imageBytes.size()));
  Stream->Clear();

  ShowInMemo("识别中...");
  QCoreApplication::processEvents();

  ShownReply reply = RecognizeImage(endpoint_, Kind, std::move(imageBytes));
  ShowInMemo(reply.text);
  memoShowsLines_ = reply.recognized;
  return std::move(reply.text);
}

void TfrmMain::Button2Click(QObject* /*Sender*/) {
  // Only the command the shortcut started, whether or not it gets as far as a recognition.
  const bool copyText = std::exchange(copyNextScreenshot_, false);
  hide();
  // Time for the window system to take this window off the screen before the snapshot.
  for (int pass = 0; pass < captureSource_->SettlePasses(); ++pass) {
    QCoreApplication::processEvents();
    QThread::msleep(100);
  }
  auto frmScreen = std::make_unique<TfrmScreen>(*captureSource_);
  // When no picture could be had the user has been told why; a window with nothing to select on
  // would only have to be closed.
  if (frmScreen->HasSnapshot()) frmScreen->exec();
  frmScreen.reset();
  show();
  if (ImageStream->Size() <= 9) return;
  const std::string text = Recognize(ImageStream, "png");
  if (copyText && memoShowsLines_) clipboard_->Copy(ClipboardText(text));
}

} // namespace ocrdesk
