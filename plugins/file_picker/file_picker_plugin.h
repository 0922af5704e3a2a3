#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/plugin.h"
#include "bridge/scene_view.h"
#include "platform/container.h"

namespace velnor::plugins {

// The document picker, the downloads and exports folders, and a downloaded file's location text.
// Thread safety: pickFile work and the picker's delegate calls run on the main queue, which alone
// touches `pending_`; the other methods and the static helpers are stateless, any thread.
class FilePickerPlugin : public bridge::Plugin, public bridge::DocumentPickerDelegate {
 public:
  static constexpr std::string_view kNoView = "Keine Ansicht.";
  static constexpr std::string_view kFileNotFound = "Datei nicht gefunden.";
  // Paths go to the page as text, which must be UTF-8; a data folder that is not gives this.
  static constexpr std::string_view kPathNotUtf8 = "Pfad ist kein gültiges UTF-8 (path is not valid UTF-8): ";
  static constexpr std::string_view kLocationPrefix =
      "Dateien \u203A Auf meinem iPhone \u203A Velnor \u203A Downloads \u203A ";

  explicit FilePickerPlugin(bridge::PluginContext context);
  // Removes the folders of this scene's picks.
  ~FilePickerPlugin() override;
  FilePickerPlugin(const FilePickerPlugin&) = delete;
  FilePickerPlugin& operator=(const FilePickerPlugin&) = delete;

  std::string identifier() const override { return "FilePickerPlugin"; }
  std::string jsName() const override { return "FilePicker"; }
  void unload() override;

  // The file name saveTargetPath uses for `name`.
  static std::string cleanExportName(const std::string& name);

  void documentPickerDidPick(std::vector<std::filesystem::path> urls) override;
  void documentPickerWasCancelled() override;

 private:
  void pickFile(bridge::Call call);
  void downloadDir(const bridge::Call& call);
  void saveTargetPath(const bridge::Call& call);
  void publishDownload(const bridge::Call& call);

  bridge::Call pending_;                       // main queue only
  std::vector<std::filesystem::path> picked_;  // main queue only: the tmp/picked/UUID folders made
};

}  // namespace velnor::plugins
