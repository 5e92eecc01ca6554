/*
 * Supplies the building blocks of the program's windows: fonts, a drawn icon, fixed-size forms
 * with context menus, panels, labels and a guarded timer. A form installs its caption keeper
 * first, then sets its title, size, font and icon. The keeper is an event filter that writes the
 * title straight into the X11 window properties whenever the title or native window changes or the
 * window is shown; without XCB support that write does nothing.
 */
#include "widgets/Form.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#ifdef LARKSPIN_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

#include "widgets/ErrorBox.h"

namespace widgets {

// Qt tries the families in the order given and falls back on the style hint when none is
// installed. The size is in pixels, not points, so text keeps its proportion to layouts given in
// pixels.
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

// Everything below is in grid units, which the scale turns into pixels: at size 16 the factor is
// 0.25, so the ring's pen of 5 units is 1.25 pixels wide. The size must be positive.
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
  // Starts at 110 degrees and runs anticlockwise through 300, leaving a gap of 60 degrees at the
  // top for the arrow head.
  painter.drawArc(ringBox, 110 * 16, 300 * 16);  // Qt angles are in sixteenths of a degree
  const double headAngle = 50.0 * M_PI / 180.0;  // where the arc ends (110 + 300 = 410 = 50)
  // The ring's centre is (32, 32) and its radius 42 / 2 = 21. The sine is subtracted because y
  // grows downwards, so the point is about (45.5, 15.9).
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
  // The envelope is 0 at both ends and 1 at i = 13, so the wave begins and ends on the centre line
  // and stays within 9 units of it.
  for (int i = 0; i <= 26; ++i) {
    const double x = 19 + i;
    const double envelope = std::sin(M_PI * i / 26.0);
    const double y = 32 - 9 * envelope * std::sin(i * 0.95);
    if (i == 0)
      wave.moveTo(x, y);
    else
      wave.lineTo(x, y);
  }
  painter.setPen(QPen(QColor(0x7f, 0xd4, 0xf5), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(wave);
  // Ends painting before the image is returned, as the painter would otherwise still be active on
  // it.
  painter.end();
  return image;
}

QIcon ProgramIcon() {
  // Built on the first call and shared afterwards. Pixmaps need a running GUI application, so that
  // call must come after its creation. Each size is drawn afresh, which keeps the small ones
  // sharper than scaling one picture.
  static const QIcon icon = [] {
    QIcon made;
    for (const int size : {16, 24, 32, 48, 64, 128}) {
      made.addPixmap(QPixmap::fromImage(ProgramIconImage(size)));
    }
    return made;
  }();
  return icon;
}

// False for a size that gives no image, and also when the file cannot be written.
bool WriteProgramIconPng(const QString& path, int size) {
  if (size <= 0) return false;
  return ProgramIconImage(size).save(path, "PNG");
}

namespace {

#ifdef LARKSPIN_HAVE_XCB
// Waits for the server's answer. The 0 asks it to create the atom when the name is new. The reply
// is allocated by XCB and freed here; a failed request gives XCB_ATOM_NONE.
xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
      nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// The 8 declares the data as single bytes, so the length is the byte count of the encoded text.
void SetTextProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                     xcb_atom_t type, const QByteArray& text) {
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, type, 8,
                      static_cast<uint32_t>(text.size()), text.constData());
}
#endif

// Writes the caption into the window's title properties after Qt has written its own: Qt's
// requests go out first, so these are the ones that stay.
void WriteExactCaption(QWidget* window) {
#ifdef LARKSPIN_HAVE_XCB
  // Asking for winId() would create a native window that does not exist yet, so such a widget is
  // left alone; the filter writes its caption later.
  if (!window->isWindow() || !window->testAttribute(Qt::WA_WState_Created)) return;
  auto* x11 =
      qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  // On a platform other than X11 there is no connection, and Qt's own title stands.
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  static const xcb_atom_t netWmName = InternAtom(connection, "_NET_WM_NAME");
  static const xcb_atom_t utf8String = InternAtom(connection, "UTF8_STRING");
  if (netWmName == XCB_ATOM_NONE || utf8String == XCB_ATOM_NONE) return;
  const auto id = static_cast<xcb_window_t>(window->winId());
  const QString caption = window->windowTitle();
  SetTextProperty(connection, id, netWmName, utf8String, caption.toUtf8());
  // WM_NAME as Latin-1 text where the caption has no other characters, else as UTF-8.
  const bool latin1 =
      std::all_of(caption.begin(), caption.end(), [](QChar c) { return c.unicode() <= 0xFF; });
  // A caption with "é" (U+00E9) still goes out as Latin-1; one Japanese character switches the
  // whole text to UTF-8. The type and the bytes must be chosen by the same test.
  SetTextProperty(connection, id, XCB_ATOM_WM_NAME,
                  latin1 ? xcb_atom_t{XCB_ATOM_STRING} : utf8String,
                  latin1 ? caption.toLatin1() : caption.toUtf8());
  xcb_flush(connection);
#else
  (void)window;
#endif
}

// Lives as a child of the window it watches and is deleted with it. Its object name marks the
// window as already served.
class ExactCaption final : public QObject {
 public:
  static constexpr const char* kName = "larkspinExactCaption";

