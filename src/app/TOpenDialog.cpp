#include "TOpenDialog.h"

#include <QFileDialog>
#include <QGuiApplication>

namespace ocrdesk {

QStringList TOpenDialog::NameFilters() const {
  const QStringList parts = Filter.split(QLatin1Char('|'));
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // "*.*" lists every file, names without a dot too.
    for (QString& pattern : patterns)
      if (pattern.trimmed() == QLatin1String("*.*")) pattern = QStringLiteral("*");
    filters << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return filters;
}

bool TOpenDialog::Execute(QWidget* parent) {
  const QStringList filters = NameFilters();
  QFileDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("OpenDialog1"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);
  QFileDialog::Options options = QFileDialog::HideNameFilterDetails;
  // Without a desktop (tests, the offscreen platform) Qt's own dialog is the one
  // that can be driven.
  if (QGuiApplication::platformName() == QLatin1String("offscreen") ||
      QGuiApplication::platformName() == QLatin1String("minimal"))
    options |= QFileDialog::DontUseNativeDialog;
  dialog.setOptions(options);
  dialog.setNameFilters(filters);
  if (FilterIndex >= 1 && FilterIndex <= filters.size()) dialog.selectNameFilter(filters[FilterIndex - 1]);
  if (!FileName.isEmpty()) dialog.selectFile(FileName);

  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  FileName = chosen.first();
  // With the patterns hidden Qt may report the entry by its description alone.
  const QString selected = dialog.selectedNameFilter().trimmed();
  const QStringList parts = Filter.split(QLatin1Char('|'));
  for (qsizetype i = 0; i < filters.size(); ++i)
    if (filters[i] == selected || parts.value(2 * i).trimmed() == selected) {
      FilterIndex = static_cast<int>(i) + 1;
      break;
    }
  return true;
}

} // namespace ocrdesk
