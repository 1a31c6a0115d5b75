// The picture view: JPEG decoding with its size limit and its handling of bad
// bytes, BMP through Qt, WMF and EMF metafiles made here record by record,
// and scroll bars following the picture's size.
#include "core/ScrollImage.h"

#include "support/Metafiles.h"
#include "support/TempEnv.h"
#include "support/Wait.h"

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QtEndian>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

QByteArray JpegOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPG", 95));
    return bytes;
}

QImage Filled(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

bool Near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12
        && std::abs(a.blue() - b.blue()) < 12;
}

TEST(DecodeJpegTest, DecodesSizeAndColour)
{
    const QColor orange(230, 120, 30);
    QImage image;
    QString error;
    ASSERT_TRUE(DecodeJpeg(JpegOf(Filled(37, 21, orange)), image, &error)) << error.toStdString();
    EXPECT_EQ(image.size(), QSize(37, 21));
    EXPECT_TRUE(Near(image.pixelColor(18, 10), orange));

    ASSERT_TRUE(DecodeJpeg(JpegOf(Filled(8, 8, Qt::gray).convertToFormat(QImage::Format_Grayscale8)), image, &error));
    EXPECT_EQ(image.format(), QImage::Format_Grayscale8);
    EXPECT_TRUE(Near(image.pixelColor(3, 3), Qt::gray));

    // Over the memory allowed, the largest eighth that fits; under an eighth, refused.
    const QByteArray picture = JpegOf(Filled(64, 48, orange));
    ASSERT_TRUE(DecodeJpeg(picture, image, &error, 64 * 48 * 3 / 2)) << error.toStdString();
    EXPECT_EQ(image.size(), QSize(40, 30));
    EXPECT_TRUE(Near(image.pixelColor(20, 20), orange));
    EXPECT_FALSE(DecodeJpeg(picture, image, &error, 8 * 6 * 3 - 1));
    EXPECT_TRUE(error.contains(u"too large to show")) << error.toStdString();
}

