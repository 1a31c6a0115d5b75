#pragma once
// Pages and pictures that a peer may build to hurt the window that shows
// them, made by code for the tests and the page bench.
#include <QByteArray>
#include <QByteArrayList>
#include <QRgb>

// A PNG of width x height in one colour, as Qt writes it.
QByteArray PngOf(int width, int height, QRgb colour = 0xff008080);
// The PNG with its data stream 8 bytes short: its last IDAT chunk cut (and
// its checksum made right again), so that the picture fails only at its end.
QByteArray ShortPng(QByteArray png);
// An ICO whose one entry (its directory says 256x256) holds a PNG.
QByteArray IcoHolding(const QByteArray &png);
// 35 bytes of GIF declaring a 5700x5700 screen and picture, then garbage
// LZW codes.
QByteArray GifBomb();

// A page showing each of names as a picture, after the text "pictures".
QByteArray PictureNamingPage(const QByteArrayList &names);
// name?1 .. name?count: one file under count names.
QByteArrayList Numbered(const QByteArray &name, int count);
// One-cell tables nested depth deep around the word "deep".
QByteArray NestedTables(int depth);
// count style rules "a div{}" over blocks nested count deep around "deep".
QByteArray StyleRulesOverBlocks(int count);
// About bytes of "<p>x</p>".
QByteArray Paragraphs(qint64 bytes);
