#pragma once
// Whether a message view's header pane shows all its lines, lined up: the
// windows pad their header labels with blanks ("Number   :"), so the values
// line up only when every character of a label is as wide as a blank; and a
// line below the pane's edge is a line the user never sees.
#include "core/RichView.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <cmath>

namespace testsupport {

// The label of a header line: its text up to the first ':', when that is
// printable ASCII as the windows write their labels; else empty.
inline QString HeadLabel(const QString &line)
{
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return {};
    const QString label = line.left(colon + 1);
    for (QChar c : label)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return {};
    return label;
}

inline ::testing::AssertionResult HeadShowsAllLines(const TRichView *view)
{
    QApplication::processEvents();
    const QPlainTextEdit *memo = view->Memo();
    if (!memo->isVisible())
        return ::testing::AssertionFailure() << "the header pane is not visible";
    // The widths the pane draws its labels with: a label of n characters must
    // be n blanks wide, whatever font the desktop resolved the header font to.
    const QFontMetricsF metrics(memo->font());
    const qreal blank = metrics.horizontalAdvance(QLatin1Char(' '));
    for (QTextBlock b = memo->document()->firstBlock(); b.isValid(); b = b.next()) {
        const QString label = HeadLabel(b.text());
        if (label.isEmpty())
            continue;
        const qreal width = metrics.horizontalAdvance(label);
        if (std::abs(width - blank * label.size()) >= 1.0)
            return ::testing::AssertionFailure()
                   << "the header label \"" << label.toStdString() << "\" is " << width << " pixels wide, not "
                   << label.size() << " blanks (" << blank * label.size() << "), in the font "
                   << memo->fontInfo().family().toStdString();
    }
    if (const int hidden = memo->verticalScrollBar()->maximum(); hidden > 0)
        return ::testing::AssertionFailure() << hidden << " of " << memo->blockCount()
                                             << " header lines are below the pane's edge";
    return ::testing::AssertionSuccess();
}

} // namespace testsupport
