#include "widgets/Form.h"

#include <QFontMetrics>
#include <algorithm>

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

#include "widgets/ErrorBox.h"

namespace widgets {

QFont GothicFont(GothicFace face, int pixelSize) {
  QFont font;
  if (face == GothicFace::Proportional) {
    font.setFamilies({QStringLiteral("IPAPGothic"), QStringLiteral("IPAGothic"),
                      QStringLiteral("Noto Sans CJK JP"), QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
  } else {
    font.setFamilies({QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans Mono CJK JP"),
                      QStringLiteral("DejaVu Sans Mono")});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
  }
  font.setPixelSize(pixelSize);
  return font;
}

QImage ProgramIconImage(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 64.0, size / 64.0);  // drawn on a 64 x 64 grid

  // A dark rounded tile.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x24, 0x2b, 0x3a));
  painter.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

  // The loop: an open ring with an arrow head where it closes.
  const QColor loopColour(0xf2, 0xb1, 0x34);
  QPen ring(loopColour, 5.0, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(ring);
  painter.setBrush(Qt::NoBrush);
  const QRectF ringBox(11, 11, 42, 42);
  painter.drawArc(ringBox, 110 * 16, 300 * 16);  // Qt angles are in sixteenths of a degree
  const double headAngle = 50.0 * M_PI / 180.0;  // where the arc ends (110 + 300 = 410 = 50)
  const QPointF tip(32 + 21 * std::cos(headAngle), 32 - 21 * std::sin(headAngle));
  QPainterPath head;
  head.moveTo(tip + QPointF(-9, -2));
  head.lineTo(tip + QPointF(3, 7));
  head.lineTo(tip + QPointF(5, -8));
  head.closeSubpath();
  painter.setPen(Qt::NoPen);
  painter.setBrush(loopColour);
  painter.drawPath(head);

  // A short waveform inside the ring.
  QPainterPath wave;
  for (int i = 0; i <= 26; ++i) {
    const double x = 19 + i;
    const double envelope = std::sin(M_PI * i / 26.0);
    const double y = 32 - 9 * envelope * std::sin(i * 0.95);
    if (i == 0) wave.moveTo(x, y);
    else wave.lineTo(x, y);
  }
  painter.setPen(QPen(QColor(0x7f, 0xd4, 0xf5), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(wave);
  painter.end();
  return image;
}

QIcon ProgramIcon() {
  static const QIcon icon = [] {
    QIcon made;
    for (const int size : {16, 24, 32, 48, 64, 128}) {
      made.addPixmap(QPixmap::fromImage(ProgramIconImage(size)));
    }
    return made;
  }();
  return icon;
}

bool WriteProgramIconPng(const QString& path, int size) {
  if (size <= 0) return false;
  return ProgramIconImage(size).save(path, "PNG");
}

Form::Form(const QString& caption, int clientWidth, int clientHeight, QWidget* parent)
    : QWidget(parent, Qt::Window) {
  setWindowTitle(caption);
  setFixedSize(clientWidth, clientHeight);
  setFont(GothicFont(GothicFace::Proportional, 12));
  setWindowIcon(ProgramIcon());
}

Panel::Panel(QWidget* parent, int left, int top, int width, int height) : QFrame(parent) {
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setLineWidth(1);
  setGeometry(left, top, width, height);
}

Label::Label(const QString& caption, QWidget* parent, int left, int top, int width, int height,
             const QFont& font)
    : QLabel(caption, parent) {
  setFocusPolicy(Qt::NoFocus);
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setMargin(0);
  // Captions are laid out for the Gothic faces' narrow forms; where the face at hand draws a
  // caption wider than its label, it is condensed to fit rather than cut off.
  QFont fitted = font;
  const int advance = QFontMetrics(fitted).horizontalAdvance(caption);
  if (advance > width && advance > 0) fitted.setStretch(std::max(50, width * 100 / advance));
  setFont(fitted);
  setGeometry(left, top, width, height);
}

Timer::Timer(int intervalMs, QObject* parent) : QObject(parent) {
  timer_.setInterval(intervalMs);
  connect(&timer_, &QTimer::timeout, this, [this] { RaiseGuarded(OnTimer); });
}

}  // namespace widgets
