#pragma once
#include <QHash>
#include <QImage>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <string>

namespace lark {

// A project's app icon at `size` × `size`, clipped to a rounded square (radius 0.27 × size);
// the drawn default icon when the project has no icon or its file cannot be read. UI thread only.
class ProjectIconView : public QWidget {
  Q_OBJECT
 public:
  ProjectIconView(int size, QWidget* parent = nullptr);

  // The icon's content hash and its stored file; no hash means no icon.
  void setIcon(std::optional<std::string> iconHash, std::filesystem::path file);

  // The icon image, from the cache when its hash was loaded before; a failed load is not cached,
  // so the next call tries the file again.
  QImage image() const;

  // Loaded icons by content hash, for the life of the process; shared by every view.
  static QHash<QString, QImage>& cache();
  // How many files were decoded (tests check that cache hits read nothing).
  static int& loadCount();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int size_;
  std::optional<std::string> iconHash_;
  std::filesystem::path file_;
};

}  // namespace lark
