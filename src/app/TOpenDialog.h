#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace ocrdesk {

// The file-open dialog of the main window. It keeps, between openings, the entry
// of the filter and the full name that the last successful choice had.
class TOpenDialog {
public:
  // "description|pattern|description|pattern...", patterns separated by ";".
  QString Filter;
  // 1-based, as the filter lists its entries.
  int FilterIndex = 1;
  QString FileName;

  // Shows the dialog modally; false when it was cancelled or could not be shown,
  // and then nothing changes. The dialog takes one file, and the typed name of a
  // missing file too.
  bool Execute(QWidget* parent);

  // The filter as Qt's dialog lists it, one "description (patterns)" per entry.
  QStringList NameFilters() const;
};

} // namespace ocrdesk