TEST(DecodeJpegTest, BadBytesFailWithAReason)
{
    QRandomGenerator rng(7);
    QByteArray noise(4096, '\0');
    for (char &c : noise)
        c = static_cast<char>(rng.bounded(256));
    // Noisy pixels, so that most of the file is picture data rather than header.
    QImage speckled(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            speckled.setPixel(x, y, rng.generate());
    const QByteArray whole = JpegOf(speckled);
    const QByteArray shortHeader = whole.left(whole.indexOf("\xff\xda") - 20);

    for (const QByteArray &bytes : {QByteArray(), noise, shortHeader}) {
        QImage image(1, 1, QImage::Format_RGB32);
        QString error;
        EXPECT_FALSE(DecodeJpeg(bytes, image, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(image.size(), QSize(1, 1)) << "a failed decode leaves the image alone";
    }
    // Missing picture data past the header is filled in by libjpeg with a
    // warning; the picture still comes out at its full size.
    QImage image;
    QString error;
    EXPECT_TRUE(DecodeJpeg(whole.left(whole.size() / 2), image, &error));
    EXPECT_EQ(image.size(), QSize(64, 64));
}

TEST(DecodeJpegTest, HugeHeaderIsRefusedBeforeDecoding)
{
    QByteArray bytes = JpegOf(Filled(16, 16, Qt::red));
    // Baseline frame header: FF C0, length (2), precision (1), height (2), width (2).
    const qsizetype sof = bytes.indexOf("\xff\xc0");
    ASSERT_GT(sof, 0);
    const auto setSize = [&](int width, int height) {
        bytes[sof + 5] = static_cast<char>(height >> 8);
        bytes[sof + 6] = static_cast<char>(height & 0xff);
        bytes[sof + 7] = static_cast<char>(width >> 8);
        bytes[sof + 8] = static_cast<char>(width & 0xff);
    };
    QImage image;
    QString error;
    setSize(60000, 60000);
    EXPECT_FALSE(DecodeJpeg(bytes, image, &error));
    EXPECT_TRUE(error.contains(u"too large")) << error.toStdString();
    EXPECT_TRUE(image.isNull());
    // Each side within the limit, their product not.
    setSize(20000, 20000);
    EXPECT_FALSE(DecodeJpeg(bytes, image, &error));
    EXPECT_TRUE(error.contains(u"too large")) << error.toStdString();
}

TEST(MetafileTest, HostileMetafilesAreRefusedWithAReason)
{
    const QByteArray wmf = Wmf(Qt::red, 200, 100);
    const QByteArray emf = Emf(Qt::green, 200, 100);
    const auto patched32 = [](QByteArray bytes, qsizetype at, quint32 value) {
        qToLittleEndian<quint32>(value, bytes.data() + at);
        return bytes;
    };
    const qsizetype wmfFirstRecord = 22 + 18;
    const qsizetype emfFirstRecord = 88;
    const struct { const char *name; bool (*decode)(const QByteArray &, QImage &, QString *); QByteArray bytes; const char *reason; } cases[] = {
        {"empty WMF", DecodeWmf, {}, "header"},
        {"WMF without header", DecodeWmf, wmf.mid(wmfFirstRecord), "header"},
        {"WMF cut in a record", DecodeWmf, wmf.left(wmf.size() - 8), "record"},
        {"WMF without end record", DecodeWmf, wmf.left(wmf.size() - 6), "end record"},
        {"WMF record of size 0", DecodeWmf, patched32(wmf, wmfFirstRecord, 0), "record"},
        {"WMF record past the end", DecodeWmf, patched32(wmf, wmfFirstRecord, 0x7fffffff), "record"},
        {"WMF stating a huge record", DecodeWmf, patched32(wmf, 22 + 12, 0x69bc4f62), "larger than the file"},
        {"WMF of absurd size", DecodeWmf, Wmf(Qt::red, 32000, 32000), "too large"},
        {"empty EMF", DecodeEmf, {}, "header"},
        {"EMF without signature", DecodeEmf, patched32(emf, 40, 0x20202020), "header"},
        {"EMF description past its header", DecodeEmf, patched32(emf, 60, 12), "outside"},
        {"EMF description of no length", DecodeEmf, patched32(emf, 64, 132), "outside"},
        {"EMF record past the end", DecodeEmf, patched32(emf, emfFirstRecord + 4, 0xfffffff0), "record"},
        {"EMF without end record", DecodeEmf, emf.left(emf.size() - 20), "end record"},
        {"EMF of absurd size", DecodeEmf, Emf(Qt::green, 60000, 60000), "too large"},
    };
    for (const auto &c : cases) {
        QImage image(1, 1, QImage::Format_RGB32);
        QString error;
        EXPECT_FALSE(c.decode(c.bytes, image, &error)) << c.name;
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << c.name << ": " << error.toStdString();
        EXPECT_EQ(image.size(), QSize(1, 1)) << c.name;
    }
}

// What a converter made of a metafile is rendered only as SafeSvg writes it
// anew: the metafile's text (its stand-ins) escaped, a style sheet left
// behind, and refused when anything in it refers outside the document.
TEST(MetafileTest, TheDrawnSvgKeepsToItself)
{
    const auto svg = [](const QByteArray &body) {
        return R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)" + body + "</svg>";
    };
    const auto image = [&](const QByteArray &link) { return svg(R"(<image width="1" height="1" xlink:href=")" + link + "\"/>"); };
    const QByteArray pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQ"
                             "DwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    QByteArray safe;
    QString error;
    const QByteArray kept = svg("<text id=\"t\"><![CDATA[a\uE000\uE001\uE002]]>\x04</text>"
                                R"x(<use xlink:href="#t" fill="url( '#t')"/><image xlink:href=")x" + pixel + "\"/>");
    ASSERT_TRUE(SafeSvg(R"(<?xml-stylesheet href="s.css"?>)" + kept, safe, &error)) << error.toStdString();
    EXPECT_TRUE(safe.contains("<text id=\"t\">a&lt;&gt;&amp;&quot;</text>") && safe.contains(pixel) && !safe.contains("s.css"))
        << safe.toStdString();
    for (const QByteArray &outside :
         {image("/etc/hostname"), image("hostname"), image("file:///etc/hostname"),
          image("data:image/svg+xml;base64," + image("/etc/hostname").toBase64()), svg(R"(<use xlink:href="other.svg#r"/>)"),
          svg(R"x(<rect fill="url(other.svg#g)"/>)x"), svg("<style>@import 'other.css';</style>"),
          svg(R"(<style>rect { fill: u\72l(other.svg#g) }</style>)"),
          R"(<!DOCTYPE svg [<!ENTITY e SYSTEM "/etc/hostname">]>)" + svg("<text>&e;</text>")}) {
        EXPECT_FALSE(SafeSvg(outside, safe, &error)) << outside.toStdString();
        EXPECT_TRUE(error.contains(u"outside")) << outside.toStdString() << ": " << error.toStdString();
    }
}

class ScrollImageTest : public testsupport::TempEnvTest {
protected:
    QString Save(const QImage &image, const QString &name)
    {
        const QString path = env.file(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        if (name.endsWith(u".jpg", Qt::CaseInsensitive))
            file.write(JpegOf(image));
        else
            EXPECT_TRUE(image.save(&file, name.endsWith(u".ico") ? "ICO" : "BMP"));
        return path;
    }
};

// Every kind is drawn by the child program while the view goes on.
TEST_F(ScrollImageTest, LoadsByExtension)
{
    TScrollImage view;
    QString error;
    const auto load = [&](const QString &path) {
        EXPECT_TRUE(view.LoadFromFile(path, &error)) << path.toStdString() << ": " << error.toStdString();
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !view.Drawing(); }, 60000)) << path.toStdString();
    };
    load(Save(Filled(30, 20, Qt::green), "a.bmp"));
    EXPECT_EQ(view.Picture().size(), QSize(30, 20));
    EXPECT_EQ(view.Picture().pixelColor(5, 5), QColor(Qt::green));
    EXPECT_EQ(view.Image()->size(), QSize(30, 20));

    load(Save(Filled(16, 16, Qt::yellow), "i.ico"));
    EXPECT_EQ(view.Picture().pixelColor(8, 8), QColor(Qt::yellow));

    load(Save(Filled(12, 9, Qt::red), "b.JPG"));
    EXPECT_EQ(view.Picture().size(), QSize(12, 9));

    // An unknown extension is refused at once, keeping the picture.
    EXPECT_FALSE(view.LoadFromFile(env.file("c.png"), &error));
    EXPECT_TRUE(error.contains(u"unknown picture file extension")) << error.toStdString();
    EXPECT_EQ(view.Picture().size(), QSize(12, 9));
    // A JPEG under a bitmap's name goes to the bitmap reader and fails, and
    // a missing file fails: the view says why.
    const QString jpegBytes = Save(Filled(4, 4, Qt::red), "c.jpg");
    const QString misnamed = env.file("c.bmp");
    ASSERT_TRUE(QFile::copy(jpegBytes, misnamed));
    for (const QString &bad : {misnamed, env.file("none.jpg")}) {
        load(bad);
        EXPECT_TRUE(view.Picture().isNull());
        EXPECT_TRUE(view.Line().startsWith(u"*** The picture is not shown: ")) << view.Line().toStdString();
    }
}

// Shrinking averages the pixels each pixel covers, keeps the shape and
// stays within the bytes allowed, whatever the format.
TEST(ShrunkWithinTest, AveragesWithinTheBytesAllowed)
{
    QImage halves(400, 200, QImage::Format_RGB888);
    halves.fill(Qt::red);
    for (int y = 0; y < 200; ++y)
        for (int x = 200; x < 400; ++x)
            halves.setPixelColor(x, y, Qt::blue);
    QImage stripes(300, 300, QImage::Format_ARGB32);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 300; ++x)
            stripes.setPixelColor(x, y, x % 2 ? QColor(255, 255, 255, 255) : QColor(0, 0, 0, 0));
    const struct { QImage picture; qint64 maxBytes; QSize size; QColor left; } cases[] = {
        {halves, 400 * 200 * 4, QSize(400, 200), Qt::red}, // fits: itself
        {halves, 100 * 50 * 4, QSize(100, 50), Qt::red},
        {halves.convertToFormat(QImage::Format_Indexed8), 40 * 20 * 4, QSize(40, 20), Qt::red},
        // Transparent pixels add no colour: half-covered white.
        {stripes, 150 * 150 * 4, QSize(150, 150), QColor(255, 255, 255, 127)},
    };
    for (const auto &c : cases) {
        const QImage shrunk = ShrunkWithin(c.picture, c.maxBytes);
        EXPECT_EQ(shrunk.size(), c.size);
        EXPECT_LE(qint64(shrunk.width()) * shrunk.height() * 4, c.maxBytes);
        const QColor left = shrunk.pixelColor(1, 1);
        EXPECT_TRUE(Near(left, c.left) && std::abs(left.alpha() - c.left.alpha()) <= 1) << left.name(QColor::HexArgb).toStdString();
        if (c.picture.width() == 400 && shrunk.width() < 400)
            EXPECT_TRUE(Near(shrunk.pixelColor(shrunk.width() - 2, 1), Qt::blue));
    }
}

// Metafiles are drawn on white; the view shows the picture when it comes,
// or why it is not shown.
TEST_F(ScrollImageTest, ShowsMetafilesDrawnOnWhite)
{
    TScrollImage view;
    view.resize(260, 160);
    view.show();
    const auto load = [&](const char *name, const QByteArray &bytes) {
        env.writeFile(QLatin1String(name), bytes);
        QString error;
        EXPECT_TRUE(view.LoadFromFile(env.file(QLatin1String(name)), &error)) << name << ": " << error.toStdString();
        EXPECT_TRUE(view.Drawing());
        EXPECT_EQ(view.Line(), QStringLiteral("Drawing the picture..."));
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !view.Drawing(); }, 60000)) << name;
    };
    for (const auto &[name, bytes, fill] : {std::tuple{"r.wmf", Wmf(Qt::red, 200, 100), QColor(Qt::red)},
                                           std::tuple{"g.EMF", Emf(Qt::green, 200, 100), QColor(Qt::green)}}) {
        load(name, bytes);
        ASSERT_TRUE(view.Line().isEmpty()) << name << ": " << view.Line().toStdString();
        const QSize size = view.Picture().size();
        EXPECT_TRUE(std::abs(size.width() - 200) <= 1 && std::abs(size.height() - 100) <= 1) << name;
        EXPECT_TRUE(Near(view.Picture().pixelColor(100, 50), fill)) << name;
        // The frame is wider than the rectangle: the margin shows white paper.
        EXPECT_EQ(view.Picture().pixelColor(2, 2), QColor(Qt::white)) << name;
        // What the window shows, not only what was decoded.
        QApplication::processEvents();
        EXPECT_TRUE(Near(view.grab().toImage().pixelColor(100, 50), fill)) << name;
    }
    // A refusal in the child program comes back as the view's line.
    load("cut.wmf", Wmf(Qt::red, 200, 100).chopped(8));
    EXPECT_TRUE(view.Picture().isNull());
    EXPECT_EQ(view.Line(), QStringLiteral("*** The picture is not shown: WMF: a record does not fit in the file"));
    // Hiding the view lets its picture go.
    load("r.wmf", Wmf(Qt::red, 200, 100));
    EXPECT_FALSE(view.Picture().isNull());
    view.hide();
    EXPECT_TRUE(view.Picture().isNull());
}

