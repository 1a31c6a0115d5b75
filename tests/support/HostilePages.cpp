#include "HostilePages.h"

#include <QBuffer>
#include <QImage>
#include <QtEndian>

#include <gtest/gtest.h>

QByteArray PngOf(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG", 9));
    return bytes;
}

namespace {

quint32 Crc32(QByteArrayView bytes)
{
    quint32 crc = 0xFFFFFFFF;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return ~crc;
}

} // namespace

QByteArray ShortPng(QByteArray png)
{
    const qsizetype type = png.lastIndexOf("IDAT");
    const quint32 length = qFromBigEndian<quint32>(png.constData() + type - 4) - 8;
    qToBigEndian<quint32>(length, png.data() + type - 4);
    png.remove(type + 4 + length, 8);
    qToBigEndian<quint32>(Crc32(QByteArrayView(png.constData() + type, 4 + length)), png.data() + type + 4 + length);
    return png;
}

QByteArray IcoHolding(const QByteArray &png)
{
    QByteArray ico(22, '\0');
    qToLittleEndian<quint16>(1, ico.data() + 2);
    qToLittleEndian<quint16>(1, ico.data() + 4);
    qToLittleEndian<quint16>(1, ico.data() + 10);
    qToLittleEndian<quint16>(32, ico.data() + 12);
    qToLittleEndian<quint32>(quint32(png.size()), ico.data() + 14);
    qToLittleEndian<quint32>(22, ico.data() + 18);
    return ico + png;
}

QByteArray GifBomb()
{
    QByteArray gif("GIF89a");
    gif += QByteArray(7, '\0');
    qToLittleEndian<quint16>(5700, gif.data() + 6);
    qToLittleEndian<quint16>(5700, gif.data() + 8);
    QByteArray picture(10, '\0');
    picture[0] = ',';
    qToLittleEndian<quint16>(5700, picture.data() + 5);
    qToLittleEndian<quint16>(5700, picture.data() + 7);
    return gif + picture + QByteArray("\x08\x09") + QByteArray(9, '\xff') + QByteArray(1, '\0');
}

QByteArray PictureNamingPage(const QByteArrayList &names)
{
    QByteArray page = "<html><body><p>pictures</p>";
    for (const QByteArray &name : names)
        page += "<img src=\"" + name + "\">";
    return page + "</body></html>";
}

QByteArrayList Numbered(const QByteArray &name, int count)
{
    QByteArrayList names;
    for (int i = 1; i <= count; ++i)
        names.append(name + '?' + QByteArray::number(i));
    return names;
}

QByteArray NestedTables(int depth)
{
    return "<html><body>" + QByteArray("<table><tr><td>").repeated(depth) + "deep"
        + QByteArray("</td></tr></table>").repeated(depth) + "</body></html>";
}

QByteArray StyleRulesOverBlocks(int count)
{
    return "<html><head><style>" + QByteArray("a div{} ").repeated(count) + "</style></head><body>"
        + QByteArray("<div>").repeated(count) + "deep" + QByteArray("</div>").repeated(count) + "</body></html>";
}

QByteArray Paragraphs(qint64 bytes)
{
    return QByteArray("<p>x</p>").repeated(bytes / 8);
}
