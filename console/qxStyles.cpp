/*
 * Lists, reports and applies the program's visual styles. Names come from Qt's style factory plus
 * a fixed table of palettes. A palette name is applied as the Fusion style with a palette built
 * from the table; any other name is applied as the Qt style of that name with its standard
 * palette. The name applied is stored as a property on the application object, which
 * ActiveStyleName reads back.
 */
#include "console/qxStyles.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QVariant>

#include <array>

#include "common/qxBase.h"
#include "common/qxLog.h"

namespace ordex::console {

namespace {

// Unset until the first successful ApplyStyle, so until then ActiveStyleName falls back to the Qt
// style's own name.
constexpr const char* kActiveStyleProperty = "ordexActiveStyle";

// One palette of our own: window, base, text, button, highlight and their texts.
struct TPaletteStyle {
  const char* Name;
  const char* Window;
  const char* WindowText;
  const char* Base;
  const char* AlternateBase;
  const char* Text;
  const char* Button;
  const char* ButtonText;
  const char* Highlight;
  const char* HighlightedText;
  const char* Disabled;
};

// Each entry gives its colours in the field order of TPaletteStyle; names are matched ignoring
// case.
constexpr std::array<TPaletteStyle, 3> kPalettes{{
    {"Amakrits", "#e9eef2", "#1f2a33", "#ffffff", "#f3f6f8", "#1f2a33", "#dfe6ec", "#1f2a33", "#2f7d4f", "#ffffff",
     "#8a969f"},
    {"Graphite", "#2b2f33", "#e6e6e6", "#1e2124", "#262a2e", "#e6e6e6", "#3a3f44", "#e6e6e6", "#4a90d9", "#ffffff",
     "#7b8288"},
    {"Sand", "#f4efe4", "#3b3326", "#fffdf8", "#f8f3e8", "#3b3326", "#e8dfcc", "#3b3326", "#b5813a", "#ffffff",
     "#9c927f"},
}};

// Returns the first match ignoring case. On nullptr the caller treats the name as a Qt style.
const TPaletteStyle* FindPalette(const QString& Name) {
  for (const TPaletteStyle& P : kPalettes)
    if (Name.compare(QLatin1String(P.Name), Qt::CaseInsensitive) == 0) return &P;
  return nullptr;
}

// Beyond the table's fields, tooltips reuse Base and Text, links reuse Highlight, and placeholder
// and disabled text take the Disabled colour. BrightText is always red.
QPalette MakePalette(const TPaletteStyle& S) {
  QPalette P;
  P.setColor(QPalette::Window, QColor(S.Window));
  P.setColor(QPalette::WindowText, QColor(S.WindowText));
  P.setColor(QPalette::Base, QColor(S.Base));
  P.setColor(QPalette::AlternateBase, QColor(S.AlternateBase));
  P.setColor(QPalette::ToolTipBase, QColor(S.Base));
  P.setColor(QPalette::ToolTipText, QColor(S.Text));
  P.setColor(QPalette::PlaceholderText, QColor(S.Disabled));
  P.setColor(QPalette::Text, QColor(S.Text));
  P.setColor(QPalette::Button, QColor(S.Button));
  P.setColor(QPalette::ButtonText, QColor(S.ButtonText));
  P.setColor(QPalette::BrightText, Qt::red);
  P.setColor(QPalette::Highlight, QColor(S.Highlight));
  P.setColor(QPalette::HighlightedText, QColor(S.HighlightedText));
  P.setColor(QPalette::Link, QColor(S.Highlight));
  for (const auto Role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    P.setColor(QPalette::Disabled, Role, QColor(S.Disabled));
  return P;
}

}  // namespace

QStringList StyleNames() {
  QStringList Names = QStyleFactory::keys();
  for (const TPaletteStyle& P : kPalettes) Names << QString::fromLatin1(P.Name);
  return Names;
}

QString ActiveStyleName() {
  const QVariant Stored = qApp->property(kActiveStyleProperty);
  if (Stored.isValid()) return Stored.toString();
  return qApp->style() ? qApp->style()->name() : QString();
}

bool ApplyStyle(const QString& Name) {
  const QString Wanted = Name.trimmed();
  const TPaletteStyle* Palette = FindPalette(Wanted);
  // A palette name always creates Fusion, so "graphite" gives Fusion with the Graphite palette.
  QStyle* Style = QStyleFactory::create(Palette ? QStringLiteral("Fusion") : Wanted);
  // An empty name is refused even when the factory returns a style.
  if (Wanted.isEmpty() || !Style) {
    ShowErrorMsg("Не удалось загрузить дизайн \"" + Wanted.toStdString() + "\"");
    return false;
  }
  QApplication::setStyle(Style);  // the application owns the style from here on
  QApplication::setPalette(Palette ? MakePalette(*Palette) : Style->standardPalette());
  // The table's own spelling is stored, so "graphite" is reported as "Graphite"; for Qt styles the
  // style's own name is stored.
  qApp->setProperty(kActiveStyleProperty, Palette ? QString::fromLatin1(Palette->Name) : Style->name());
  LogInfo("Style: " + ActiveStyleName().toStdString());
  return true;
}

}  // namespace ordex::console
