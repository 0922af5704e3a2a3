#include "plugins/file_picker/file_picker_plugin.h"

#include <optional>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"

namespace velnor::plugins {

namespace fs = std::filesystem;

namespace {
// The last piece after splitting at slashes (and backslashes too with `backslashes`), dropping
// empty pieces.
std::string lastComponent(const std::string& text, bool backslashes) {
  std::string normal = text;
  for (auto& c : normal) {
    if (backslashes && c == '\\') c = '/';
  }
  const auto end = normal.find_last_not_of('/');
  if (end == std::string::npos) return "";
  const auto start = normal.rfind('/', end);
  return normal.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The path as text for the page, or a reject when it is not UTF-8 (the bytes are shown escaped).
std::optional<std::string> pathText(const fs::path& path, const bridge::Call& call) {
  std::string text = path.string();
  if (platform::isUtf8(text)) return text;
  call->reject(std::string(FilePickerPlugin::kPathNotUtf8) + platform::utf8Sanitize(text));
  return std::nullopt;
}

// Moves a file across folders; rename first, copy and remove when it crosses file systems.
std::error_code moveFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) {
    ec.clear();
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (!ec) fs::remove(from, ec);
  }
  return ec;
}
}  // namespace

FilePickerPlugin::~FilePickerPlugin() {
  // The scene is gone with everything that could read its picks (a key file, an upload's source).
  std::error_code ec;
  for (const auto& folder : picked_) fs::remove_all(folder, ec);
}

FilePickerPlugin::FilePickerPlugin(bridge::PluginContext context) : Plugin(std::move(context)) {
  addMethod("pickFile", [this](bridge::Call call) { pickFile(std::move(call)); });
  addMethod("downloadDir", [this](const bridge::Call& call) { downloadDir(call); });
  addMethod("saveTargetPath", [this](const bridge::Call& call) { saveTargetPath(call); });
  addMethod("publishDownload", [this](const bridge::Call& call) { publishDownload(call); });
}

void FilePickerPlugin::unload() {
  // A picker still open when the scene goes away counts as cancelled.
  if (auto queue = context().mainQueue) {
    auto self = std::static_pointer_cast<FilePickerPlugin>(shared_from_this());
    queue->async([self] { self->documentPickerWasCancelled(); });
  }
}

std::string FilePickerPlugin::cleanExportName(const std::string& name) {
  std::string last = lastComponent(name, true);
  if (last.empty() || last == "." || last == "..") return "velnor-export";
  return last;
}

void FilePickerPlugin::pickFile(bridge::Call call) {
  auto queue = context().mainQueue;
  if (!queue) {
    call->reject(std::string(kNoView));
    return;
  }
  auto self = std::static_pointer_cast<FilePickerPlugin>(shared_from_this());
  queue->async([self, call = std::move(call)]() mutable {
    auto view = self->context().view;
    if (!view) {
      call->reject(std::string(kNoView));
      return;
    }
    if (self->pending_) self->pending_->resolve();
    self->pending_ = std::move(call);
    view->presentDocumentPicker(std::weak_ptr<bridge::DocumentPickerDelegate>(self));
  });
}

void FilePickerPlugin::documentPickerDidPick(std::vector<fs::path> urls) {
  if (!pending_) return;
  auto call = std::move(pending_);
  pending_.reset();
  if (urls.empty()) {
    call->resolve();
    return;
  }
  const fs::path& picked = urls.front();
  std::string name = picked.filename().string();
  // The host hands over clean names; a name that could leave the folder is still never used.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) name = "file";
  const fs::path folder = context().container->picked() / platform::newUuidString();
  if (auto made = platform::makeOwnerOnlyFolders(folder); !made) {
    call->reject(platform::errnoText(made.error().code));
    return;
  }
  picked_.push_back(folder);
  std::error_code ec;
  const fs::path target = folder / name;
  if (!platform::isUtf8(target.string())) {
    fs::remove_all(folder, ec);
    pathText(target, call);
    return;
  }
  if (ec = moveFile(picked, target); ec) {
    call->reject(ec.message());
    return;
  }
  // A copy of a private key, often: for this user alone.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  call->resolve(bridge::Object{{"path", target.string()}});
}

void FilePickerPlugin::documentPickerWasCancelled() {
  if (!pending_) return;
  auto call = std::move(pending_);
  pending_.reset();
  call->resolve();
}

void FilePickerPlugin::downloadDir(const bridge::Call& call) {
  if (auto dir = pathText(context().container->downloads(), call)) call->resolve(bridge::Object{{"dir", *dir}});
}

void FilePickerPlugin::saveTargetPath(const bridge::Call& call) {
  const std::string name = cleanExportName(call->getString("name", "velnor-export"));
  if (platform::hasNul(name)) {
    call->reject(std::string(platform::kPathHasNulText));
    return;
  }
  const fs::path exports = context().container->documents() / "Exports";
  (void)platform::makeOwnerOnlyFolders(exports);
  if (auto path = pathText(exports / name, call)) call->resolve(bridge::Object{{"path", *path}});
}

void FilePickerPlugin::publishDownload(const bridge::Call& call) {
  const std::string path = call->getString("path", "");
  // The system would look up only the part before the NUL: no file has this name.
  if (platform::hasNul(path)) {
    call->reject(std::string(kFileNotFound));
    return;
  }
  std::error_code ec;
  fs::path url = fs::absolute(fs::path(path), ec);
  if (ec) url = fs::path(path);
  // A downloaded file keeps the server's name, '\\' included: only '/' separates here.
  const std::string last = lastComponent(url.string(), false);
  // The parent is the path without its last component, trailing slashes dropped first.
  fs::path parent = url.lexically_normal();
  if (!parent.has_filename() && parent != parent.root_path()) parent = parent.parent_path();
  parent = parent.parent_path();
  const bool exists = !path.empty() && fs::exists(fs::path(path), ec);
  if (!context().container->isDownloadDir(parent.string()) || !exists) {
    call->reject(std::string(kFileNotFound));
    return;
  }
  call->resolve(bridge::Object{{"location", std::string(kLocationPrefix) + last}});
}

}  // namespace velnor::plugins
