// Windows, panels, labels, fonts, the program icon and the guarded timer.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

#include "core/AppError.h"
#include "tests/widgets/QtPrinters.h"
#include "widgets/ErrorBox.h"
#include "widgets/Form.h"

namespace {

using widgets::GothicFace;

// Builds real widgets and reads back their geometry, fonts and flags, writes the program icon to
// files and decodes it again, and lets a timer fail repeatedly under a collector. Checks that
// depend on the window system wait until the window is exposed, and the timer test runs the event
// loop itself, since no tick arrives without it.
TEST(Form, IsATopLevelWindowOfFixedClientSizeWithCaptionFontAndIcon) {
  QWidget owner;
  widgets::Form form("Module", 182, 331, &owner);
  EXPECT_TRUE(form.isWindow());
  EXPECT_EQ(form.windowTitle(), "Module");
  EXPECT_EQ(form.minimumSize(), QSize(182, 331));
  EXPECT_EQ(form.maximumSize(), QSize(182, 331));
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_EQ(form.size(), QSize(182, 331));
  form.resize(400, 400);
  EXPECT_EQ(form.size(), QSize(182, 331)) << "the window could be resized";
  EXPECT_EQ(form.font().pixelSize(), 12);
  EXPECT_EQ(QFontInfo(form.font()).family(), "IPAPGothic");
  EXPECT_FALSE(form.windowIcon().isNull());
}

TEST(Form, GothicFacesResolveToTheIpaFontsAtThePixelSize) {
  // The IPA Gothic fonts are part of the program's installed dependencies.
  ASSERT_TRUE(QFontDatabase::hasFamily("IPAPGothic"));
  // Without the fonts the test stops here; otherwise Qt would substitute another family and the
  // cases below would fail less clearly.
  ASSERT_TRUE(QFontDatabase::hasFamily("IPAGothic"));
  const struct {
    GothicFace face;
    int pixels;
    const char* family;
    bool fixedPitch;
  } cases[] = {{GothicFace::Proportional, 12, "IPAPGothic", false},
               {GothicFace::Proportional, 11, "IPAPGothic", false},
               {GothicFace::FixedPitch, 11, "IPAGothic", true},
               {GothicFace::FixedPitch, 12, "IPAGothic", true}};
  for (const auto& c : cases) {
    const QFont font = widgets::GothicFont(c.face, c.pixels);
    // QFontInfo describes the font that was really matched, while QFont would only repeat what was
    // asked for.
    const QFontInfo info(font);
    EXPECT_EQ(info.family(), c.family);
    EXPECT_EQ(info.pixelSize(), c.pixels);
    const QFontMetrics metrics(font);
    // A narrow and a wide letter have equal advances only in a fixed-pitch font, so the comparison
    // itself must equal the expected flag.
    EXPECT_EQ(metrics.horizontalAdvance('i') == metrics.horizontalAdvance('W'), c.fixedPitch)
        << c.family << " at " << c.pixels;
  }
}

TEST(Form, PanelAndLabelSitWhereTheyAreToldAndTheLabelTakesNoFocus) {
  widgets::Form form("Larkspin", 320, 260);
  widgets::Panel panel(&form, 2, 2, 178, 329);
  const QFont font = widgets::GothicFont(GothicFace::FixedPitch, 11);
  widgets::Label label("VOLUME", &panel, 14, 6, 36, 11, font);
  EXPECT_EQ(panel.geometry(), QRect(2, 2, 178, 329));
  EXPECT_EQ(panel.frameShape(), QFrame::Panel);
  EXPECT_EQ(panel.frameShadow(), QFrame::Raised);
  // Relative to the panel, not the form: with the panel at 2, 2 the label starts at 16, 8 in the
  // form.
  EXPECT_EQ(label.geometry(), QRect(14, 6, 36, 11));
  EXPECT_EQ(label.text(), "VOLUME");
  EXPECT_EQ(label.focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(label.font().pixelSize(), 11);
}

TEST(Form, TheIconIsPaintedAndWrittenAsAPngOfTheAskedSize) {
  // Removes the directory and the icons in it when the test ends, also after a failed assertion.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const int size : {16, 48, 256}) {
    const QString path = dir.filePath(QStringLiteral("icon-%1.png").arg(size));
    ASSERT_TRUE(widgets::WriteProgramIconPng(path, size));
    QImageReader reader(path);
    EXPECT_EQ(reader.format(), "png");
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(image.size(), QSize(size, size));
    // Painted, not blank: opaque in the middle, transparent in a corner.
    EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  }
  // A size of zero and, below, a directory that does not exist are both reported by the return
  // value, not by an exception.
  EXPECT_FALSE(widgets::WriteProgramIconPng(dir.filePath("none.png"), 0));
  EXPECT_FALSE(widgets::WriteProgramIconPng("/nonexistent-dir/icon.png", 32));
  EXPECT_FALSE(widgets::ProgramIcon().availableSizes().isEmpty());
}

TEST(Form, TheTimerRunsItsHandlerInsideTheGuard) {
  widgets::ErrorCollector errors;
  widgets::Timer timer(5);
  EXPECT_EQ(timer.Interval(), 5);
  EXPECT_FALSE(timer.IsActive());
  int ticks = 0;
  timer.OnTimer = [&] {
    ++ticks;
    // Each tick fails, yet further ticks must come: the guard catches the exception before it can
    // reach Qt's event loop.
    throw core::AppError("Tick failed");
  };
  timer.Start();
  // Processes events until three ticks have run, for five seconds at most.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 3; }, 5000));
  timer.Stop();
  EXPECT_FALSE(timer.IsActive());
  // Compared with the real count, because more than three ticks may have run before the stop; each
  // must have left exactly one error.
  EXPECT_EQ(errors.Texts().size(), static_cast<std::size_t>(ticks));
  EXPECT_EQ(errors.Texts().front(), "Tick failed.");
}

}  // namespace
