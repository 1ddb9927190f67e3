/*
 * Paints a project's icon, or the default one, clipped to a rounded square. Setting an icon only
 * stores its hash and path; the file is read at the next paint, and the decoded image is then
 * shared by all views through the hash.
 */
#include "LarkspireServer/MenuBar/ProjectIconView.hpp"

#include <QPainter>
#include <QPainterPath>

#include "LarkspireServer/MenuBar/DefaultAppIconPainter.hpp"

namespace lark {

ProjectIconView::ProjectIconView(int size, QWidget* parent) : QWidget(parent), size_(size) { setFixedSize(size, size); }

QHash<QString, QImage>& ProjectIconView::cache() {
  static QHash<QString, QImage> images;
  return images;
}

int& ProjectIconView::loadCount() {
  static int count = 0;
  return count;
}

void ProjectIconView::setIcon(std::optional<std::string> iconHash, std::filesystem::path file) {
  // An unchanged pair costs no repaint. A new path with a known hash repaints, but the image still
  // comes from the cache.
  if (iconHash == iconHash_ && file == file_) return;
  iconHash_ = std::move(iconHash);
  file_ = std::move(file);
  update();
}

QImage ProjectIconView::image() const {
  if (!iconHash_) return {};
  const QString key = QString::fromStdString(*iconHash_);
  auto found = cache().constFind(key);
  if (found != cache().constEnd()) return *found;
  ++loadCount();
  QImage loaded(QString::fromStdString(file_.string()));
  if (loaded.isNull()) return {};
  cache().insert(key, loaded);
  return loaded;
}

void ProjectIconView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF square(0, 0, size_, size_);
  QPainterPath clip;
  // At size 28 the corner radius is 0.27 * 28 = 7.56 px.
  clip.addRoundedRect(square, 0.27 * size_, 0.27 * size_);
  painter.setClipPath(clip);
  QImage icon = image();
  if (!icon.isNull()) {
    painter.drawImage(square, icon);
  } else {
    paintDefaultAppIcon(painter, square);
  }
}

}  // namespace lark
