#pragma once

#include "engine/run/run.h"
#include "engine/settings/ini_file.h"
#include "engine/settings/settings.h"

// A host over the values of a settings file (all defaults, work folders below /w/ until a test
// sets them), which a test changes between books as a person changes the window's controls.
class OptionsHost : public RunHost {
 public:
  QString Text(TextOption option) override { return values.Text(SettingOf(option)); }
  bool Checked(CheckOption option) override { return values.Checked(SettingOf(option)); }
  SettingValues Options() override { return values; }
  void SetStatus(const QString&) override {}
  void SetProgressMax(int) override {}
  void SetProgress(int) override {}
  void PumpMessages() override {}
  bool CancelRequested() override { return false; }

  SettingValues values =
      ReadSettings(IniFile(QStringLiteral("/nonexistent/setting.ini")), QStringLiteral("/w/"));
};
