#pragma once
// What a scene's page can present for the plugins. A scene without a page (stdio) has none.

#include <filesystem>
#include <memory>
#include <vector>

namespace velnor::bridge {

// Receives the document picker's outcome. Called on the main queue.
class DocumentPickerDelegate {
 public:
  virtual ~DocumentPickerDelegate() = default;
  // `urls` are files the host placed in its own temporary area; the delegate moves them.
  virtual void documentPickerDidPick(std::vector<std::filesystem::path> urls) = 0;
  virtual void documentPickerWasCancelled() = 0;
};

// Thread safety: call on the main queue.
class SceneView {
 public:
  virtual ~SceneView() = default;
  // Asks the page to show a file chooser for one file of any type. The delegate hears back
  // exactly once per presentation, unless the scene goes away first.
  virtual void presentDocumentPicker(std::weak_ptr<DocumentPickerDelegate> delegate) = 0;
};

}  // namespace velnor::bridge
