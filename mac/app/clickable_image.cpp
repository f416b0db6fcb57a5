/*
 * Turns packed RGB into a QImage and paints pictures: ImageView fills its area dark grey and draws
 * the picture scaled to fit and centred. clickableNSImage paints the same way, then adds a thick
 * amber frame when raised or a one-pixel grey frame otherwise, and emits clicked with itself on
 * any mouse press.
 */
#include "mac/app/clickable_image.h"

#include <QPainter>

namespace tollvane::mac {

QImage toImage(const uint8_t* rgb, int width, int height) {
    if (rgb == nullptr || width <= 0 || height <= 0) return {};
    // The stride is three bytes per pixel, and copy() detaches the result from the caller's
    // buffer, which the wrapping QImage only borrows.
    return QImage(rgb, width, height, width * 3, QImage::Format_RGB888).copy();
}

ImageView::ImageView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(80, 52);
}

void ImageView::setImage(const QImage& image) {
    image_ = image;
    update();
}

QSize ImageView::sizeHint() const { return hint_; }

void ImageView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(32, 32, 34));
    if (image_.isNull()) return;
    // For example, a 640x480 picture in a 324x210 view scales to 280x210 and is placed 22 pixels
    // from the left edge.
    QSize s = image_.size().scaled(size(), Qt::KeepAspectRatio);
    QRect target(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image_);
}

clickableNSImage::clickableNSImage(QWidget* parent) : ImageView(parent) {
    hint_ = QSize(120, 78);
    setMinimumSize(60, 40);
    setCursor(Qt::PointingHandCursor);
}

void clickableNSImage::setFrame(Frame frame) {
    frame_ = frame;
    update();
}

void clickableNSImage::mousePressEvent(QMouseEvent*) { emit clicked(this); }

void clickableNSImage::paintEvent(QPaintEvent* e) {
    ImageView::paintEvent(e);
    QPainter p(this);
    if (frame_ == Frame::Raised) {
        p.setPen(QPen(QColor(255, 176, 32), 4));
        p.drawRect(rect().adjusted(2, 2, -2, -2));
    } else {
        p.setPen(QPen(QColor(110, 110, 116), 1));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

}  // namespace tollvane::mac
