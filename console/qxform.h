// The base of every console window: the chosen style applied at creation, the
// window's bounds remembered in the settings file (section "FormSettings", key
// GetSeettingID), a closed window freed, and minimizing into a tray icon from
// which a double click brings the window back.
#pragma once

#include <QDialog>
#include <QString>

#include <string>

#include "config/qxSettings.h"

class QSystemTrayIcon;

namespace ordex::console {

class Tqxforms : public QDialog {
  Q_OBJECT

 public:
  explicit Tqxforms(QWidget* Parent = nullptr);
  // Writes the bounds (SaveFormSettings) before the window goes, when it was shown.
  ~Tqxforms() override;

  // Takes the window's values out of a settings tree / puts them into one.
  virtual void ReadFormSettings(const TSettingsTree& Tree);
  virtual void WriteFormSettings(TSettingsTree& Tree) const;
  // The key of the window's settings entry: its class name without namespace.
  virtual std::string GetSeettingID() const;

  void LoadFormSettings();
  void SaveFormSettings() const;
  // Sets Left, Top, Width and Height, each only when present and an integer.
  void ApplyBounds(const TSettingsTree& Bounds);

  // Minimizing the program: hides this window into its tray icon (or, without
  // a tray, minimizes it as usual and logs so).
  void ApplicationEventsMinimize();
  // Double click on the tray icon: the window comes back with its stored bounds.
  void tiAppDblClick();
  QSystemTrayIcon* tiApp() const noexcept { return FTray; }

  static constexpr const char* SettingsSection = "FormSettings";
  static const char* const TrayBalloonText;

 protected:
  void showEvent(QShowEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  void FormCreate();
  QSystemTrayIcon* FTray = nullptr;
  bool FInTray = false;
  // The settings key, taken when the window is first shown (a destructor no
  // longer sees the subclass); a window never shown writes nothing.
  std::string FSettingKey;
};

// Switches the program to the root object's chosen style when it differs from the active one.
void InitRootStyle();

}  // namespace ordex::console
