// Picture views of the main window: ImageView shows a picture scaled to fit;
// clickableNSImage is a slot thumbnail that reports a press with itself as
// the sender and draws the grey-bezel or the raised (selected) frame.
#pragma once

#include <QImage>
#include <QWidget>

namespace tollvane::mac {

class ImageView : public QWidget {
    Q_OBJECT
public:
    explicit ImageView(QWidget* parent = nullptr);
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    QImage image_;
    QSize hint_{324, 210};
    friend class clickableNSImage;
};

class clickableNSImage : public ImageView {
    Q_OBJECT
public:
    enum class Frame { GreyBezel, Raised };
    explicit clickableNSImage(QWidget* parent = nullptr);
    void setFrame(Frame frame);
    Frame frame() const { return frame_; }

signals:
    void clicked(clickableNSImage* sender);

protected:
    void mousePressEvent(QMouseEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    Frame frame_ = Frame::GreyBezel;
};

// A deep copy of packed RGB as a displayable picture.
QImage toImage(const uint8_t* rgb, int width, int height);

}  // namespace tollvane::mac
