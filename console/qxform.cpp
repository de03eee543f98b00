/*
 * Base window behaviour shared by the console dialogs. Creation applies the root object's style
 * and prepares a tray icon. The first non-spontaneous show reads stored bounds under a key derived
 * from the class name, and destruction writes them back under the same key. Minimizing one window
 * sends every visible window of this type into its tray icon, and a double click on an icon
 * restores that window; FInTray keeps the minimize handling from running twice.
 */
#include "console/qxform.h"

#include <QApplication>
#include <QEvent>
#include <QShowEvent>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWindowStateChangeEvent>

#include <charconv>

#include "common/qxBase.h"
#include "common/qxLog.h"
#include "config/qxroot.h"
#include "console/qxStyles.h"

namespace ordex::console {

const char* const Tqxforms::TrayBalloonText =
    "Приложение сворачивается в трей. Двойной клик на иконке приложения возле часов развернет обратно окно.";

namespace {

// A member's text as an integer; none when absent or not a whole number.
bool BoundValue(const TSettingsTree& Bounds, const char* Name, int& Out) {
  // Returns false and leaves Out unchanged when the value is absent, its trimmed text is empty, it
  // has trailing characters, or it is out of int range. For example " 120 " gives 120 and "12px"
  // gives false.
  if (!Bounds.HasValue(Name)) return false;
  const std::string Text = Trim(Bounds.Value(Name));
  int Value = 0;
  const auto [End, Err] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  if (Text.empty() || Err != std::errc{} || End != Text.data() + Text.size()) return false;
  Out = Value;
  return true;
}

}  // namespace

void InitRootStyle() {
  if (!HasQxroot()) return;
  qxroot().InitStyle(ActiveStyleName().toStdString());
}

Tqxforms::Tqxforms(QWidget* Parent) : QDialog(Parent) {
  // Closing deletes the window, and its destructor then saves the bounds.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Qx Form"));
  resize(920, 508);
  // FormCreate runs on every construction, so InitRootStyle runs before each new window.
  FormCreate();
}

Tqxforms::~Tqxforms() {
  // Errors from the settings file are logged, because a destructor must not throw.
  try {
    SaveFormSettings();
  } catch (const std::exception& E) {
    LogError(std::string("Window settings not written: ") + E.what());
  }
}

void Tqxforms::FormCreate() {
  InitRootStyle();
  FTray = new QSystemTrayIcon(this);
  // The tooltip prefers the display name and uses the application name when that is empty.
  const QString Title = QApplication::applicationDisplayName().isEmpty() ? QApplication::applicationName()
                                                                         : QApplication::applicationDisplayName();
  FTray->setToolTip(Title);
  QIcon Icon = QApplication::windowIcon();
  // Without an application icon the tray gets the standard computer icon, so it never has a null
  // icon.
  if (Icon.isNull()) Icon = style()->standardIcon(QStyle::SP_ComputerIcon);
  FTray->setIcon(Icon);
  // Only double clicks restore the window; other activations are ignored.
  connect(FTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason Reason) {
    if (Reason == QSystemTrayIcon::DoubleClick) tiAppDblClick();
  });
}

std::string Tqxforms::GetSeettingID() const {
  std::string Name = metaObject()->className();
  // For example "ordex::console::Tfmqxsel_designs" becomes "Tfmqxsel_designs"; a name without "::"
  // is kept whole.
  if (const auto P = Name.rfind("::"); P != std::string::npos) Name.erase(0, P + 2);
  return Name;
}

void Tqxforms::ReadFormSettings(const TSettingsTree& Tree) {
  if (const TSettingsTree* Bounds = Tree.Tree("Bounds")) ApplyBounds(*Bounds);
}

void Tqxforms::WriteFormSettings(TSettingsTree& Tree) const {
  // When maximized, the tree stays empty, so the entry written has no Bounds and the next show
  // keeps the constructor's size.
  if (isMaximized()) return;
  TSettingsTree& Bounds = Tree.AddTree("Bounds");
  const QPoint At = pos();
  Bounds.SetValue("Left", std::to_string(At.x()));
  Bounds.SetValue("Top", std::to_string(At.y()));
  Bounds.SetValue("Width", std::to_string(width()));
  Bounds.SetValue("Height", std::to_string(height()));
}

void Tqxforms::ApplyBounds(const TSettingsTree& Bounds) {
  int V = 0;
  // Each value is applied on its own while keeping the others, so a partial entry moves or resizes
  // only what it names.
  if (BoundValue(Bounds, "Left", V)) move(V, y());
  if (BoundValue(Bounds, "Top", V)) move(x(), V);
  if (BoundValue(Bounds, "Width", V)) resize(V, height());
  if (BoundValue(Bounds, "Height", V)) resize(width(), V);
}

void Tqxforms::LoadFormSettings() {
  // The key is taken here, at show time, when virtual dispatch reaches the subclass.
  FSettingKey = GetSeettingID();
  std::string Entry;
  try {
    Entry = ProgramSettingsFile().Read(SettingsSection, FSettingKey);
  } catch (const std::exception& E) {
    LogError(std::string("Window settings not read: ") + E.what());
  }
  ReadFormSettings(TSettingsTree::FromJSON(Entry));
}

void Tqxforms::SaveFormSettings() const {
  if (FSettingKey.empty()) return;
  TSettingsTree Tree;
  WriteFormSettings(Tree);
  ProgramSettingsFile().Write(SettingsSection, FSettingKey, Tree.ToJSON());
}

void Tqxforms::showEvent(QShowEvent* Event) {
  // Spontaneous show events come from the window system, for example when a minimized window is
  // restored; only a show() from the program reloads the bounds.
  if (!Event->spontaneous()) LoadFormSettings();
  QDialog::showEvent(Event);
}

void Tqxforms::changeEvent(QEvent* Event) {
  QDialog::changeEvent(Event);
  // Reacts only to the change into the minimized state, and only when the window is not already in
  // the tray.
  if (Event->type() != QEvent::WindowStateChange || !isMinimized() || FInTray) return;
  // The program was minimized: every window of the family goes to its tray icon.
  for (QWidget* W : QApplication::topLevelWidgets())
    if (auto* Form = qobject_cast<Tqxforms*>(W); Form && Form->isVisible()) Form->ApplicationEventsMinimize();
  // Covers this window if the loop did not reach it; FInTray turns a repeated call into a no-op.
  ApplicationEventsMinimize();
}

void Tqxforms::ApplicationEventsMinimize() {
  if (FInTray) return;
  // Without a tray the window is minimized as usual and FInTray stays false, so a later minimize
  // tries the tray again.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    LogInfo("No system tray on this desktop: " + GetSeettingID() + " is minimized as usual");
    if (!isMinimized()) showMinimized();
    return;
  }
  // The flag is set before the state change, so the changeEvent that setWindowState triggers
  // returns early.
  FInTray = true;
  hide();
  setWindowState(windowState() | Qt::WindowMinimized);
  FTray->show();
  FTray->showMessage(FTray->toolTip(), QString::fromUtf8(TrayBalloonText), QSystemTrayIcon::Information);
}

void Tqxforms::tiAppDblClick() {
  FInTray = false;
  FTray->hide();
  const bool WasVisible = isVisible();  // minimized without a tray: no new show event
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  showNormal();
  // A hidden window already got a show event that loaded its bounds; a window that stayed visible
  // loads them here.
  if (WasVisible) LoadFormSettings();
  raise();
  activateWindow();
}

}  // namespace ordex::console