// Text in a metafile that would end its element in the SVG and add a picture
// of a file outside the metafile's folder: the drawing shows it as text and
// never opens that file.
TEST_F(ScrollImageTest, AMetafileDrawsItsTextAndNoFileItNames)
{
    const QString outside = Save(Filled(400, 100, Qt::red), QStringLiteral("outside.bmp"));
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(outside).constData(), IN_OPEN), 0);
    const QString image = R"(<image width="400" height="100" xlink:href=")" + outside + R"("/>)";
    TScrollImage view;
    for (const auto &[name, bytes] : {std::pair{"drawn/t.emf", EmfWithText("]]></text>" + image + "<text><![CDATA[")},
                                      std::pair{"drawn/t.wmf", WmfWithText(("</text>" + image + "<text>").toUtf8())}}) {
        env.writeFile(QLatin1String(name), bytes);
        ASSERT_TRUE(view.LoadFromFile(env.file(QLatin1String(name))));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return !view.Drawing(); }, 60000)) << name;
        EXPECT_TRUE(view.Line().isEmpty()) << name << ": " << view.Line().toStdString();
        EXPECT_NE(view.Picture().pixelColor(200, 50), QColor(Qt::red)) << name;
    }
    inotify_event event;
    EXPECT_EQ(::read(watch, &event, sizeof event), -1) << "the file outside was opened";
    ::close(watch);
}

