#pragma once
// Metafiles made record by record for tests.
#include <QByteArray>
#include <QColor>
#include <QString>

// A placeable WMF and an EMF of width x height units, each a rectangle filled
// with one colour and inset by 10 units on white.
QByteArray Wmf(QColor fill, int width, int height);
QByteArray Emf(QColor fill, int width, int height);

// Many drawing records on a large frame: count ellipses, nearly as large as
// the square frame of side units.
QByteArray WmfOfEllipses(int count, int side);
QByteArray EmfOfEllipses(int count, int side);

// A WMF whose stretched bitmap has a header that gives its own size as 0,
// which sends libwmf's bitmap reader into an endless loop.
QByteArray WmfWithBitmapOfNoHeaderSize();

// Metafiles that write text: the WMF twice, by both of its text records (the
// second clipped to a rectangle).
QByteArray WmfWithText(const QByteArray &text);
QByteArray EmfWithText(const QString &text);