  explicit ExactCaption(QWidget* window) : QObject(window) {
    setObjectName(QLatin1String(kName));
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = static_cast<QWidget*>(watched);
    switch (event->type()) {
      case QEvent::WindowTitleChange:
      case QEvent::WinIdChange:
        WriteExactCaption(window);
        break;
      case QEvent::Show:
        // Some windows (dialogs) have their title written again while they are being shown.
        WriteExactCaption(window);
        // Runs once control is back in the event loop. The window is the timer's context, so the
        // call is dropped if the window is destroyed first.
        QTimer::singleShot(0, window, [window] { WriteExactCaption(window); });
        break;
      default:
        break;
    }
    // The filter only watches; returning true would keep the event from the window.
    return false;
  }
};

}  // namespace

// Calling this again for the same window changes nothing, so a second filter is never installed.
// The immediate write covers a window that already has its native window and title.
void KeepExactCaption(QWidget* window) {
  const QString name = QLatin1String(ExactCaption::kName);
  if (window->findChild<QObject*>(name, Qt::FindDirectChildrenOnly) != nullptr) return;
  new ExactCaption(window);
  WriteExactCaption(window);
}

Form::Form(const QString& caption, int clientWidth, int clientHeight, QWidget* parent)
    : QWidget(parent, Qt::Window) {
  KeepExactCaption(this);
  setWindowTitle(caption);
  setFixedSize(clientWidth, clientHeight);
  setFont(GothicFont(GothicFace::Proportional, 12));
  setWindowIcon(ProgramIcon());
}

// The form's own actions come first and OnMenu's follow. The menu only shows the form's actions;
// they still belong to whoever created them.
void Form::FillContextMenu(QMenu& menu) {
  const QList<QAction*> own = actions();
  menu.addActions(own);
  if (OnMenu) {
    if (!own.isEmpty()) menu.addSeparator();
    OnMenu(menu);
  }
}

void Form::contextMenuEvent(QContextMenuEvent* event) {
  if (!OnMenu && actions().isEmpty()) {
    QWidget::contextMenuEvent(event);
    return;
  }
  PopUpMenu(
      this, [this](QMenu& menu) { FillContextMenu(menu); }, event->globalPos());
  event->accept();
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
  // Shows a caption that contains markup characters literally instead of as rich text.
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setMargin(0);
  // Captions are laid out for the Gothic faces' narrow forms; where the face at hand draws a
  // caption wider than its label, it is condensed to fit rather than cut off.
  QFont fitted = font;
  const int advance = QFontMetrics(fitted).horizontalAdvance(caption);
  // A caption 150 pixels wide in a label of 120 is condensed to 120 * 100 / 150 = 80 percent.
  // Below 50 percent it is condensed no further, so a caption more than twice the label's width
  // still does not fit. The fit is made once, for the caption given here.
  if (advance > width && advance > 0) fitted.setStretch(std::max(50, width * 100 / advance));
  setFont(fitted);
  setGeometry(left, top, width, height);
}

// Sets the interval without starting the timer. OnTimer is looked up at each timeout, so it can be
// bound or replaced later, and an error it raises is shown without stopping the timer.
Timer::Timer(int intervalMs, QObject* parent) : QObject(parent) {
  timer_.setInterval(intervalMs);
  connect(&timer_, &QTimer::timeout, this, [this] { RaiseGuarded(OnTimer); });
}

}  // namespace widgets