// A drawing whose program is gone by the time it runs ends at once, not at
// its CPU limit a minute later: bash starts it on a metafile that would draw
// for ever, its answer read through a pipe, and exits; it waits for another
// parent before it becomes the drawing program.
TEST_F(ScrollImageTest, ADrawingWhoseProgramIsGoneEnds)
{
    env.writeFile(QStringLiteral("loop.wmf"), WmfWithBitmapOfNoHeaderSize());
    const QString orphan = QStringLiteral(R"(echo $$ >"$3"; while read -r _ _ _ parent _ </proc/$$/stat && [ $parent = $4 ];)"
                                          R"( do sleep 0.01; done; exec "$1" picture "$2")");
    QProcess bash;
    bash.setStandardErrorFile(QProcess::nullDevice()); // a pipe closing with bash would end the drawing's warnings
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral(R"(exec 3< <(exec sh -c "$0" sh "$@" $$))"), orphan,
                                        testsupport::BinPath(QStringLiteral("content_child")), env.file(QStringLiteral("loop.wmf")),
                                        env.file(QStringLiteral("pid"))});
    pid_t drawing = 0;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (drawing = env.readFile(QStringLiteral("pid")).toInt()) > 0; }));
    const auto ended = [&] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(drawing));
        return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
    };
    if (!testsupport::WaitUntil(ended, 30000)) {
        ::kill(drawing, SIGKILL);
        FAIL() << "the drawing runs on without its program";
    }
}

TEST_F(ScrollImageTest, ScrollBarsFollowThePictureSize)
{
    TScrollImage view;
    view.resize(200, 150);
    view.show();
    const auto load = [&](int width, int height) {
        ASSERT_TRUE(view.LoadFromFile(Save(Filled(width, height, Qt::blue), "p.bmp")));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return !view.Drawing(); }, 60000));
        QApplication::processEvents();
    };
    load(50, 40);
    EXPECT_FALSE(view.horizontalScrollBar()->isVisible());
    EXPECT_FALSE(view.verticalScrollBar()->isVisible());
    EXPECT_EQ(view.Image()->pos(), QPoint(0, 0));

    load(600, 50);
    EXPECT_TRUE(view.horizontalScrollBar()->isVisible());
    EXPECT_FALSE(view.verticalScrollBar()->isVisible());

    load(50, 40);
    EXPECT_FALSE(view.horizontalScrollBar()->isVisible());
    EXPECT_FALSE(view.verticalScrollBar()->isVisible());
}

} // namespace
