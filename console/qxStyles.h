// Visual styles of the console: Qt's own widget styles plus a few complete
// palettes of our own drawn with the Fusion style ("Amakrits" among them, the
// root object's default). The active style's name is kept on the application.
#pragma once

#include <QString>
#include <QStringList>

namespace ordex::console {

// Every style name the program offers, Qt's first, then ours.
QStringList StyleNames();
// The name of the active style (Qt's style name until one is switched to).
QString ActiveStyleName();
// Switches the whole program to the named style. A name that cannot be
// loaded is reported with ShowErrorMsg and the current style stays; false then.
bool ApplyStyle(const QString& Name);

}  // namespace ordex::console
